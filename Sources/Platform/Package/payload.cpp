#include "Platform/Package/payload.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <set>

namespace nv::package {
namespace {

struct ReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

bool fail(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
  return false;
}

std::string errorOf(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "archive error";
}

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
  return name == "." ? std::string() : name;
}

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
  WorkingFolder() : fd_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~WorkingFolder() {
    if (fd_ >= 0) {
      (void)!::fchdir(fd_);
      ::close(fd_);
    }
  }
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

}  // namespace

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
    if (belowLink(name, links)) {
      return fail(error, "payload entry \"" + original + "\" lies below a symbolic link");
    }
    if (type == AE_IFLNK) links.insert(name);
    out.push_back(std::move(name));
  }
  if (rc != ARCHIVE_EOF) return fail(error, "payload: " + errorOf(a.get()));
  if (names != nullptr) *names = std::move(out);
  return true;
}

bool extractPayload(std::string_view payload, const std::filesystem::path& target,
                    std::vector<std::string>* names, std::string* error) {
  std::vector<std::string> list;
  if (!listPayload(payload, &list, error)) return false;
  auto in = openPayload(payload, error);
  if (!in) return false;
  std::unique_ptr<archive, WriteFree> out(archive_write_disk_new());
  archive_write_disk_set_options(
      out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                     ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);
  archive_write_disk_set_standard_lookup(out.get());
  // Relative names are resolved against the working folder: the target, while this runs.
  WorkingFolder restore;
  if (!restore.ok() || ::chdir(target.c_str()) != 0) {
    return fail(error, target.string() + ": cannot enter the target");
  }
  archive_entry* entry = nullptr;
  int rc = ARCHIVE_OK;
  while ((rc = archive_read_next_header(in.get(), &entry)) == ARCHIVE_OK) {
    std::string name = normalise(archive_entry_pathname(entry) != nullptr
                                     ? archive_entry_pathname(entry) : "");
    if (name.empty()) continue;
    archive_entry_set_pathname(entry, name.c_str());
    // Owned by the installing user, whatever the payload claims.
    archive_entry_set_uid(entry, ::geteuid());
    archive_entry_set_gid(entry, ::getegid());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
      return fail(error, name + ": " + errorOf(out.get()));
    }
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int drc = ARCHIVE_OK;
    while ((drc = archive_read_data_block(in.get(), &buf, &size, &offset)) == ARCHIVE_OK) {
      if (archive_write_data_block(out.get(), buf, size, offset) != ARCHIVE_OK) {
        return fail(error, name + ": " + errorOf(out.get()));
      }
    }
    if (drc != ARCHIVE_EOF) return fail(error, name + ": " + errorOf(in.get()));
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      return fail(error, name + ": " + errorOf(out.get()));
    }
  }
  if (rc != ARCHIVE_EOF) return fail(error, "payload: " + errorOf(in.get()));
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    return fail(error, "payload: " + errorOf(out.get()));
  }
  if (names != nullptr) *names = std::move(list);
  return true;
}

}  // namespace nv::package
