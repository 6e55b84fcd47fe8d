#include "Platform/Preferences/preferences.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "Platform/SysRoot/sysroot.h"

namespace nv::prefs {
namespace {

plist::Dictionary readDictionary(const std::filesystem::path& file) {
  std::optional<plist::Value> root = plist::readFile(file);
  if (!root) return {};
  const plist::Dictionary* dict = root->get<plist::Dictionary>();
  return dict != nullptr ? *dict : plist::Dictionary{};
}

// Holds an exclusive flock on a folder; writers of every domain in it take turns.
class FolderLock {
 public:
  explicit FolderLock(const std::filesystem::path& folder) {
    fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the lock
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace

Preferences::Preferences(std::string domain)
    : domain_(std::move(domain)), file_(pathFor(domain_)) {}

Preferences::Preferences(std::string domain, std::filesystem::path file)
    : domain_(std::move(domain)), file_(std::move(file)) {}

std::filesystem::path Preferences::pathFor(std::string_view domain) {
  return nv::sysroot::homePath("Library/Preferences") / (std::string(domain) + ".plist");
}

std::optional<plist::Value> Preferences::value(std::string_view key) const {
  plist::Dictionary dict = readDictionary(file_);
  auto it = dict.find(key);
  if (it == dict.end()) return std::nullopt;
  return it->second;
}

bool Preferences::contains(std::string_view key) const { return value(key).has_value(); }

template <typename T>
std::optional<T> Preferences::typed(std::string_view key) const {
  std::optional<plist::Value> v = value(key);
  if (!v) return std::nullopt;
  const T* p = v->get<T>();
  if (p == nullptr) return std::nullopt;
  return *p;
}

std::optional<bool> Preferences::boolValue(std::string_view key) const { return typed<bool>(key); }
std::optional<int64_t> Preferences::intValue(std::string_view key) const {
  return typed<int64_t>(key);
}
std::optional<std::string> Preferences::stringValue(std::string_view key) const {
  return typed<std::string>(key);
}
std::optional<plist::Data> Preferences::dataValue(std::string_view key) const {
  return typed<plist::Data>(key);
}
std::optional<plist::Array> Preferences::arrayValue(std::string_view key) const {
  return typed<plist::Array>(key);
}
std::optional<plist::Dictionary> Preferences::dictionaryValue(std::string_view key) const {
  return typed<plist::Dictionary>(key);
}

std::optional<double> Preferences::doubleValue(std::string_view key) const {
  std::optional<plist::Value> v = value(key);
  if (!v) return std::nullopt;
  if (const double* d = v->get<double>()) return *d;
  if (const int64_t* i = v->get<int64_t>()) return static_cast<double>(*i);
  return std::nullopt;
}

plist::Dictionary Preferences::all() const { return readDictionary(file_); }

bool Preferences::set(std::string_view key, plist::Value value) { return update(key, &value); }

bool Preferences::remove(std::string_view key) { return update(key, nullptr); }

bool Preferences::update(std::string_view key, const plist::Value* value) {
  if (file_.empty()) return false;
  std::filesystem::path folder = file_.parent_path();
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    std::filesystem::create_directories(folder, ec);
    if (ec) return false;
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
  }
  FolderLock lock(folder);
  if (!lock.held()) return false;
  plist::Dictionary dict = readDictionary(file_);
  if (value != nullptr) {
    dict.insert_or_assign(std::string(key), *value);
  } else {
    auto it = dict.find(key);
    if (it == dict.end()) return true;
    dict.erase(it);
  }
  return plist::writeFileAtomic(file_, plist::Value(std::move(dict)), 0600);
}

}  // namespace nv::prefs
