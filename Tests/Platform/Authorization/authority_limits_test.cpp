// What one user can make the authorization service keep or do: references per connection,
// sessions per user, and agent questions (one per user at a time). The Authority itself, with an
// agent the test holds.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "Platform/Authorization/authority.h"
#include "temp_sysroot.h"

namespace nv::authorization {
namespace {

constexpr uid_t kNobody = 65534;
constexpr uid_t kOther = 1000;
constexpr const char* kRight = "com.nuvro.helper.manage-system";

TEST(AuthorityLimits, SessionsAreCappedPerConnectionAndPerUserAndComeBackWhenReleased) {
  nv::test::TempSysRoot sys;
  Authority authority(Authority::defaultDatabaseFile(), [](const AgentRequest&) {
    return AgentAnswer{};
  });
  // One connection: its references stop at the cap.
  std::vector<Authority::Client> clients(Authority::kMaxSessionsPerUid /
                                             Authority::kMaxReferencesPerClient + 1);
  uint64_t handle = 0;
  for (size_t i = 0; i < Authority::kMaxReferencesPerClient; ++i) {
    clients[0].uid = kNobody;
    ASSERT_EQ(authority.create(clients[0], &handle), kStatusOk) << i;
  }
  EXPECT_EQ(authority.create(clients[0], &handle), kStatusInternal);
  ExternalForm form{};
  ASSERT_EQ(authority.externalize(clients[0], handle, &form), kStatusOk);
  EXPECT_EQ(authority.fromExternal(clients[0], form, &handle), kStatusInternal);
  // More connections of the same user: the user's sessions stop at theirs.
  size_t made = Authority::kMaxReferencesPerClient;
  for (size_t c = 1; c < clients.size(); ++c) {
    clients[c].uid = kNobody;
    while (authority.create(clients[c], &handle) == kStatusOk) ++made;
  }
  EXPECT_EQ(made, Authority::kMaxSessionsPerUid);
  // Another user and root are not held to that user's cap.
  Authority::Client other{kOther, {}, 1};
  EXPECT_EQ(authority.create(other, &handle), kStatusOk);
  Authority::Client root{0, {}, 1};
  EXPECT_EQ(authority.create(root, &handle), kStatusOk);
  // A connection that goes gives its sessions back.
  EXPECT_TRUE(clients.back().handles.empty());  // held to the user's cap, not its own
  authority.disconnect(clients[0]);
  EXPECT_EQ(authority.create(clients.back(), &handle), kStatusOk);
}

TEST(AuthorityLimits, TheAgentAsksAUserOneQuestionAtATime) {
  nv::test::TempSysRoot sys;
  std::promise<void> asked;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> questions{0};
  Authority authority(Authority::defaultDatabaseFile(), [&](const AgentRequest& r) {
    if (questions.fetch_add(1) == 0) {
      asked.set_value();
      released.wait();
    }
    (void)r;
    return AgentAnswer{AgentAnswer::Result::Deny, ""};
  });
  Authority::Client root{0, {}, 1};
  const Rule rule{{"class", "user"}, {"group", "admin"}, {"authenticate-user", true},
                  {"timeout", int64_t{300}}, {"version", int64_t{1}}};
  ASSERT_EQ(authority.rightSet(root, kRight, rule, "prompt"), kStatusOk);
  constexpr uint32_t kAsk = kFlagInteractionAllowed | kFlagExtendRights;
  auto ask = [&](Authority::Client& client) {
    uint64_t handle = 0;
    EXPECT_EQ(authority.create(client, &handle), kStatusOk);
    std::vector<std::string> granted;
    return authority.copyRights(client, handle, {kRight}, kAsk, &granted);
  };
  Authority::Client first{kNobody, {}, 1};
  Authority::Client second{kNobody, {}, 1};
  Authority::Client other{kOther, {}, 1};
  auto pending = std::async(std::launch::async, [&] { return ask(first); });
  asked.get_future().wait();
  // While the user is asked, a second question for the same user is refused, not stacked.
  EXPECT_EQ(ask(second), kStatusCanceled);
  EXPECT_EQ(questions.load(), 1);
  // Another user is asked meanwhile.
  EXPECT_EQ(ask(other), kStatusDenied);
  EXPECT_EQ(questions.load(), 2);
  release.set_value();
  EXPECT_EQ(pending.get(), kStatusDenied);
  // Answered, the user may be asked again.
  EXPECT_EQ(ask(second), kStatusDenied);
  EXPECT_EQ(questions.load(), 3);
}

}  // namespace
}  // namespace nv::authorization
