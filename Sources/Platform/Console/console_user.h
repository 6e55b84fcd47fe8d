// The console session: <sysroot>/var/run/console/user holds the name of the user at the console
// (a line feed after it is allowed). An empty or missing file, or "loginwindow", means nobody. The
// file is written by whoever plays the login window (tests, demo scripts) with setConsoleUser,
// which replaces it atomically; readers read it afresh every time.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nv::console {

// <sysroot>/var/run/console/user. Any thread.
std::filesystem::path consoleUserFile();

// The console user's name, or nullopt when nobody is at the console ("" or "loginwindow", or the
// file is missing or unreadable). Surrounding white space is ignored. Any thread.
std::optional<std::string> consoleUserName();

struct ConsoleUser {
  std::string name;
  uid_t uid = 0;
};

// The console user with its uid. nullopt when nobody is at the console or the name has no
// account. Any thread.
std::optional<ConsoleUser> consoleUser();

// Replaces the file atomically (temporary file and rename), creating its folder (0755). Pass ""
// for nobody. The file is left readable by everyone (0644). false on an I/O error. Any thread.
bool setConsoleUser(std::string_view name);

// The window server's session record of the calling process: the user it runs as and whether
// that user's session is the one on the console ("kCGSSessionOnConsoleKey").
struct SessionInfo {
  uid_t uid = 0;
  std::string userName;
  bool onConsole = false;
};

// For the given user (default: the real uid of the caller). Any thread.
SessionInfo currentSession();
SessionInfo sessionFor(uid_t uid);

// Account lookups through the password database. Any thread.
std::optional<uid_t> uidForName(std::string_view name);
std::optional<std::string> nameForUid(uid_t uid);

}  // namespace nv::console
