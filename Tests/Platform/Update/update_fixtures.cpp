/*
 * Builds the inputs of the update tests and reads results back. Bundles are made as real folders
 * and packed through the updater's own createArchive(), whereas rawTar() writes entries directly
 * with libarchive, so that it can hold paths and links an ordinary folder would not produce. Both
 * kinds of archive are returned as bytes in memory, ready to be unpacked or served. Failures
 * surface mostly as empty strings, which callers have to check for.
 */
#include "update_fixtures.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "Platform/Preferences/plist_value.h"
#include "Platform/Update/archive.h"

namespace nv::test {
namespace fs = std::filesystem;

fs::path makeAppBundle(const fs::path& folder, const std::string& version,
                       const std::string& marker, const std::string& identifier,
                       const std::string& shortVersion) {
  const fs::path bundle = folder / "Nuvro.app";
  fs::create_directories(bundle / "Contents" / "MacOS");
  plist::Dictionary info{
      {"CFBundleIdentifier", identifier},
      {"CFBundleVersion", version},
      {"CFBundleShortVersionString", shortVersion.empty() ? version : shortVersion},
      {"CFBundleExecutable", "nuvro-app"}};
  plist::writeFileAtomic(bundle / "Contents" / "Info.plist", plist::Value(info));
  const fs::path exe = bundle / "Contents" / "MacOS" / "nuvro-app";
  // The unnamed stream closes at the end of this statement, so the text is written out before the
  // file is used further.
  std::ofstream(exe) << marker;
  fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  // The target is relative, so the link still works after the bundle is moved or unpacked
  // elsewhere. The call throws if the link exists, so a folder can take only one bundle until that
  // one is removed.
  fs::create_directory_symlink("MacOS", bundle / "Contents" / "Current");
  return bundle;
}

std::string archiveOf(const fs::path& bundle) {
  // The archive is written beside the bundle, not in it, so it cannot become part of what is being
  // packed. It is removed once read.
  const fs::path out = bundle.parent_path() / "bundle.tar.gz";
  std::string error;
  if (!update::createArchive(bundle, out, &error)) return {};
  std::string bytes = readText(out);
  fs::remove(out);
  return bytes;
}

std::string rawTar(const std::vector<RawEntry>& entries) {
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                            archive_write_free);
  archive_write_set_format_pax_restricted(a.get());
  // libarchive writes straight into this buffer, so it must keep its size and place until the
  // archive is closed. The whole tar has to fit in 1 MiB.
  std::string out(1 << 20, '\0');
  size_t used = 0;
  // A last block size of 1 turns off padding of the final block.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  archive_write_open_memory(a.get(), out.data(), out.size(), &used);
  for (const auto& e : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                        archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.name.c_str());
    archive_entry_set_perm(entry.get(), 0755);
    switch (e.kind) {
      case RawEntry::Kind::file:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        // The tar header carries the size, so it must be set before the header is written.
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.data.size()));
        break;
      case RawEntry::Kind::directory:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        break;
      case RawEntry::Kind::symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), e.data.c_str());
        break;
      case RawEntry::Kind::hardlink:
        // A hard link is a regular entry that names another path; it gets no size and no contents.
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_hardlink(entry.get(), e.data.c_str());
        break;
      case RawEntry::Kind::fifo:
        archive_entry_set_filetype(entry.get(), AE_IFIFO);
        break;
    }
    archive_write_header(a.get(), entry.get());
    if (e.kind == RawEntry::Kind::file && !e.data.empty())
      archive_write_data(a.get(), e.data.data(), e.data.size());
  }
  // Closing writes the end of the archive and brings `used` up to its final value, so the buffer
  // may be cut to length only afterwards.
  archive_write_close(a.get());
  out.resize(used);
  return out;
}

std::string readText(const fs::path& path) {
  // A missing file reads as an empty string, not as an error.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace nv::test
