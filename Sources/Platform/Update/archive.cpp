/*
 * Unpacks an update archive held in memory into a folder, and packs a file or folder into a
 * compressed tar. Extraction treats entry names, link targets and sizes as unchecked input: each
 * entry passes its name, hard link and parent folder checks before anything is created at its own
 * path. A refusal or failed write empties the destination, so callers get a complete tree or none.
 * Packing writes to disk directly and stores links as links.
 */
#include "Platform/Update/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace nv::update {
namespace fs = std::filesystem;
namespace {

// Lets unique_ptr release the libarchive handle on every return path; the writer below needs its
// own free function.
struct ReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

// Drops empty and "." parts, so "a//./b/" gives a, b. A trailing slash makes one last empty part,
// which is skipped as well.
std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t slash = path.find('/', start);
    const std::string_view part = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// An entry name: relative, no ".." at all, not empty.
bool safeEntryName(std::string_view name, std::vector<std::string>* parts) {
  if (name.empty() || name.front() == '/') return false;
  *parts = split(name);
  // A name such as "./" has no parts left and is refused; makeParents relies on at least one part
  // for parts.back().
  if (parts->empty()) return false;
  for (const auto& p : *parts)
    if (p == "..") return false;
  return true;
}

// A link target: relative; ".." only as leading components, and never more of them than the
// link's own depth, so the target stays inside. Because nothing is written through a link and
// every link obeys this, following any chain of links also stays inside.
bool safeLinkTarget(std::string_view target, size_t linkDepth) {
  // For a link at "a/b/l" the depth is 2: "../../x" passes, "../../../x" climbs too far, and
  // "x/../y" is refused because its ".." comes after a name.
  if (target.empty() || target.front() == '/') return false;
  const auto parts = split(target);
  size_t ups = 0;
  bool descending = false;
  for (const auto& p : parts) {
    if (p == "..") {
      if (descending) return false;
      ++ups;
    } else {
      descending = true;
    }
  }
  return ups <= linkDepth;
}

// Walks the parent folders of an entry below root, making missing ones; refuses when one of
// them exists as anything but a real folder (a link planted by an earlier entry included).
bool makeParents(const fs::path& root, const std::vector<std::string>& parts, fs::path* full) {
  fs::path at = root;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    at /= parts[i];
    struct stat st {};
    // lstat looks at the link itself; stat would follow it and report a linked folder as a real
    // one, letting later entries be written through it.
    if (lstat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return false;
    } else if (mkdir(at.c_str(), 0755) != 0) {
      return false;
    }
  }
  *full = at / parts.back();
  return true;
}

// Removes the contents but keeps the folder itself. Errors are ignored because the caller is
// already reporting a failure.
void emptyFolder(const fs::path& folder) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) fs::remove_all(e.path(), ec);
}

// Shared exit for a refused or failed extraction. It clears everything in the destination,
// including what was there before the call, so the destination should be a folder meant for this
// update alone.
bool fail(std::string* error, const fs::path& destination, std::string text) {
  emptyFolder(destination);
  if (error != nullptr) *error = std::move(text);
  return false;
}

// What a write that failed with errno `e` says: a full disk names the folder it happened in,
// anything else is `otherwise`.
std::string writeFailure(int e, const fs::path& destination, std::string otherwise) {
  // An exhausted quota is treated like a full disk, since freeing space helps in both cases.
  if (e != ENOSPC && e != EDQUOT) return otherwise;
  return "The disk that holds " + destination.parent_path().string() +
         " is full, so the update cannot be unpacked there. Free some space on it, then try again.";
}

}  // namespace

bool extractArchiveSafely(std::string_view bytes, const fs::path& destination, std::string* error,
                          uint64_t maxTotalBytes) {
  std::unique_ptr<archive, ReadFree> a(archive_read_new());
  archive_read_support_format_tar(a.get());
  archive_read_support_format_gnutar(a.get());
  archive_read_support_format_zip(a.get());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_filter_xz(a.get());
  archive_read_support_filter_none(a.get());
  // libarchive reads from the caller's buffer without copying it, so `bytes` must stay valid until
  // extraction ends.
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return fail(error, destination, "The update archive cannot be read.");
  // Counts the file data of the whole archive, not of one entry, so many small files reach the
  // limit just as one large file does.
  uint64_t total = 0;
  archive_entry* entry = nullptr;
  int rc = ARCHIVE_OK;
  while ((rc = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK) {
    const char* rawName = archive_entry_pathname(entry);
    const std::string name = rawName != nullptr ? rawName : "";
    std::vector<std::string> parts;
    if (!safeEntryName(name, &parts))
      return fail(error, destination, "The update archive has an unsafe entry \"" + name + "\".");
    if (archive_entry_hardlink(entry) != nullptr)
      return fail(error, destination, "The update archive has a hard link \"" + name + "\".");
    fs::path full;
    if (!makeParents(destination, parts, &full))
      return fail(error, destination,
                  "The update archive writes through a link or over a file at \"" + name + "\".");
    struct stat existing {};
    const bool exists = lstat(full.c_str(), &existing) == 0;
    // The mask drops setuid, setgid, sticky and the write bits of group and others: 04777 becomes
    // 0755, and 0666 becomes 0644.
    const mode_t mode = static_cast<mode_t>(archive_entry_perm(entry)) & 0755;
    switch (archive_entry_filetype(entry)) {
      case AE_IFDIR:
        // A folder may already exist, because makeParents creates it when a file inside comes
        // first in the archive. Other entry types must be new.
        if (exists && !S_ISDIR(existing.st_mode))
          return fail(error, destination, "The update archive repeats the entry \"" + name + "\".");
        // The owner keeps full access whatever the archive says, so that later entries can be
        // created inside.
        if (!exists && mkdir(full.c_str(), mode | 0700) != 0)
          return fail(error, destination,
                      writeFailure(errno, destination,
                                   "The update folder \"" + name + "\" cannot be made."));
        break;
      case AE_IFLNK: {
        const char* target = archive_entry_symlink(entry);
        if (exists)
          return fail(error, destination, "The update archive repeats the entry \"" + name + "\".");
        // The last part is the link's own name, so its depth is one less than the number of parts.
        if (target == nullptr || !safeLinkTarget(target, parts.size() - 1))
          return fail(error, destination,
                      "The update archive has a link \"" + name + "\" that leaves the update.");
        if (symlink(target, full.c_str()) != 0)
          return fail(error, destination, "The update link \"" + name + "\" cannot be made.");
        break;
      }
      case AE_IFREG: {
        if (exists)
          return fail(error, destination, "The update archive repeats the entry \"" + name + "\".");
        // O_EXCL makes creation fail if something has appeared at the path since the lstat above,
        // and O_NOFOLLOW refuses a link as the last component.
        const int fd =
            open(full.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode | 0600);
        if (fd < 0)
          return fail(error, destination,
                      writeFailure(errno, destination,
                                   "The update file \"" + name + "\" cannot be written."));
        char buffer[64 * 1024];
        bool ok = true;
        int writeError = 0;
        la_ssize_t n = 0;
        while ((n = archive_read_data(a.get(), buffer, sizeof buffer)) > 0) {
          total += static_cast<uint64_t>(n);
          // Checked on the bytes really unpacked, before they are written. With a limit of 100000,
          // a first block of 65536 is written; a second one brings the total to 131072 and stops
          // the loop.
          if (total > maxTotalBytes) {
            ok = false;
            break;
          }
          const char* p = buffer;
          la_ssize_t left = n;
          // write may accept fewer bytes than asked, so the rest is offered again from where it
          // stopped.
          while (left > 0) {
            const ssize_t w = ::write(fd, p, static_cast<size_t>(left));
            if (w <= 0) {
              // A write that takes nothing sets no errno, so it is reported as a full disk.
              writeError = w < 0 ? errno : ENOSPC;
              ok = false;
              break;
            }
            p += w;
            left -= w;
          }
          if (!ok) break;
        }
        // A negative count means that the archive data could not be read. writeError stays 0 then,
        // so the message does not blame the disk.
        if (n < 0) ok = false;
        // The mode given to open is reduced by the umask; this sets the masked archive mode
        // exactly.
        if (fchmod(fd, mode) != 0) ok = false;
        // Some file systems report a failed write as late as close. An earlier error is kept, as
        // it is the first cause. The limit and failure checks come after this, so the descriptor
        // is closed on those paths too.
        if (close(fd) != 0) {
          if (writeError == 0) writeError = errno;
          ok = false;
        }
        if (total > maxTotalBytes)
          return fail(error, destination,
                      "The update archive unpacks to more than " + std::to_string(maxTotalBytes) +
                          " bytes.");
        if (!ok)
          return fail(error, destination,
                      writeFailure(writeError, destination,
                                   "The update file \"" + name + "\" cannot be written."));
        break;
      }
      // Devices, pipes and sockets end here, as does any type not handled above.
      default:
        return fail(error, destination,
                    "The update archive has a special file \"" + name + "\", which is refused.");
    }
  }
  // The loop ends on any result other than ARCHIVE_OK, libarchive's warnings included; just a
  // regular end of archive counts as success.
  if (rc != ARCHIVE_EOF)
    return fail(
        error, destination,
        std::string("The update archive is damaged (") + archive_error_string(a.get()) + ").");
  return true;
}

bool createArchive(const fs::path& source, const fs::path& archivePath, std::string* error) {
  std::unique_ptr<archive, WriteFree> a(archive_write_new());
  archive_write_set_format_pax_restricted(a.get());
  archive_write_add_filter_gzip(a.get());
  if (archive_write_open_filename(a.get(), archivePath.c_str()) != ARCHIVE_OK) {
    if (error != nullptr) *error = archive_error_string(a.get());
    return false;
  }
  // Names are stored relative to the parent, so packing "/tmp/App" gives entries that start with
  // "App".
  const fs::path base = source.parent_path();
  std::vector<fs::path> paths{source};
  std::error_code ec;
  // symlink_status does not follow a link, so a source that is itself a link is packed as one
  // entry. The walk does not enter linked folders either.
  if (fs::is_directory(fs::symlink_status(source)))
    for (auto it = fs::recursive_directory_iterator(source, ec); !ec && it != fs::end(it);
         it.increment(ec))
      paths.push_back(it->path());
  if (ec) {
    if (error != nullptr) *error = ec.message();
    return false;
  }
  for (const auto& p : paths) {
    struct stat st {};
    // A path that vanished after the walk is left out rather than failing the archive.
    if (lstat(p.c_str(), &st) != 0) continue;
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(),
                                                                    archive_entry_free);
    archive_entry_set_pathname(e.get(), p.lexically_relative(base).c_str());
    archive_entry_copy_stat(e.get(), &st);
    std::string data;
    if (S_ISLNK(st.st_mode)) {
      archive_entry_set_symlink(e.get(), fs::read_symlink(p, ec).c_str());
    } else if (S_ISREG(st.st_mode)) {
      FILE* f = fopen(p.c_str(), "rb");
      if (f == nullptr) {
        if (error != nullptr) *error = "cannot read " + p.string();
        return false;
      }
      data.resize(static_cast<size_t>(st.st_size));
      const size_t got = fread(data.data(), 1, data.size(), f);
      fclose(f);
      data.resize(got);
      // The header precedes the data and states its length, so the size is set from the bytes
      // actually read and replaces the one from lstat. A file that shrank in between still gets a
      // matching entry.
      archive_entry_set_size(e.get(), static_cast<la_int64_t>(data.size()));
    }
    if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK ||
        (!data.empty() && archive_write_data(a.get(), data.data(), data.size()) < 0)) {
      if (error != nullptr) *error = archive_error_string(a.get());
      return false;
    }
  }
  // Closing writes out the remaining compressed data and the end of the archive. It is called
  // explicitly because the deleter would discard an error from these last writes.
  if (archive_write_close(a.get()) != ARCHIVE_OK) {
    if (error != nullptr) *error = archive_error_string(a.get());
    return false;
  }
  return true;
}

}  // namespace nv::update
