// The few Core Foundation value types that the audio HAL hands across its interfaces: strings
// (names, UIDs), numbers and dictionaries (custom properties, aggregate compositions) and UUIDs
// (plug-in factory types). Objects are reference counted: a Create or Copy result is owned by the
// caller and released with CFRelease. Every object carries its own type and is freed by the
// global delete, so objects made inside a plug-in may be released by the host that loaded it.
//
// Any thread; the reference count is atomic. Creating and releasing allocate and free: never on a
// real-time path.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "Platform/Audio/Base/audio_types.h"

struct NVCFObject;
using CFTypeRef = const void*;
using CFStringRef = const NVCFObject*;
using CFNumberRef = const NVCFObject*;
using CFDictionaryRef = const NVCFObject*;
using CFUUIDRef = const NVCFObject*;
using CFPropertyListRef = CFTypeRef;
using CFAllocatorRef = const void*;
using CFTypeID = unsigned long;
using CFIndex = long;
using CFStringEncoding = UInt32;
using CFNumberType = CFIndex;

constexpr CFAllocatorRef kCFAllocatorDefault = nullptr;
constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;
enum : CFNumberType {
  kCFNumberSInt32Type = 3,
  kCFNumberSInt64Type = 4,
  kCFNumberFloat32Type = 5,
  kCFNumberFloat64Type = 6,
  kCFNumberIntType = 9,
  kCFNumberDoubleType = 13,
};

struct CFUUIDBytes {
  UInt8 byte[16];
};

CFTypeRef CFRetain(CFTypeRef object);  // null is an error on the platform; here it is ignored
void CFRelease(CFTypeRef object);
CFTypeID CFGetTypeID(CFTypeRef object);  // 0 for null or a pointer that is no object
Boolean CFEqual(CFTypeRef a, CFTypeRef b);

CFTypeID CFStringGetTypeID();
CFTypeID CFNumberGetTypeID();
CFTypeID CFDictionaryGetTypeID();
CFTypeID CFUUIDGetTypeID();

// Null when cStr is null.
CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* cStr, CFStringEncoding enc);
// Copies the UTF-8 text with its NUL; false (buffer untouched) when it does not fit or str is no string.
Boolean CFStringGetCString(CFStringRef str, char* buffer, CFIndex bufferSize, CFStringEncoding enc);
CFIndex CFStringGetLength(CFStringRef str);  // in bytes of UTF-8 here

CFNumberRef CFNumberCreate(CFAllocatorRef alloc, CFNumberType type, const void* valuePtr);
// Converts to the asked type; false when number is no number (out untouched) or the value does not
// convert exactly (out still written, as on the platform).
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* valuePtr);

// Keys and values are retained; the two callback arguments are ignored (always the CF type ones).
CFDictionaryRef CFDictionaryCreate(CFAllocatorRef alloc, const void** keys, const void** values,
                                   CFIndex count, const void* keyCallBacks,
                                   const void* valueCallBacks);
CFIndex CFDictionaryGetCount(CFDictionaryRef dict);
const void* CFDictionaryGetValue(CFDictionaryRef dict, const void* key);  // not retained

// A UUID that lives for the whole process (never released).
CFUUIDRef CFUUIDGetConstantUUIDWithBytes(CFAllocatorRef alloc, UInt8 b0, UInt8 b1, UInt8 b2,
                                         UInt8 b3, UInt8 b4, UInt8 b5, UInt8 b6, UInt8 b7,
                                         UInt8 b8, UInt8 b9, UInt8 b10, UInt8 b11, UInt8 b12,
                                         UInt8 b13, UInt8 b14, UInt8 b15);
// From "443ABAB8-E7B3-491A-B985-BEB9187030DB" (either case); null when malformed.
CFUUIDRef CFUUIDCreateFromString(CFAllocatorRef alloc, CFStringRef uuidStr);
CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid);

namespace nv::audio {

// Convenience for C++ callers.
CFStringRef cfString(const std::string& text);
// The UTF-8 text of a string; empty for null or a non-string.
std::string cfStringText(CFTypeRef str);

// Property-list values cross the server's socket as tagged JSON:
//   {"s": text} | {"i32": n} | {"i64": n} | {"f64": x} | {"d": [[key, value], ...]} | {"u": uuid}
nlohmann::json cfToJson(CFTypeRef value);      // null JSON for null or unknown
CFTypeRef cfFromJson(const nlohmann::json& j);  // +1 reference; null when malformed

// Holds one reference; releases it on destruction.
class CFHolder {
 public:
  CFHolder() = default;
  explicit CFHolder(CFTypeRef owned) : ref_(owned) {}
  ~CFHolder() { reset(); }
  CFHolder(const CFHolder&) = delete;
  CFHolder& operator=(const CFHolder&) = delete;
  CFHolder(CFHolder&& o) noexcept : ref_(o.ref_) { o.ref_ = nullptr; }
  CFHolder& operator=(CFHolder&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  CFTypeRef get() const { return ref_; }
  CFTypeRef release() {
    CFTypeRef r = ref_;
    ref_ = nullptr;
    return r;
  }
  void reset(CFTypeRef owned = nullptr) {
    if (ref_ != nullptr) CFRelease(ref_);
    ref_ = owned;
  }

 private:
  CFTypeRef ref_ = nullptr;
};

}  // namespace nv::audio
