/*
 * Parses the colon-separated account files line by line into User and Group values. The lines that
 * records lets through go to users and groups, which convert the ids and drop a record whose id
 * does not parse. The lookups scan those lists from the front, and isMember by name joins one of
 * each. Nothing is cached, so a lookup costs a full read of its file.
 */
#include "Platform/Accounts/accounts.h"

#include <charconv>
#include <fstream>
#include <sstream>

#include "Platform/SysRoot/sysroot.h"

namespace nv::accounts {
namespace {

std::filesystem::path databaseFile(std::string_view systemPath) {
  std::filesystem::path under = nv::sysroot::resolve(systemPath);
  std::error_code ec;
  // With the error_code overload a missing file or a failed lookup counts as not there instead of
  // throwing.
  if (std::filesystem::is_regular_file(under, ec)) return under;
  return std::filesystem::path(systemPath);
}

std::vector<std::string> split(const std::string& line, char separator) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, separator)) fields.push_back(field);
  // After a final separator getline yields no further field, so the empty one is added here.
  // Without it "staff:*:20:" would split into three fields, and records would drop a group that
  // lists no members.
  if (!line.empty() && line.back() == separator) fields.emplace_back();
  return fields;
}

template <class Id>
bool parseId(const std::string& text, Id* out) {
  unsigned long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The digits must fill the whole text: "501x" stops early and "-1" does not start, so both are
  // refused.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return false;
  *out = static_cast<Id>(value);
  // Comparing after the cast catches an id too large for Id: 4294967296 cut to 32 bits would be 0,
  // the id of root.
  return static_cast<unsigned long>(*out) == value;
}

std::vector<std::vector<std::string>> records(std::string_view systemPath, size_t fieldCount) {
  std::vector<std::vector<std::string>> out;
  std::ifstream in(databaseFile(systemPath));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string> fields = split(line, ':');
    if (fields.size() != fieldCount || fields[0].empty()) continue;
    out.push_back(std::move(fields));
  }
  return out;
}

}  // namespace

std::vector<User> users() {
  std::vector<User> out;
  for (auto& f : records("/etc/passwd", 7)) {
    User u;
    if (!parseId(f[2], &u.uid) || !parseId(f[3], &u.gid)) continue;
    u.name = f[0];
    // Without a comma find returns npos, and substr then takes the whole field.
    u.realName = f[4].substr(0, f[4].find(','));
    u.home = f[5];
    u.shell = f[6];
    out.push_back(std::move(u));
  }
  return out;
}

std::vector<Group> groups() {
  std::vector<Group> out;
  for (auto& f : records("/etc/group", 4)) {
    Group g;
    if (!parseId(f[2], &g.gid)) continue;
    g.name = f[0];
    for (std::string& member : split(f[3], ',')) {
      if (!member.empty()) g.members.push_back(std::move(member));
    }
    out.push_back(std::move(g));
  }
  return out;
}

// If a name occurs twice, the first record in the file wins.
std::optional<User> userNamed(std::string_view name) {
  for (User& u : users()) {
    if (u.name == name) return std::move(u);
  }
  return std::nullopt;
}

std::optional<User> userWithUid(uid_t uid) {
  for (User& u : users()) {
    if (u.uid == uid) return std::move(u);
  }
  return std::nullopt;
}

std::optional<Group> groupNamed(std::string_view name) {
  for (Group& g : groups()) {
    if (g.name == name) return std::move(g);
  }
  return std::nullopt;
}

bool isMember(const User& user, const Group& group) {
  if (user.gid == group.gid) return true;
  for (const std::string& m : group.members) {
    if (m == user.name) return true;
  }
  return false;
}

bool isMember(std::string_view userName, std::string_view groupName) {
  std::optional<User> user = userNamed(userName);
  std::optional<Group> group = groupNamed(groupName);
  return user && group && isMember(*user, *group);
}

}  // namespace nv::accounts
