/*
 * Reads and replaces the small file that names the console user, and ties that name to an account.
 * consoleUserName() is the base reader; consoleUser() adds a uid lookup, and sessionFor() compares
 * that uid with the one asked about. No state is kept between calls, so two calls in a row may see
 * different users.
 */
#include "Platform/Console/console_user.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "Platform/SysRoot/sysroot.h"
#include "Platform/SysRoot/text_trim.h"

namespace nv::console {
namespace {

std::vector<char> pwBuffer() {
  // sysconf() gives -1 when the system states no limit; 16384 bytes are used then.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  return std::vector<char>(size > 0 ? static_cast<size_t>(size) : 16384);
}

}  // namespace

std::filesystem::path consoleUserFile() { return nv::sysroot::resolve("/var/run/console/user"); }

std::optional<std::string> consoleUserName() {
  std::ifstream in(consoleUserFile(), std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  // At most 256 bytes are read; gcount() then cuts the text to what the file held, so a shorter
  // file is no error.
  text.resize(256);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  std::string_view name = nv::text::trim(text);
  if (name.empty() || name == "loginwindow") return std::nullopt;
  return std::string(name);
}

std::optional<ConsoleUser> consoleUser() {
  std::optional<std::string> name = consoleUserName();
  if (!name) return std::nullopt;
  std::optional<uid_t> uid = uidForName(*name);
  if (!uid) return std::nullopt;
  return ConsoleUser{*name, *uid};
}

bool setConsoleUser(std::string_view name) {
  std::filesystem::path file = consoleUserFile();
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return false;
  std::filesystem::path tmp = file;
  // The temporary file lies in the same folder, so rename() stays on one file system and readers
  // see either the old or the new content.
  tmp += ".tmp." + std::to_string(getpid()) + "." + std::to_string(std::random_device{}());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  (void)fchmod(fd, 0644);
  std::string line = std::string(name) + "\n";
  bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  // close() stands first in the condition so that it runs after a failed write too.
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(tmp.c_str(), file.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

std::optional<uid_t> uidForName(std::string_view name) {
  std::vector<char> buf = pwBuffer();
  passwd pw{};
  passwd* out = nullptr;
  std::string n(name);
  // An unknown name need not give an error code: the call can return 0 and leave out null, so both
  // are tested.
  if (getpwnam_r(n.c_str(), &pw, buf.data(), buf.size(), &out) != 0 || out == nullptr)
    return std::nullopt;
  return out->pw_uid;
}

std::optional<std::string> nameForUid(uid_t uid) {
  std::vector<char> buf = pwBuffer();
  passwd pw{};
  passwd* out = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &out) != 0 || out == nullptr)
    return std::nullopt;
  return std::string(out->pw_name);
}

SessionInfo sessionFor(uid_t uid) {
  SessionInfo info;
  info.uid = uid;
  info.userName = nameForUid(uid).value_or("");
  std::optional<ConsoleUser> console = consoleUser();
  info.onConsole = console.has_value() && console->uid == uid;
  return info;
}

SessionInfo currentSession() { return sessionFor(getuid()); }

}  // namespace nv::console
