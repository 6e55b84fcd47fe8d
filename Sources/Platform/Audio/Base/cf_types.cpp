/*
 * Builds strings, numbers, dictionaries and UUIDs on one reference-counted struct whose kind says
 * which of its fields count. References passed in go through obj() or ofKind(), which turn null, a
 * wrong kind or a missing magic into a null object, and the callers answer that with a neutral
 * result. A dictionary owns references to its keys and values, so the last CFRelease walks down
 * the tree. cfToJson and cfFromJson recurse over the same tree. After creation only the reference
 * count changes, so the other fields can be read without a lock.
 */
#include "Platform/Audio/Base/cf_types.h"

#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

enum class NVCFKind : uint32_t { String = 1, Number = 2, Dictionary = 3, UUID = 4 };

// One layout for all kinds: text belongs to String, isFloat with i or f to Number, entries to
// Dictionary and uuid to UUID. Fields of the other kinds keep their defaults.
struct NVCFObject {
  static constexpr uint32_t kMagic = 0x4E564346;  // "NVCF"
  uint32_t magic = kMagic;
  NVCFKind kind;
  // Mutable because the public reference types point to const objects, yet retaining has to count.
  // It starts at 1, the reference that the creator owns.
  mutable std::atomic<int64_t> refs{1};
  bool immortal = false;
  std::string text;
  // Chooses which of the two number fields holds the value: f when true, i when false. The other
  // one stays 0.
  bool isFloat = false;
  int64_t i = 0;
  double f = 0;
  // Each key and each value here carries one reference taken by CFDictionaryCreate. Lookup scans
  // the pairs in insertion order.
  std::vector<std::pair<CFTypeRef, CFTypeRef>> entries;
  CFUUIDBytes uuid{};

  explicit NVCFObject(NVCFKind k) : kind(k) {}
};

namespace {

// The magic is read through the pointer, so a non-null argument must still point to readable
// memory. The test sorts out foreign objects, not dangling pointers.
const NVCFObject* obj(CFTypeRef ref) {
  auto* o = static_cast<const NVCFObject*>(ref);
  if (o == nullptr || o->magic != NVCFObject::kMagic) return nullptr;
  return o;
}

const NVCFObject* ofKind(CFTypeRef ref, NVCFKind kind) {
  const NVCFObject* o = obj(ref);
  return o != nullptr && o->kind == kind ? o : nullptr;
}

}  // namespace

CFTypeRef CFRetain(CFTypeRef object) {
  // Relaxed order is enough here, because the caller already holds a reference and the object
  // cannot vanish during the increment.
  if (const NVCFObject* o = obj(object)) o->refs.fetch_add(1, std::memory_order_relaxed);
  return object;
}

void CFRelease(CFTypeRef object) {
  const NVCFObject* o = obj(object);
  if (o == nullptr || o->immortal) return;
  // fetch_sub returns the count before the decrement, so 1 means this was the last reference. The
  // acquire and release order makes other threads' earlier use of the object happen before the
  // delete.
  if (o->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // Gives back the references taken at creation. A nested dictionary whose count reaches zero here
  // is torn down by the same recursion.
  for (auto& [k, v] : o->entries) {
    CFRelease(k);
    CFRelease(v);
  }
  delete o;
}

CFTypeID CFGetTypeID(CFTypeRef object) {
  const NVCFObject* o = obj(object);
  return o == nullptr ? 0 : CFTypeID(o->kind);
}

CFTypeID CFStringGetTypeID() { return CFTypeID(NVCFKind::String); }
CFTypeID CFNumberGetTypeID() { return CFTypeID(NVCFKind::Number); }
CFTypeID CFDictionaryGetTypeID() { return CFTypeID(NVCFKind::Dictionary); }
CFTypeID CFUUIDGetTypeID() { return CFTypeID(NVCFKind::UUID); }

// Compares by value, not by identity. Null equals nothing, not even another null, and
// CFDictionaryGetValue and the dictionary case below rely on that.
Boolean CFEqual(CFTypeRef a, CFTypeRef b) {
  const NVCFObject* x = obj(a);
  const NVCFObject* y = obj(b);
  if (x == nullptr || y == nullptr) return false;
  if (x == y) return true;
  if (x->kind != y->kind) return false;
  switch (x->kind) {
    case NVCFKind::String:
      return x->text == y->text;
    case NVCFKind::Number:
      // If either side is floating, both are compared as doubles, so integer 3 equals 3.0. Two
      // integers are compared as int64_t, which stays exact beyond 2^53, where a double would
      // round.
      if (x->isFloat || y->isFloat) {
        double a1 = x->isFloat ? x->f : double(x->i);
        double b1 = y->isFloat ? y->f : double(y->i);
        return a1 == b1;
      }
      return x->i == y->i;
    case NVCFKind::UUID:
      return std::memcmp(x->uuid.byte, y->uuid.byte, 16) == 0;
    case NVCFKind::Dictionary:
      if (x->entries.size() != y->entries.size()) return false;
      // Entry order does not matter, since each value is looked up by key in the other dictionary.
      // A missing key yields null, which CFEqual reports as unequal.
      for (auto& [k, v] : x->entries) {
        if (!CFEqual(v, CFDictionaryGetValue(y, k))) return false;
      }
      return true;
  }
  return false;
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* cStr, CFStringEncoding) {
  if (cStr == nullptr) return nullptr;
  auto* o = new NVCFObject(NVCFKind::String);
  o->text = cStr;
  return o;
}

Boolean CFStringGetCString(CFStringRef str, char* buffer, CFIndex bufferSize, CFStringEncoding) {
  const NVCFObject* o = ofKind(str, NVCFKind::String);
  if (o == nullptr || buffer == nullptr || bufferSize <= 0) return false;
  // The terminating NUL needs room too: a text of 5 bytes is refused with bufferSize 5 and copied
  // with 6.
  if (CFIndex(o->text.size()) + 1 > bufferSize) return false;
  std::memcpy(buffer, o->text.c_str(), o->text.size() + 1);
  return true;
}

CFIndex CFStringGetLength(CFStringRef str) {
  const NVCFObject* o = ofKind(str, NVCFKind::String);
  return o == nullptr ? 0 : CFIndex(o->text.size());
}

// The type decides how many bytes are read from valuePtr, so the two must agree. memcpy lets the
// source be unaligned. A type without a case gives null, and the half-made object is deleted
// first.
CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType type, const void* valuePtr) {
  if (valuePtr == nullptr) return nullptr;
  auto* o = new NVCFObject(NVCFKind::Number);
  switch (type) {
    case kCFNumberSInt32Type:
    case kCFNumberIntType: {
      int32_t v;
      std::memcpy(&v, valuePtr, sizeof v);
      o->i = v;
      break;
    }
    case kCFNumberSInt64Type: {
      int64_t v;
      std::memcpy(&v, valuePtr, sizeof v);
      o->i = v;
      break;
    }
    case kCFNumberFloat32Type: {
      float v;
      std::memcpy(&v, valuePtr, sizeof v);
      o->isFloat = true;
      o->f = v;
      break;
    }
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType: {
      double v;
      std::memcpy(&v, valuePtr, sizeof v);
      o->isFloat = true;
      o->f = v;
      break;
    }
    default:
      delete o;
      return nullptr;
  }
  return o;
}

Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* valuePtr) {
  const NVCFObject* o = ofKind(number, NVCFKind::Number);
  if (o == nullptr || valuePtr == nullptr) return false;
  const double asDouble = o->isFloat ? o->f : double(o->i);
  switch (type) {
    case kCFNumberSInt32Type:
    case kCFNumberIntType: {
      int64_t wide = o->isFloat ? int64_t(o->f) : o->i;
      // An integer outside the 32-bit range still has its low 32 bits stored: 5000000000 writes
      // 705032704 and returns false.
      int32_t v = int32_t(wide);
      std::memcpy(valuePtr, &v, sizeof v);
      return !o->isFloat && wide >= std::numeric_limits<int32_t>::min() &&
             wide <= std::numeric_limits<int32_t>::max();
    }
    case kCFNumberSInt64Type: {
      int64_t v = o->isFloat ? int64_t(o->f) : o->i;
      std::memcpy(valuePtr, &v, sizeof v);
      // The fraction is cut off before storing, and the result tells whether there was one: 2.5
      // stores 2 and returns false, while 2.0 stores 2 and returns true.
      return !o->isFloat || std::trunc(o->f) == o->f;
    }
    case kCFNumberFloat32Type: {
      float v = float(asDouble);
      std::memcpy(valuePtr, &v, sizeof v);
      return true;
    }
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType:
      std::memcpy(valuePtr, &asDouble, sizeof asDouble);
      return true;
    default:
      return false;
  }
}

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef, const void** keys, const void** values,
                                   CFIndex count, const void*, const void*) {
  auto* o = new NVCFObject(NVCFKind::Dictionary);
  for (CFIndex n = 0; n < count; ++n) {
    // A pair with a null or foreign key or value is dropped as a whole, so the dictionary can end
    // up with fewer entries than count. Duplicate keys are all kept, and a lookup finds the first.
    if (obj(keys[n]) == nullptr || obj(values[n]) == nullptr) continue;
    o->entries.emplace_back(CFRetain(keys[n]), CFRetain(values[n]));
  }
  return o;
}

CFIndex CFDictionaryGetCount(CFDictionaryRef dict) {
  const NVCFObject* o = ofKind(dict, NVCFKind::Dictionary);
  return o == nullptr ? 0 : CFIndex(o->entries.size());
}

// Linear search by CFEqual, so a key matches any equal object. The result is borrowed from the
// dictionary and must be retained if it has to outlive it.
const void* CFDictionaryGetValue(CFDictionaryRef dict, const void* key) {
  const NVCFObject* o = ofKind(dict, NVCFKind::Dictionary);
  if (o == nullptr) return nullptr;
  for (auto& [k, v] : o->entries) {
    if (CFEqual(k, key)) return v;
  }
  return nullptr;
}

CFUUIDRef CFUUIDGetConstantUUIDWithBytes(CFAllocatorRef, UInt8 b0, UInt8 b1, UInt8 b2, UInt8 b3,
                                         UInt8 b4, UInt8 b5, UInt8 b6, UInt8 b7, UInt8 b8,
                                         UInt8 b9, UInt8 b10, UInt8 b11, UInt8 b12, UInt8 b13,
                                         UInt8 b14, UInt8 b15) {
  const CFUUIDBytes bytes{{b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15}};
  // Constants are kept in one table so that asking twice gives the same object, as on the
  // platform, and none is ever freed.
  static std::mutex mutex;
  // The vector is held through a pointer that is never deleted, so no destructor empties the table
  // at process exit while late code may still ask for a constant.
  static std::vector<NVCFObject*>* table = new std::vector<NVCFObject*>();
  std::lock_guard<std::mutex> lock(mutex);
  for (NVCFObject* o : *table) {
    if (std::memcmp(o->uuid.byte, bytes.byte, 16) == 0) return o;
  }
  auto* o = new NVCFObject(NVCFKind::UUID);
  // Without this flag a caller's CFRelease would take the count from 1 to 0 and free an object
  // that the table still points to.
  o->immortal = true;
  o->uuid = bytes;
  table->push_back(o);
  return o;
}

// Makes a new counted object on each call and does not consult the constant table. The result
// still equals a constant with the same bytes, because CFEqual compares the bytes.
CFUUIDRef CFUUIDCreateFromString(CFAllocatorRef, CFStringRef uuidStr) {
  const NVCFObject* s = ofKind(uuidStr, NVCFKind::String);
  if (s == nullptr) return nullptr;
  std::string hex;
  for (size_t n = 0; n < s->text.size(); ++n) {
    char c = s->text[n];
    if (c == '-') {
      if (n != 8 && n != 13 && n != 18 && n != 23) return nullptr;
      continue;
    }
    // The cast matters because isxdigit is undefined for negative values, which a plain char can
    // hold for non-ASCII bytes.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return nullptr;
    hex.push_back(c);
  }
  // Together the two sizes demand all four hyphens: 36 characters less 32 digits leaves 4, and the
  // loop accepts them at four positions only. A string of 32 bare digits fails on the length of
  // 36.
  if (hex.size() != 32 || s->text.size() != 36) return nullptr;
  auto* o = new NVCFObject(NVCFKind::UUID);
  for (int n = 0; n < 16; ++n) {
    // Two digits make one byte: for text starting "443A", n = 1 takes "3A" and stores 58. stoi
    // cannot throw here, as the loop let only hex digits through.
    o->uuid.byte[n] = UInt8(std::stoi(hex.substr(size_t(n) * 2, 2), nullptr, 16));
  }
  return o;
}

CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid) {
  const NVCFObject* o = ofKind(uuid, NVCFKind::UUID);
  return o == nullptr ? CFUUIDBytes{} : o->uuid;
}

namespace nv::audio {

// The text passes as a C string, so it ends at the first embedded NUL.
CFStringRef cfString(const std::string& text) {
  return CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingUTF8);
}

std::string cfStringText(CFTypeRef str) {
  const NVCFObject* o = ofKind(str, NVCFKind::String);
  return o == nullptr ? std::string() : o->text;
}

nlohmann::json cfToJson(CFTypeRef value) {
  const NVCFObject* o = obj(value);
  if (o == nullptr) return nullptr;
  switch (o->kind) {
    case NVCFKind::String:
      return {{"s", o->text}};
    case NVCFKind::Number:
      if (o->isFloat) return {{"f64", o->f}};
      // The tag follows the value, not the type the number was created with: 7 made as a 64-bit
      // number goes out as i32, while 3000000000 goes out as i64.
      if (o->i >= std::numeric_limits<int32_t>::min() && o->i <= std::numeric_limits<int32_t>::max())
        return {{"i32", o->i}};
      return {{"i64", o->i}};
    case NVCFKind::UUID: {
      char buf[40];
      const UInt8* b = o->uuid.byte;
      std::snprintf(buf, sizeof buf,
                    "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
                    b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12],
                    b[13], b[14], b[15]);
      return {{"u", buf}};
    }
    case NVCFKind::Dictionary: {
      nlohmann::json entries = nlohmann::json::array();
      // Entries travel as pairs in an array because a key may be of any kind, while a JSON object
      // allows only strings as keys.
      for (auto& [k, v] : o->entries) entries.push_back({cfToJson(k), cfToJson(v)});
      return {{"d", entries}};
    }
  }
  return nullptr;
}

CFTypeRef cfFromJson(const nlohmann::json& j) {
  if (!j.is_object() || j.size() != 1) return nullptr;
  const auto it = j.begin();
  const std::string key = it.key();
  const nlohmann::json& v = it.value();
  if (key == "s" && v.is_string()) return cfString(v.get<std::string>());
  if (key == "i32" && v.is_number_integer()) {
    int64_t wide = v.get<int64_t>();
    if (wide < std::numeric_limits<int32_t>::min() || wide > std::numeric_limits<int32_t>::max())
      return nullptr;
    int32_t n = int32_t(wide);
    return CFNumberCreate(nullptr, kCFNumberSInt32Type, &n);
  }
  if (key == "i64" && v.is_number_integer()) {
    int64_t n = v.get<int64_t>();
    return CFNumberCreate(nullptr, kCFNumberSInt64Type, &n);
  }
  if (key == "f64" && v.is_number()) {
    double d = v.get<double>();
    return CFNumberCreate(nullptr, kCFNumberFloat64Type, &d);
  }
  if (key == "u" && v.is_string()) {
    // The string is only needed for parsing. The holder releases it on return, whether or not the
    // text was a valid UUID.
    CFHolder s(cfString(v.get<std::string>()));
    return CFUUIDCreateFromString(nullptr, static_cast<CFStringRef>(s.get()));
  }
  if (key == "d" && v.is_array()) {
    // Owns the references from cfFromJson until CFDictionaryCreate has taken its own, and releases
    // them on every early return. Moving a holder leaves the object where it is, so the raw
    // pointers in keys and values stay good as this vector grows.
    std::vector<CFHolder> held;
    std::vector<const void*> keys, values;
    for (const auto& e : v) {
      if (!e.is_array() || e.size() != 2) return nullptr;
      CFHolder k(cfFromJson(e[0]));
      CFHolder val(cfFromJson(e[1]));
      // One malformed key or value rejects the whole dictionary, unlike CFDictionaryCreate, which
      // would drop just that pair.
      if (k.get() == nullptr || val.get() == nullptr) return nullptr;
      keys.push_back(k.get());
      values.push_back(val.get());
      held.push_back(std::move(k));
      held.push_back(std::move(val));
    }
    return CFDictionaryCreate(nullptr, keys.data(), values.data(), CFIndex(keys.size()), nullptr,
                              nullptr);
  }
  return nullptr;
}

}  // namespace nv::audio
