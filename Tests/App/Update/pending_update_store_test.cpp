// The pending-update record in the app's real preferences file.
#include <gtest/gtest.h>

#include "App/Update/PendingUpdateStore.h"
#include "temp_sysroot.h"

namespace nv::app {
namespace {

class PendingUpdateStoreTest : public test::SysRootTest {
 protected:
  prefs::Preferences defaults{"com.nuvro.app"};
};

// Saves go through `defaults` and reads through a second Preferences object. That reader is opened
// after the first save but before the second save and the clear, so the later checks also show
// that an already open reader picks up changes.
TEST_F(PendingUpdateStoreTest, RoundTripThroughThePreferencesFile) {
  EXPECT_EQ(PendingUpdateStore::load(defaults), std::nullopt);
  ASSERT_TRUE(PendingUpdateStore::save({PendingUpdateKind::system, "2.0"}, defaults));
  // Another reader of the same domain (the next launch) sees the record as stored.
  prefs::Preferences nextLaunch("com.nuvro.app");
  EXPECT_EQ(PendingUpdateStore::load(nextLaunch),
            (PendingUpdate{PendingUpdateKind::system, "2.0"}));
  const auto stored = nextLaunch.dictionaryValue(kPendingUpdateKey);
  ASSERT_TRUE(stored);
  // Compares the whole dictionary, so an extra key or a renamed one fails here even if load would
  // still accept it.
  EXPECT_EQ(*stored, (plist::Dictionary{{"kind", "system"}, {"version", "2.0"}}));

  ASSERT_TRUE(PendingUpdateStore::save({PendingUpdateKind::appOnly, "2.1"}, defaults));
  EXPECT_EQ(PendingUpdateStore::load(nextLaunch),
            (PendingUpdate{PendingUpdateKind::appOnly, "2.1"}));
  // Pins the stored spelling, app_only, which differs from the enumerator name appOnly.
  EXPECT_EQ(nextLaunch.dictionaryValue(kPendingUpdateKey)->at("kind"), plist::Value("app_only"));

  ASSERT_TRUE(PendingUpdateStore::clear(defaults));
  EXPECT_FALSE(nextLaunch.contains(kPendingUpdateKey));
  ASSERT_TRUE(PendingUpdateStore::clear(defaults));  // nothing stored stays nothing
  EXPECT_FALSE(nextLaunch.contains(kPendingUpdateKey));
}

// A record needs a known kind, matched case-sensitively, and a version that is a string: the
// number 2 is refused where "2.0" is accepted.
TEST_F(PendingUpdateStoreTest, MalformedValuesReadAsNoRecordAndStay) {
  struct Case {
    const char* what;
    plist::Value value;
    std::optional<PendingUpdate> expected;
  };
  const std::vector<Case> cases = {
      {"not a dictionary", plist::Value("system"), std::nullopt},
      {"kind in another case", plist::Dictionary{{"kind", "App_Only"}, {"version", "2.0"}},
       std::nullopt},
      {"unknown kind", plist::Dictionary{{"kind", "full"}, {"version", "2.0"}}, std::nullopt},
      {"version a number", plist::Dictionary{{"kind", "system"}, {"version", 2}}, std::nullopt},
      {"kind missing", plist::Dictionary{{"version", "2.0"}}, std::nullopt},
      {"version missing", plist::Dictionary{{"kind", "system"}}, std::nullopt},
      {"extra entry ignored",
       plist::Dictionary{{"kind", "app_only"}, {"version", "2.0"}, {"note", "x"}},
       PendingUpdate{PendingUpdateKind::appOnly, "2.0"}},
  };
  for (const auto& c : cases) {
    // Each set replaces the value of the case before it, so the loop needs no clear in between.
    ASSERT_TRUE(defaults.set(kPendingUpdateKey, c.value)) << c.what;
    EXPECT_EQ(PendingUpdateStore::load(defaults), c.expected) << c.what;
    // Loading must only read: a value it rejects stays in the preferences exactly as it was set.
    EXPECT_EQ(defaults.value(kPendingUpdateKey), c.value) << c.what;
  }
}

}  // namespace
}  // namespace nv::app
