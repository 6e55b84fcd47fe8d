#include "Platform/Authorization/authority.h"

#include <sys/stat.h>

#include <cstring>

#include "Platform/Accounts/accounts.h"
#include "Platform/Authorization/rule_codec.h"
#include "Platform/Host/entropy.h"
#include "Platform/Preferences/plist_value.h"
#include "Platform/SysRoot/sysroot.h"

namespace nv::authorization {
namespace {

// The explicit size matters because the form is random binary data: a zero byte inside it must not
// end the key early.
std::string keyOf(const ExternalForm& form) {
  return std::string(reinterpret_cast<const char*>(form.data()), form.size());
}

// Null means either that the key is absent or that its value has another type. The pointer leads
// into the rule, so it is good only while that rule lives unchanged.
template <class T>
const T* member(const Rule& rule, const char* key) {
  auto it = rule.find(key);
  return it != rule.end() ? it->second.get<T>() : nullptr;
}

bool flag(const Rule& rule, const char* key, bool fallback) {
  const bool* b = member<bool>(rule, key);
  return b != nullptr ? *b : fallback;
}

// An unknown uid gives an empty name, which obtain refuses when membership has to be decided.
std::string userName(uid_t uid) {
  std::optional<nv::accounts::User> user = nv::accounts::userWithUid(uid);
  return user ? user->name : std::string();
}

}  // namespace

Authority::Authority(std::filesystem::path databaseFile, Agent agent, nv::dispatch::Clock& clock)
    : file_(std::move(databaseFile)), agent_(std::move(agent)), clock_(clock) {
  // No lock is needed, as no other thread can know the object yet.
  load();
}

std::filesystem::path Authority::defaultDatabaseFile() {
  return nv::sysroot::resolve("/var/db/nuvro-authorization/rights.plist");
}

// A missing or unreadable file leaves the database empty, and then new rights are denied because
// no rule is found. Bad entries are skipped one by one, so a single broken rule doesn't cost the
// others.
void Authority::load() {
  std::optional<nv::plist::Value> v = nv::plist::readFile(file_);
  const nv::plist::Dictionary* all = v ? v->get<nv::plist::Dictionary>() : nullptr;
  if (all == nullptr) return;
  for (const auto& [right, value] : *all) {
    const nv::plist::Dictionary* entry = value.get<nv::plist::Dictionary>();
    if (entry == nullptr || !isValidRightName(right)) continue;
    const Rule* rule = member<Rule>(*entry, "rule");
    const std::string* description = member<std::string>(*entry, "description");
    // obtain dereferences the rule's "class" without a null test, so a rule must pass ruleProblem
    // on both ways into rights_: here and in rightSet.
    if (rule == nullptr || !ruleProblem(*rule).empty()) continue;
    rights_[right] = Entry{*rule, description != nullptr ? *description : std::string()};
  }
}

// The caller holds the mutex. The whole database is written each time, and replaced atomically so
// that a crash can't leave half a file.
bool Authority::save() {
  nv::plist::Dictionary all;
  for (const auto& [right, entry] : rights_) {
    all[right] = nv::plist::Dictionary{{"rule", entry.rule}, {"description", entry.description}};
  }
  // The error is not looked at here, because a folder that couldn't be created makes the write
  // below fail.
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  // Only the service may enter the folder, whatever the process's file-creation mask.
  ::chmod(file_.parent_path().c_str(), 0700);
  return nv::plist::writeFileAtomic(file_, all, 0600);
}

// The end is exclusive: a grant made at second 1000 with a timeout of 300 is live at 1299 and no
// longer at 1300.
bool Authority::live(const Grant& grant) const {
  return grant.forever || clock_.now() < grant.expires;
}

// No timeout gives a grant that lasts as long as the session. A timeout of 0 gives none to store:
// the request at hand succeeds, but the next one is evaluated anew and check will not find the
// right.
std::optional<Authority::Grant> Authority::grantFor(const Rule& rule) const {
  const int64_t* timeout = member<int64_t>(rule, "timeout");
  Grant grant;
  if (timeout == nullptr) {
    grant.forever = true;
    return grant;
  }
  if (*timeout == 0) return std::nullopt;
  grant.expires = clock_.now() + std::chrono::seconds(*timeout);
  return grant;
}

OSStatus Authority::create(Client& client, uint64_t* handle) {
  ExternalForm form{};
  if (nv_entropy_fill(form.data(), form.size()) != 0) return kStatusInternal;
  std::lock_guard lock(mutex_);
  if (client.handles.size() >= kMaxReferencesPerClient) return kStatusInternal;
  // Root is exempt from the cap but still counted below, so that release can lower the count the
  // same way for every owner. With 256 sessions open, another user's next create is refused.
  if (client.uid != 0 && sessionsOf_[client.uid] >= kMaxSessionsPerUid) return kStatusInternal;
  Session& session = sessions_[keyOf(form)];
  session.owner = client.uid;
  // This one reference stands for the handle stored below. Every entry in a handle table must
  // match one count here, or the session would go too early or never.
  session.references = 1;
  ++sessionsOf_[client.uid];
  *handle = client.next++;
  client.handles[*handle] = keyOf(form);
  return kStatusOk;
}

OSStatus Authority::fromExternal(Client& client, const ExternalForm& form, uint64_t* handle) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(keyOf(form));
  if (it == sessions_.end()) return kStatusInvalidRef;
  // Only root may join a session of another user. The owner stays who it was, so root then acts
  // within that user's session.
  if (client.uid != 0 && client.uid != it->second.owner) return kStatusInternalizeNotAllowed;
  if (client.handles.size() >= kMaxReferencesPerClient) return kStatusInternal;
  ++it->second.references;
  *handle = client.next++;
  client.handles[*handle] = it->first;
  return kStatusOk;
}

OSStatus Authority::copyRights(Client& client, uint64_t handle,
                               const std::vector<std::string>& rights, uint32_t flags,
                               std::vector<std::string>* granted) {
  constexpr uint32_t kKnown = kFlagInteractionAllowed | kFlagExtendRights | kFlagPartialRights |
                              kFlagDestroyRights | kFlagPreAuthorize;
  if ((flags & ~kKnown) != 0) return kStatusInvalidFlags;
  if (rights.empty()) return kStatusInvalidSet;
  std::string key;
  {
    std::lock_guard lock(mutex_);
    auto h = client.handles.find(handle);
    if (h == client.handles.end()) return kStatusInvalidRef;
    // The key is copied because the lock ends here and obtain may wait a long time for the agent.
    key = h->second;
  }
  OSStatus result = kStatusOk;
  for (const std::string& right : rights) {
    if (!isValidRightName(right)) return kStatusInvalidTag;
    OSStatus status = obtain(client, key, right, flags);
    if (status == kStatusOk) {
      granted->push_back(right);
    } else if ((flags & kFlagPartialRights) == 0) {
      // Without partial rights the first failure ends the call. Rights obtained before it stay
      // granted in the session and in the list.
      return status;
    } else {
      // Only the latest failure is kept. If the first right is denied and the second canceled, the
      // call returns kStatusCanceled, provided nothing was granted.
      result = status;
    }
  }
  // With partial rights, success means at least one was had.
  return granted->empty() ? result : kStatusOk;
}

OSStatus Authority::obtain(const Client& client, const std::string& key, const std::string& right,
                           uint32_t flags) {
  AgentRequest request;
  Rule rule;
  {
    std::lock_guard lock(mutex_);
    auto s = sessions_.find(key);
    if (s == sessions_.end()) return kStatusInvalidRef;
    auto held = s->second.grants.find(right);
    // A live grant is enough by itself, whatever the flags, and the rule is not read again.
    if (held != s->second.grants.end() && live(held->second)) return kStatusOk;
    if ((flags & (kFlagExtendRights | kFlagPreAuthorize)) == 0) return kStatusDenied;
    auto r = rights_.find(right);
    if (r == rights_.end()) return kStatusDenied;
    // Taken as a copy, since rightSet or rightRemove may change the entry while the agent is
    // asking.
    rule = r->second.rule;
    request.prompt = r->second.description;
    // The question goes to the session's owner, while allow-root below looks at the calling
    // client. The two differ when root has joined a user's session.
    request.requesterUid = s->second.owner;
    const std::string* cls = member<std::string>(rule, "class");
    bool granted = false;
    if (*cls == "allow") {
      granted = true;
    } else if (*cls != "user") {
      return kStatusDenied;
    } else if (flag(rule, "allow-root", false) && client.uid == 0) {
      granted = true;
    } else if (flag(rule, "shared", false)) {
      // A live grant of another session of the same owner serves.
      for (const auto& [otherKey, other] : sessions_) {
        auto g = other.grants.find(right);
        if (otherKey != key && other.owner == s->second.owner && g != other.grants.end() &&
            live(g->second)) {
          // The grant is copied with its original end, so sharing never prolongs it: one that ends
          // at 1300 still ends at 1300 when borrowed at 1200.
          s->second.grants[right] = g->second;
          return kStatusOk;
        }
      }
    }
    if (granted) {
      if (std::optional<Grant> g = grantFor(rule)) s->second.grants[right] = *g;
      return kStatusOk;
    }
  }
  const std::string* group = member<std::string>(rule, "group");
  request.right = right;
  request.group = group != nullptr ? *group : std::string();
  request.requester = userName(request.requesterUid);
  std::string who;
  if (!flag(rule, "authenticate-user", true)) {
    // The owner's own membership decides, without asking.
    who = request.requester;
  } else {
    if ((flags & kFlagInteractionAllowed) == 0) return kStatusInteractionNotAllowed;
    {
      std::lock_guard lock(mutex_);
      // The insert fails when this owner is already being asked, even for another session or
      // right.
      if (!asking_.insert(request.requesterUid).second) return kStatusCanceled;
    }
    AgentAnswer answer = agent_(request);
    {
      std::lock_guard lock(mutex_);
      // Removed before the answer is examined, so a denied or canceled question doesn't block the
      // owner's next one.
      asking_.erase(request.requesterUid);
    }
    if (answer.result == AgentAnswer::Result::Cancel) return kStatusCanceled;
    if (answer.result == AgentAnswer::Result::Deny) return kStatusDenied;
    who = answer.user;
  }
  // An allow from the agent only names a user. Membership is still checked here, and a rule
  // without a group is denied.
  if (who.empty() || request.group.empty() || !nv::accounts::isMember(who, request.group)) {
    return kStatusDenied;
  }
  if (flag(rule, "session-owner", false) && who != request.requester) return kStatusDenied;
  std::lock_guard lock(mutex_);
  auto s = sessions_.find(key);
  if (s == sessions_.end()) return kStatusInvalidRef;  // freed while the agent asked
  // The timeout starts after the answer, so time spent at the prompt doesn't shorten the grant.
  if (std::optional<Grant> g = grantFor(rule)) s->second.grants[right] = *g;
  return kStatusOk;
}

OSStatus Authority::externalize(const Client& client, uint64_t handle, ExternalForm* form) {
  std::lock_guard lock(mutex_);
  auto h = client.handles.find(handle);
  if (h == client.handles.end() || sessions_.count(h->second) == 0) return kStatusInvalidRef;
  std::memcpy(form->data(), h->second.data(), form->size());
  return kStatusOk;
}

// The caller holds the mutex. The owner's count is lowered before the session is erased, because
// the owner is read from it.
void Authority::release(const std::string& key) {
  auto s = sessions_.find(key);
  if (s == sessions_.end() || --s->second.references > 0) return;
  auto owned = sessionsOf_.find(s->second.owner);
  if (owned != sessionsOf_.end() && --owned->second == 0) sessionsOf_.erase(owned);
  sessions_.erase(s);
}

OSStatus Authority::free(Client& client, uint64_t handle, uint32_t flags) {
  std::lock_guard lock(mutex_);
  auto h = client.handles.find(handle);
  if (h == client.handles.end()) return kStatusInvalidRef;
  if ((flags & kFlagDestroyRights) != 0) {
    auto s = sessions_.find(h->second);
    // Empties the grants for everyone who holds this session, not just for this client.
    if (s != sessions_.end()) s->second.grants.clear();
  }
  // release gets a reference to the key stored in the handle entry, so the entry may be erased
  // only afterwards.
  release(h->second);
  client.handles.erase(h);
  return kStatusOk;
}

void Authority::disconnect(Client& client) {
  std::lock_guard lock(mutex_);
  for (const auto& [handle, key] : client.handles) release(key);
  client.handles.clear();
}

OSStatus Authority::rightSet(const Client& client, const std::string& right, const Rule& rule,
                             const std::string& description) {
  if (client.uid != 0) return kStatusDenied;
  if (!isValidRightName(right)) return kStatusInvalidTag;
  if (!ruleProblem(rule).empty()) return kStatusInvalidSet;
  std::lock_guard lock(mutex_);
  // Kept so that a failed save can be undone, leaving memory in agreement with the file.
  std::optional<Entry> previous;
  if (auto it = rights_.find(right); it != rights_.end()) previous = it->second;
  rights_[right] = Entry{rule, description};
  if (!save()) {
    if (previous) {
      rights_[right] = *previous;
    } else {
      rights_.erase(right);
    }
    return kStatusInternal;
  }
  return kStatusOk;
}

OSStatus Authority::rightGet(const std::string& right, Rule* rule) {
  if (!isValidRightName(right)) return kStatusInvalidTag;
  std::lock_guard lock(mutex_);
  auto it = rights_.find(right);
  if (it == rights_.end()) return kStatusDenied;
  *rule = it->second.rule;
  return kStatusOk;
}

OSStatus Authority::rightRemove(const Client& client, const std::string& right) {
  if (client.uid != 0) return kStatusDenied;
  std::lock_guard lock(mutex_);
  if (rights_.erase(right) == 0) return kStatusDenied;
  return save() ? kStatusOk : kStatusInternal;
}

// Looks only at grants already held. It evaluates no rule and never asks the agent, and the form
// must belong to the user the caller names.
OSStatus Authority::check(const Client& client, const ExternalForm& form, const std::string& right,
                          uid_t forUser) {
  if (client.uid != 0) return kStatusDenied;
  if (!isValidRightName(right)) return kStatusInvalidTag;
  std::lock_guard lock(mutex_);
  auto s = sessions_.find(keyOf(form));
  if (s == sessions_.end()) return kStatusInvalidRef;
  if (s->second.owner != forUser) return kStatusInternalizeNotAllowed;
  auto g = s->second.grants.find(right);
  if (g == s->second.grants.end() || !live(g->second)) return kStatusDenied;
  return kStatusOk;
}

}  // namespace nv::authorization
