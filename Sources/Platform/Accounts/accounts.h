// The account database as the system tools and the authorization service read it: the users and
// groups of the machine (/etc/passwd, /etc/group). A system root may carry its own etc/passwd or
// etc/group, which then stands in for the machine's file of that name, so tests can give users
// and group memberships without touching the machine. Any thread; every call reads afresh.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nv::accounts {

struct User {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string realName;  // the first comma-separated field of the comment
  std::string home;
  std::string shell;
};

struct Group {
  std::string name;
  gid_t gid = 0;
  std::vector<std::string> members;
};

// Every well-formed record, in file order (malformed lines are skipped).
std::vector<User> users();
std::vector<Group> groups();

std::optional<User> userNamed(std::string_view name);
std::optional<User> userWithUid(uid_t uid);
std::optional<Group> groupNamed(std::string_view name);

// True when the user's primary group is the group or the group lists the user.
bool isMember(const User& user, const Group& group);
bool isMember(std::string_view userName, std::string_view groupName);

}  // namespace nv::accounts
