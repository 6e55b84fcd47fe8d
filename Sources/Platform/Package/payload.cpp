/*
 * Installs a gzip-compressed tar in three steps: payloadComponents groups the entries into
 * components and picks their hidden names, extractStaged writes them under those names, and
 * placeStaged renames them into place. The steps share the component list, so extraction needs the
 * list made from the same payload and target. Both reading steps first run listPayload over the
 * whole archive, and only then go through it again to do their work. Entry names pass through
 * normalise in each pass, so the passes agree on what an entry is called.
 */
#include "Platform/Package/payload.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <system_error>

namespace nv::package {
namespace {

struct ReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
// Reading and writing handles are the same C type but need different free functions, hence two
// deleters.
struct WriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

// Returns false so that a caller can report and leave in one statement. A null error drops the
// text.
bool fail(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
  return false;
}

std::string errorOf(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "archive error";
}

// libarchive reads straight from the caller's buffer, so the payload bytes must outlive the
// returned reader. Only tar and gzip are enabled; other formats are refused.
std::unique_ptr<archive, ReadFree> openPayload(std::string_view payload, std::string* error) {
  std::unique_ptr<archive, ReadFree> a(archive_read_new());
  archive_read_support_format_tar(a.get());
  archive_read_support_filter_gzip(a.get());
  if (archive_read_open_memory(a.get(), payload.data(), payload.size()) != ARCHIVE_OK) {
    fail(error, "payload: " + errorOf(a.get()));
    return nullptr;
  }
  return a;
}

// "./a/b/" -> "a/b"; empty when nothing is left.
std::string normalise(std::string name) {
  while (name.rfind("./", 0) == 0) name.erase(0, 2);
  while (!name.empty() && name.back() == '/') name.pop_back();
  // "./." is cut down to "." by the first loop and also means the top folder.
  return name == "." ? std::string() : name;
}

// Expects a normalised name. The loop runs while start <= size so that an empty last part is seen
// too: "a//b" and "a/" are both refused for an empty part.
bool unsafeName(const std::string& name) {
  if (name.empty() || name.front() == '/') return true;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string_view part(name.data() + start, end - start);
    if (part == ".." || part.empty()) return true;
    start = end + 1;
  }
  return false;
}

// Looks up each parent of the name but not the name itself: "a/b/c" tests "a" and then "a/b".
bool belowLink(const std::string& name, const std::set<std::string>& links) {
  for (size_t slash = name.find('/'); slash != std::string::npos;
       slash = name.find('/', slash + 1)) {
    if (links.count(name.substr(0, slash)) != 0) return true;
  }
  return false;
}

// Restores the working folder when extraction ends, however it ends.
class WorkingFolder {
 public:
  // Holds the folder by descriptor, not by path, so going back works even if the folder is renamed
  // meanwhile.
  WorkingFolder() : fd_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~WorkingFolder() {
    if (fd_ >= 0) {
      (void)!::fchdir(fd_);
      ::close(fd_);
    }
  }
  // A copy would close the same descriptor twice.
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// A bundle folder's name: an extension after a non-empty stem ("Nuvro.driver", not ".hidden").
bool isBundleName(std::string_view leaf) {
  // The last dot decides: "v1.2" counts as a bundle name, while ".hidden" (dot at 0) and "name."
  // (nothing after it) do not.
  const size_t dot = leaf.rfind('.');
  return dot != std::string_view::npos && dot > 0 && dot + 1 < leaf.size();
}

std::vector<std::string> splitName(const std::string& name) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    parts.push_back(name.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The component an entry belongs to (its name) and the entry's path inside it; nothing for a
// plain folder.
std::optional<std::pair<std::string, std::string>> componentOf(const std::string& name,
                                                               bool isDirectory) {
  // The outermost bundle wins, so nested bundles travel with it. "Library/Nuvro.driver/Contents/x"
  // gives "Library/Nuvro.driver" and "/Contents/x"; the rest keeps its leading slash so it can be
  // appended to a staged name.
  const std::vector<std::string> parts = splitName(name);
  std::string prefix;
  for (size_t i = 0; i < parts.size(); ++i) {
    prefix += (i == 0 ? "" : "/") + parts[i];
    const bool last = i + 1 == parts.size();
    // The last part counts only for a folder; a file such as "docs/readme.txt" becomes a component
    // of its own below.
    if ((!last || isDirectory) && isBundleName(parts[i])) {
      std::string rest;
      for (size_t j = i + 1; j < parts.size(); ++j) rest += "/" + parts[j];
      return std::make_pair(prefix, rest);
    }
  }
  if (isDirectory) return std::nullopt;
  return std::make_pair(name, std::string());
}

// Does not follow links, so a dangling link counts as present. So does a path whose status cannot
// be read.
bool presentNoFollow(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found;
}

}  // namespace

std::string besideName(const std::string& leaf, const std::string& token) {
  return "." + leaf + ".installing-" + token;
}

// Inverse of besideName: for the leaf "Nuvro.driver", ".Nuvro.driver.installing-42" gives "42". An
// empty token is refused.
std::optional<std::string> besideToken(std::string_view name, std::string_view leaf) {
  const std::string prefix = "." + std::string(leaf) + ".installing-";
  if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return std::nullopt;
  return std::string(name.substr(prefix.size()));
}

bool payloadComponents(std::string_view payload, const std::filesystem::path& target,
                       const std::string& token, std::vector<Component>* components,
                       std::string* error) {
  if (!listPayload(payload, nullptr, error)) return false;
  auto a = openPayload(payload, error);
  if (!a) return false;
  std::vector<Component> out;
  std::map<std::string, size_t> index;
  archive_entry* entry = nullptr;
  while (archive_read_next_header(a.get(), &entry) == ARCHIVE_OK) {
    const std::string name = normalise(archive_entry_pathname(entry) != nullptr
                                           ? archive_entry_pathname(entry) : "");
    if (name.empty()) continue;
    const mode_t type = archive_entry_filetype(entry);
    const auto owner = componentOf(name, type == AE_IFDIR);
    if (!owner) continue;
    // The map remembers each component's position in out, so later entries of one bundle add to
    // the same record and the archive order is kept.
    auto [it, fresh] = index.emplace(owner->first, out.size());
    if (fresh) {
      const std::filesystem::path final = target / owner->first;
      out.push_back({owner->first, 0,
                     final.parent_path() / besideName(final.filename().string(), token), final});
    }
    // Links and folders add nothing to the size.
    if (type == AE_IFREG) out[it->second].bytes += uint64_t(archive_entry_size(entry));
  }
  *components = std::move(out);
  return true;
}

bool extractStaged(std::string_view payload, const std::filesystem::path& target,
                   const std::vector<Component>& components, std::string* error, int* errnum) {
  *errnum = 0;
  if (!listPayload(payload, nullptr, error)) return false;
  std::map<std::string, const Component*> byName;
  for (const Component& c : components) byName[c.name] = &c;
  auto in = openPayload(payload, error);
  if (!in) return false;
  std::unique_ptr<archive, WriteFree> out(archive_write_disk_new());
  // The flags refuse absolute names, which is why the code below enters the target and writes
  // names relative to it.
  archive_write_disk_set_options(
      out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                     ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);
  archive_write_disk_set_standard_lookup(out.get());
  // From here on failures go through this, which hides the outer fail: it also removes the staged
  // components. Plain folders already created stay.
  auto fail = [&](const std::string& text, archive* a) {
    if (a != nullptr) *errnum = archive_errno(a);
    removeStaged(components);
    if (error != nullptr) *error = text;
    return false;
  };
  WorkingFolder restore;
  if (!restore.ok() || ::chdir(target.c_str()) != 0) {
    return fail(target.string() + ": cannot enter the target", nullptr);
  }
  archive_entry* entry = nullptr;
  int rc = ARCHIVE_OK;
  while ((rc = archive_read_next_header(in.get(), &entry)) == ARCHIVE_OK) {
    const std::string name = normalise(archive_entry_pathname(entry) != nullptr
                                           ? archive_entry_pathname(entry) : "");
    if (name.empty()) continue;
    std::string written = name;
    if (const auto owner = componentOf(name, archive_entry_filetype(entry) == AE_IFDIR)) {
      const auto it = byName.find(owner->first);
      if (it == byName.end()) return fail(name + ": not a listed component", nullptr);
      // With target "/opt" and token "42", "Library/Nuvro.driver/Contents/x" is written as
      // "Library/.Nuvro.driver.installing-42/Contents/x".
      written = std::filesystem::path(it->second->staged)
                    .lexically_relative(target)
                    .string() + owner->second;
    }
    archive_entry_set_pathname(entry, written.c_str());
    archive_entry_set_uid(entry, ::geteuid());
    archive_entry_set_gid(entry, ::getegid());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
      return fail(name + ": " + errorOf(out.get()), out.get());
    }
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int drc = ARCHIVE_OK;
    while ((drc = archive_read_data_block(in.get(), &buf, &size, &offset)) == ARCHIVE_OK) {
      if (archive_write_data_block(out.get(), buf, size, offset) != ARCHIVE_OK) {
        return fail(name + ": " + errorOf(out.get()), out.get());
      }
    }
    // The block loop stops at the first result other than OK; only end of file means the entry was
    // read completely.
    if (drc != ARCHIVE_EOF) return fail(name + ": " + errorOf(in.get()), in.get());
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      return fail(name + ": " + errorOf(out.get()), out.get());
    }
  }
  if (rc != ARCHIVE_EOF) return fail("payload: " + errorOf(in.get()), in.get());
  // libarchive puts off some folder modes and times until close, so this must run, and be checked,
  // while the target is still the working folder.
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    return fail("payload: " + errorOf(out.get()), out.get());
  }
  // Written data reaches the disk before any rename makes it visible under its real name.
  ::sync();
  return true;
}

bool placeStaged(const std::vector<Component>& components, std::string* error) {
  for (size_t i = 0; i < components.size(); ++i) {
    const Component& c = components[i];
    int rc = 0;
    // RENAME_EXCHANGE needs both names to exist, so a first install takes the plain rename.
    if (presentNoFollow(c.final)) {
      rc = ::renameat2(AT_FDCWD, c.staged.c_str(), AT_FDCWD, c.final.c_str(), RENAME_EXCHANGE);
    } else {
      rc = ::rename(c.staged.c_str(), c.final.c_str());
    }
    if (rc != 0) {
      if (error != nullptr) *error = c.name + ": cannot be put in place: " + std::strerror(errno);
      // Components before i are already in place and stay. If the second of three fails, the first
      // remains installed and the second and third are removed.
      removeStaged(std::vector<Component>(components.begin() + long(i), components.end()));
      return false;
    }
    std::error_code ec;
    std::filesystem::remove_all(c.staged, ec);  // the earlier one, when there was one
  }
  return true;
}

// Best effort: errors are dropped, and a staged name that does not exist is no error.
void removeStaged(const std::vector<Component>& components) {
  for (const Component& c : components) {
    std::error_code ec;
    std::filesystem::remove_all(c.staged, ec);
  }
}

bool listPayload(std::string_view payload, std::vector<std::string>* names, std::string* error) {
  auto a = openPayload(payload, error);
  if (!a) return false;
  std::vector<std::string> out;
  std::set<std::string> links;
  archive_entry* entry = nullptr;
  int rc = ARCHIVE_OK;
  while ((rc = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK) {
    const char* raw = archive_entry_pathname(entry);
    std::string original = raw != nullptr ? raw : "";
    // Tested on the raw name, because normalise would turn "/" into an empty name and the entry
    // would be skipped as the top folder.
    if (!original.empty() && original.front() == '/') {
      return fail(error, "payload entry \"" + original + "\" has an absolute path");
    }
    std::string name = normalise(original);
    if (name.empty()) continue;  // the payload's own top folder
    if (unsafeName(name)) return fail(error, "payload entry \"" + original + "\" leaves the target");
    mode_t type = archive_entry_filetype(entry);
    if (archive_entry_hardlink(entry) != nullptr ||
        (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)) {
      return fail(error, "payload entry \"" + original + "\" is not a file, folder or link");
    }
    // links holds the links met so far in archive order. The link entry itself is accepted and
    // added only after this test.
    if (belowLink(name, links)) {
      return fail(error, "payload entry \"" + original + "\" lies below a symbolic link");
    }
    if (type == AE_IFLNK) links.insert(name);
    out.push_back(std::move(name));
  }
  if (rc != ARCHIVE_EOF) return fail(error, "payload: " + errorOf(a.get()));
  // The caller's list is replaced only once the whole archive has passed.
  if (names != nullptr) *names = std::move(out);
  return true;
}

}  // namespace nv::package
