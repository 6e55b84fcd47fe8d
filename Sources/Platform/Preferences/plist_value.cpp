/*
 * Converts between libplist's node trees and Value, and moves the XML form to and from files.
 * Reading parses bytes into a tree, copies it recursively into plain values and frees the tree;
 * writing builds a tree, prints it as XML and frees it likewise. No libplist memory outlives a
 * call, so a Value can be copied and kept freely. File writes go through a temporary file that is
 * renamed over the target only once it is complete.
 */
#include "Platform/Preferences/plist_value.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <sstream>

namespace nv::plist {
namespace {

// Seconds between the Unix epoch and the property-list epoch (2001-01-01 UTC).
constexpr int64_t kEpochOffset = 978307200;

// Freeing the root frees every node below it, so only roots are put in a Node.
struct NodeDeleter {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using Node = std::unique_ptr<void, NodeDeleter>;

// Copies a node and its children without taking ownership. The root has depth 0, so nesting down
// to depth 64 is accepted. One failing child fails the whole conversion: a caller gets the
// complete value or nothing.
std::optional<Value> fromNode(plist_t node, int depth) {
  if (node == nullptr || depth > 64) return std::nullopt;
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return Value(b != 0);
    }
    case PLIST_UINT: {
      uint64_t u = 0;
      plist_get_uint_val(node, &u);
      return Value(static_cast<int64_t>(u));
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return Value(d);
    }
    case PLIST_STRING:
    case PLIST_KEY: {
      char* s = nullptr;
      if (plist_get_node_type(node) == PLIST_STRING) {
        plist_get_string_val(node, &s);
      } else {
        plist_get_key_val(node, &s);
      }
      // The text is copied before libplist's buffer is freed, and a null pointer becomes an empty
      // string.
      std::string text = s != nullptr ? s : "";
      free(s);  // NOLINT: libplist hands out malloc'd text
      return Value(std::move(text));
    }
    case PLIST_DATA: {
      char* bytes = nullptr;
      uint64_t length = 0;
      plist_get_data_val(node, &bytes, &length);
      Data data(reinterpret_cast<uint8_t*>(bytes), reinterpret_cast<uint8_t*>(bytes) + length);
      free(bytes);  // NOLINT
      return Value(std::move(data));
    }
    case PLIST_DATE: {
      int32_t sec = 0;
      int32_t usec = 0;
      plist_get_date_val(node, &sec, &usec);
      // Seconds are widened to 64 bits before the epoch shift, because the sum can exceed 32 bits:
      // 1500000000 + 978307200 is above 2147483647.
      auto t = std::chrono::system_clock::time_point(
          std::chrono::seconds(static_cast<int64_t>(sec) + kEpochOffset) +
          std::chrono::microseconds(usec));
      return Value(Date{std::chrono::time_point_cast<std::chrono::system_clock::duration>(t)});
    }
    case PLIST_ARRAY: {
      Array out;
      uint32_t n = plist_array_get_size(node);
      out.reserve(n);
      for (uint32_t i = 0; i < n; ++i) {
        std::optional<Value> item = fromNode(plist_array_get_item(node, i), depth + 1);
        if (!item) return std::nullopt;
        out.push_back(std::move(*item));
      }
      return Value(std::move(out));
    }
    case PLIST_DICT: {
      Dictionary out;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, it, &key, &item);
        // A null key marks the end. The key is a copy to be freed here, while the item still
        // belongs to the tree and must not be.
        if (key == nullptr) break;
        std::string k = key;
        free(key);  // NOLINT
        std::optional<Value> v = fromNode(item, depth + 1);
        if (!v) {
          // The iterator is a separate allocation, so this early return has to free it too.
          free(it);  // NOLINT
          return std::nullopt;
        }
        out.insert_or_assign(std::move(k), std::move(*v));
      }
      free(it);  // NOLINT
      return Value(std::move(out));
    }
    // A node type with no counterpart in Value::Storage makes the whole property list unreadable
    // instead of being dropped silently.
    default:
      return std::nullopt;
  }
}

// Builds a new tree that the caller must free. Children given to an array or dictionary node
// belong to it from then on, so only the outermost node needs an owner.
plist_t toNode(const Value& value) {
  struct Visitor {
    plist_t operator()(bool b) const { return plist_new_bool(b ? 1 : 0); }
    plist_t operator()(int64_t i) const { return plist_new_uint(static_cast<uint64_t>(i)); }
    plist_t operator()(double d) const { return plist_new_real(d); }
    plist_t operator()(const std::string& s) const { return plist_new_string(s.c_str()); }
    plist_t operator()(const Data& d) const {
      return plist_new_data(reinterpret_cast<const char*>(d.data()), d.size());
    }
    plist_t operator()(const Date& d) const {
      auto us =
          std::chrono::duration_cast<std::chrono::microseconds>(d.time.time_since_epoch()).count();
      int64_t sec = us / 1000000 - kEpochOffset;
      int64_t frac = us % 1000000;
      // Division truncates toward zero, so times before 1970 leave a negative remainder, and one
      // second is borrowed to keep the fraction positive. Half a second before 1970 is -500000 us:
      // sec starts as -978307200 and frac as -500000, and they become -978307201 and 500000.
      if (frac < 0) {
        frac += 1000000;
        sec -= 1;
      }
      // The date node takes 32-bit seconds counted from 2001, about 68 years either way; times
      // beyond that are clamped to the nearest end instead of wrapping round.
      if (sec > std::numeric_limits<int32_t>::max()) sec = std::numeric_limits<int32_t>::max();
      if (sec < std::numeric_limits<int32_t>::min()) sec = std::numeric_limits<int32_t>::min();
      return plist_new_date(static_cast<int32_t>(sec), static_cast<int32_t>(frac));
    }
    plist_t operator()(const Array& a) const {
      plist_t node = plist_new_array();
      for (const Value& v : a) plist_array_append_item(node, toNode(v));
      return node;
    }
    plist_t operator()(const Dictionary& d) const {
      plist_t node = plist_new_dict();
      for (const auto& [k, v] : d) plist_dict_set_item(node, k.c_str(), toNode(v));
      return node;
    }
  };
  return std::visit(Visitor{}, value.storage());
}

}  // namespace

std::optional<Value> parse(std::string_view bytes) {
  // The length is passed to libplist as 32 bits, so larger input is refused rather than cut short
  // by the cast.
  if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  // Owned before the conversion, so the tree is freed on success and failure alike. Bytes that do
  // not parse leave root null, which fromNode turns into an empty result.
  Node owner(root);
  return fromNode(root, 0);
}

std::string toXml(const Value& value) {
  Node node(toNode(value));
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(static_cast<plist_t>(node.get()), &xml, &length);
  std::string out = xml != nullptr ? std::string(xml, length) : std::string();
  plist_to_xml_free(xml);
  return out;
}

std::optional<Value> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return parse(ss.str());
}

bool writeFileAtomic(const std::filesystem::path& path, const Value& value, mode_t mode) {
  std::string xml = toXml(value);
  std::random_device rd;
  std::filesystem::path tmp = path;
  // The temporary file sits in the target's folder because rename cannot cross file systems.
  // Process id and random number keep concurrent writers apart, and O_EXCL makes the open fail if
  // the name is taken anyway.
  tmp += ".tmp." + std::to_string(getpid()) + "." + std::to_string(rd());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return false;
  (void)fchmod(fd, mode);  // the umask must not widen or narrow what the caller asked for
  std::string_view rest = xml;
  bool ok = true;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    // write may accept only part of the data; the loop goes on with the remainder.
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // close can report a late write error, so it is checked before the rename makes the new content
  // visible.
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = false;
  // Whichever step failed, the temporary file is removed and the target keeps its old content.
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

}  // namespace nv::plist
