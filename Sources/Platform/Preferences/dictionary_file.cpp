/*
 * Loads a dictionary file and, when its content is damaged, replaces it with what can be salvaged.
 * The file is read and classified first; only a damaged one goes on to salvage, a hard link under
 * a new name, and then an atomic rewrite. The link must come before the rewrite, or the damaged
 * bytes would lose their last name. Repair relies on the caller to keep other writers out, and the
 * only state shared between calls is the set of damages already logged.
 */
#include "Platform/Preferences/dictionary_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <string>

#include "Platform/Log/log.h"
#include "Platform/Preferences/folder_lock.h"
#include "Platform/Preferences/plist_salvage.h"

namespace nv::plist {
namespace fs = std::filesystem;
namespace {

// Only damaged leads to a repair; missing and unreadable both end as an empty dictionary with the
// file untouched.
enum class State { missing, unreadable, whole, damaged };

// The raw bytes are kept for salvage. The stat data comes from the same descriptor, so it
// identifies the very file that was read and gives the mode for its replacement.
struct Contents {
  State state = State::missing;
  std::string bytes;
  Dictionary values;
  struct stat st {};
};

Contents readContents(const fs::path& file) {
  Contents c;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // ENOTDIR means that part of the path is not a folder, so the file cannot exist either.
    c.state = errno == ENOENT || errno == ENOTDIR ? State::missing : State::unreadable;
    return c;
  }
  // Holds until the read reaches the end, so a failed fstat, a non-regular file or a read error
  // all leave this state.
  c.state = State::unreadable;
  if (::fstat(fd, &c.st) == 0 && S_ISREG(c.st.st_mode)) {
    char buffer[8192];
    ssize_t n = 0;
    // An interrupted read goes round again without appending; the loop ends at end of file (0) or
    // on a real error (-1).
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) c.bytes.append(buffer, static_cast<size_t>(n));
    }
    // Content is judged only after a full read, so an I/O error halfway is not mistaken for
    // damage. A zero-byte file does get here and counts as damaged, because parse refuses empty
    // input.
    if (n == 0) {
      const auto value = parse(c.bytes);
      if (value && value->is<Dictionary>()) {
        c.state = State::whole;
        c.values = *value->get<Dictionary>();
      } else {
        c.state = State::damaged;
      }
    }
  }
  ::close(fd);
  return c;
}

// "<name>.damaged-20261218T091502Z", then "-2", "-3", ... when taken.
fs::path asideName(const fs::path& file, int attempt) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  fs::path aside = file;
  aside += std::string(".damaged-") + stamp;
  if (attempt > 0) aside += "-" + std::to_string(attempt + 1);
  return aside;
}

std::string keptText(const Dictionary& kept) {
  if (kept.empty()) return "nothing in it could be read";
  return std::to_string(kept.size()) + (kept.size() == 1 ? " entry" : " entries") +
         " before the damage kept";
}

// A damage this process could not set aside is told once, not at every read.
void logOnce(std::string_view owner, const fs::path& file, const Contents& c,
             const Dictionary& kept, const std::string& why) {
  static std::mutex mutex;
  static std::set<std::string> told;
  // Inode, size and modification time are part of the key, so a file damaged anew under the same
  // name is logged again.
  const std::string key = file.string() + ":" + std::to_string(c.st.st_ino) + ":" +
                          std::to_string(c.st.st_size) + ":" + std::to_string(c.st.st_mtim.tv_sec) +
                          "." + std::to_string(c.st.st_mtim.tv_nsec);
  {
    std::lock_guard lock(mutex);
    if (!told.insert(key).second) return;
  }
  log::defaultLog().error("%s: %s is damaged and cannot be kept aside (%s); %s", owner,
                          file.string(), why, keptText(kept));
}

// Must run with the folder lock held or as the only writer. A result with damaged set and
// keptAside empty means the salvaged pairs are returned but no copy was set aside.
DictionaryFile repair(const fs::path& file, std::string_view owner) {
  const Contents c = readContents(file);  // again: another writer may have repaired it
  if (c.state != State::damaged) return {c.values, false, {}};
  Dictionary kept = salvageDictionary(c.bytes);
  fs::path aside;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate = asideName(file, attempt);
    // link never replaces an existing name: EEXIST moves on to the next suffix, while another
    // error ends the search, since a new name would not help.
    if (::link(file.c_str(), candidate.c_str()) == 0) {
      aside = candidate;
      break;
    }
    if (errno != EEXIST) break;
  }
  if (aside.empty()) {
    logOnce(owner, file, c, kept, std::strerror(errno));
    return {std::move(kept), true, {}};
  }
  // link goes by name, not by the descriptor read earlier, so inode and device are compared to
  // confirm that the linked file is the one found damaged.
  struct stat linked {};
  if (::stat(aside.c_str(), &linked) != 0 || linked.st_ino != c.st.st_ino ||
      linked.st_dev != c.st.st_dev) {
    // Another writer replaced the file since it was read: that file is not the damaged one.
    ::unlink(aside.c_str());
    Contents now = readContents(file);
    if (now.state == State::whole) return {std::move(now.values), false, {}};
    return {std::move(kept), true, {}};
  }
  // Only the permission bits are carried over. A copy of kept is written because the log line and
  // the result still need it.
  if (!writeFileAtomic(file, Value(kept), c.st.st_mode & 0777)) {
    // Saved first, because unlink may change errno.
    const int error = errno;
    ::unlink(aside.c_str());  // the damaged file is still in place; the next load tries again
    logOnce(owner, file, c, kept, std::strerror(error));
    return {std::move(kept), true, {}};
  }
  log::defaultLog().error("%s: %s is damaged; kept aside as %s; %s", owner, file.string(),
                          aside.string(), keptText(kept));
  return {std::move(kept), true, std::move(aside)};
}

}  // namespace

DictionaryFile loadDictionaryFile(const fs::path& file, std::string_view owner,
                                  DamageLock locking) {
  if (locking == DamageLock::takeFolderLock) {
    // This first read takes no lock, so loading a healthy file never waits for a writer.
    Contents c = readContents(file);
    if (c.state != State::damaged) return {std::move(c.values), false, {}};
    FolderLock lock(file.parent_path());
    if (!lock.held()) {
      // Without the lock nothing on disk is changed; the caller gets the pairs salvaged from the
      // bytes already read.
      Dictionary kept = salvageDictionary(c.bytes);
      logOnce(owner, file, c, kept, std::strerror(errno));
      return {std::move(kept), true, {}};
    }
    return repair(file, owner);
  }
  // The caller holds the lock or is the sole writer. Taking the lock here while the caller holds
  // it would block forever.
  return repair(file, owner);
}

}  // namespace nv::plist
