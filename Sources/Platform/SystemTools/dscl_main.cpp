// dscl: the user and group records of the account database (Platform/Accounts).
//
//   dscl . -list /Users [KEY]          one line per user: the name, or the name and KEY's value
//   dscl . -list /Groups [KEY]
//   dscl . -read /Users/NAME [KEY...]  "KEY: value" lines (all keys when none are named)
//   dscl . -read /Groups/NAME [KEY...]
//
// User keys: RecordName, UniqueID, PrimaryGroupID, RealName, NFSHomeDirectory, UserShell.
// Group keys: RecordName, PrimaryGroupID, GroupMembership (the members, blank-separated).
// The data source is "." (or "/Local/Default"). A missing record gives
// "<command>: DS Error: -14136 (eDSRecordNotFound)" on standard error and exit 56; a bad
// command line the usage text and exit 64. Names and values are printed with control
// characters as \xNN.
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "Platform/Accounts/accounts.h"
#include "Platform/Log/control_escape.h"

namespace {

namespace acc = nv::accounts;
using Record = std::vector<std::pair<std::string, std::string>>;

int usage() {
  std::cerr << "usage: dscl . -list /Users|/Groups [key]\n"
               "       dscl . -read /Users/<name>|/Groups/<name> [key ...]\n";
  return 64;
}

Record userRecord(const acc::User& u) {
  return {{"RecordName", u.name},
          {"UniqueID", std::to_string(u.uid)},
          {"PrimaryGroupID", std::to_string(u.gid)},
          {"RealName", u.realName},
          {"NFSHomeDirectory", u.home},
          {"UserShell", u.shell}};
}

Record groupRecord(const acc::Group& g) {
  std::string members;
  for (const std::string& m : g.members) members += (members.empty() ? "" : " ") + m;
  return {{"RecordName", g.name},
          {"PrimaryGroupID", std::to_string(g.gid)},
          {"GroupMembership", members}};
}

bool valueOf(const Record& r, const std::string& key, std::string* out) {
  for (const auto& [k, v] : r) {
    if (k == key) {
      *out = v;
      return true;
    }
  }
  return false;
}

int list(const std::vector<Record>& records, const std::string& key) {
  size_t width = 0;
  for (const Record& r : records) width = std::max(width, r[0].second.size());
  for (const Record& r : records) {
    const std::string name = nv::log::escapeControl(r[0].second);
    if (key.empty()) {
      std::cout << name << "\n";
      continue;
    }
    std::string value;
    if (!valueOf(r, key, &value)) continue;
    std::cout << name << std::string(width + 1 - r[0].second.size(), ' ') << nv::log::escapeControl(value) << "\n";
  }
  return 0;
}

int read(const Record& r, const std::vector<std::string>& keys) {
  for (const auto& [k, v] : r) {
    bool wanted = keys.empty();
    for (const std::string& key : keys) wanted = wanted || key == k;
    if (wanted && !v.empty()) std::cout << k << ": " << nv::log::escapeControl(v) << "\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 3 || (args[0] != "." && args[0] != "/Local/Default")) return usage();
  const std::string& command = args[1];
  const std::string& path = args[2];
  std::vector<std::string> keys(args.begin() + 3, args.end());
  std::vector<Record> users;
  std::vector<Record> groups;
  for (const acc::User& u : acc::users()) users.push_back(userRecord(u));
  for (const acc::Group& g : acc::groups()) groups.push_back(groupRecord(g));

  if (command == "-list") {
    if (keys.size() > 1) return usage();
    const std::string key = keys.empty() ? std::string() : keys[0];
    if (path == "/Users") return list(users, key);
    if (path == "/Groups") return list(groups, key);
    std::cerr << "list: DS Error: -14136 (eDSRecordNotFound)\n";
    return 56;
  }
  if (command == "-read") {
    const std::vector<Record>* set = nullptr;
    std::string name;
    if (path.rfind("/Users/", 0) == 0) {
      set = &users;
      name = path.substr(7);
    } else if (path.rfind("/Groups/", 0) == 0) {
      set = &groups;
      name = path.substr(8);
    }
    if (set != nullptr) {
      for (const Record& r : *set) {
        if (r[0].second == name) return read(r, keys);
      }
    }
    std::cerr << "<dscl_cmd> DS Error: -14136 (eDSRecordNotFound)\n";
    return 56;
  }
  return usage();
}
