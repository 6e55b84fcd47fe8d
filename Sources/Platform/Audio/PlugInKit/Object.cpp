/*
 * Stores objects in a shared table under numeric IDs and turns the host's property requests into
 * calls on them. A request first looks for a custom property with the given selector; failing
 * that, it goes to the virtual GetValue or SetValue, where a subclass answers or defers to its
 * base. GetValue yields a typed PropertyValue, and one place here measures it and one copies it
 * into the host's buffer, so subclasses never handle raw output memory. Changes travel the other
 * way through NotifyPropertyChanged, which needs the host set in the Context.
 */
#include "Platform/Audio/PlugInKit/Object.h"

#include <algorithm>
#include <cstring>

namespace aspl {

// A single number is a list of one, so scalars and ID lists share the same size and copy code.
PropertyValue PropertyValue::U32(UInt32 v) { return U32List({v}); }
PropertyValue PropertyValue::U32List(std::vector<UInt32> v) {
  PropertyValue p;
  p.kind = Kind::U32;
  p.u32 = std::move(v);
  return p;
}
PropertyValue PropertyValue::F64(double v) {
  PropertyValue p;
  p.kind = Kind::F64;
  p.number = v;
  return p;
}
// Shares the number field with F64; the kind alone decides whether 4 or 8 bytes go to the host.
PropertyValue PropertyValue::F32(float v) {
  PropertyValue p;
  p.kind = Kind::F32;
  p.number = v;
  return p;
}
PropertyValue PropertyValue::Format(const AudioStreamBasicDescription& v) {
  PropertyValue p;
  p.kind = Kind::Asbd;
  p.asbd = v;
  return p;
}
PropertyValue PropertyValue::String(std::string v) {
  PropertyValue p;
  p.kind = Kind::String;
  p.text = std::move(v);
  return p;
}

// Takes the first free slot. Generated IDs count up independently of slots: with objects 1, 2 and
// 3 registered, destroying 2 frees its slot, but the next object placed there gets ID 4, so a
// stale 2 does not reach it.
AudioObjectID Context::Register(Object* object, AudioObjectID fixedID) const {
  std::lock_guard<std::mutex> lock(registerMutex_);
  const AudioObjectID id = fixedID != 0 ? fixedID : nextID_.fetch_add(1);
  for (auto& e : table_) {
    if (e.object.load(std::memory_order_relaxed) == nullptr) {
      // The ID must be written before the pointer. The release store on the pointer pairs with the
      // acquire load in Find, so a reader that sees the object also sees its ID.
      e.id.store(id, std::memory_order_relaxed);
      e.object.store(object, std::memory_order_release);
      return id;
    }
  }
  return 0;
}

// An ID that is not in the table, including the 0 of a failed registration, changes nothing.
void Context::Unregister(AudioObjectID id) const {
  std::lock_guard<std::mutex> lock(registerMutex_);
  for (auto& e : table_) {
    if (e.object.load(std::memory_order_relaxed) != nullptr &&
        e.id.load(std::memory_order_relaxed) == id) {
      // The null pointer is what marks a slot as free, for Find as well as for Register.
      e.object.store(nullptr, std::memory_order_release);
      e.id.store(0, std::memory_order_relaxed);
    }
  }
}

// Takes no lock and scans the whole table at worst. The result is a plain pointer that does not
// keep the object alive.
Object* Context::Find(AudioObjectID id) const {
  if (id == 0) return nullptr;
  for (auto& e : table_) {
    Object* o = e.object.load(std::memory_order_acquire);
    if (o != nullptr && e.id.load(std::memory_order_relaxed) == id) return o;
  }
  return nullptr;
}

Object::Object(std::shared_ptr<const Context> context, AudioClassID classID, AudioObjectID fixedID)
    : context_(std::move(context)), class_(classID) {
  // Uses the member because the constructor's parameter has already been moved from. If the table
  // is full the ID stays 0, which Find rejects, so the object exists but cannot be reached by ID.
  id_ = context_->Register(this, fixedID);
}

// The object's own shared pointer keeps the Context alive until this call is done.
Object::~Object() { context_->Unregister(id_); }

void Object::RegisterCustomProperty(AudioObjectPropertySelector selector,
                                    std::function<CFPropertyListRef()> getter,
                                    std::function<void(CFPropertyListRef)> setter) {
  {
    std::lock_guard<std::mutex> lock(customMutex_);
    // Removing an earlier entry first keeps at most one per selector, so registering again
    // replaces the getter and setter together.
    custom_.erase(std::remove_if(custom_.begin(), custom_.end(),
                                 [&](const CustomProperty& c) { return c.selector == selector; }),
                  custom_.end());
    custom_.push_back({selector, std::move(getter), std::move(setter)});
  }
  // Sent after the lock is released: a host that reads the list back from within the notification
  // would otherwise block on the same non-recursive mutex.
  NotifyPropertyChanged(kAudioObjectPropertyCustomPropertyInfoList);
}

// Copies the entry out so that callers run its getter or setter without the lock. Such a callback
// may then register properties on the same object without deadlock.
bool Object::FindCustom(AudioObjectPropertySelector selector, CustomProperty* out) const {
  std::lock_guard<std::mutex> lock(customMutex_);
  for (const auto& c : custom_) {
    if (c.selector == selector) {
      *out = c;
      return true;
    }
  }
  return false;
}

void Object::NotifyPropertyChanged(AudioObjectPropertySelector selector,
                                   AudioObjectPropertyScope scope,
                                   AudioObjectPropertyElement element) const {
  AudioServerPlugInHostRef host = context_->GetHost();
  if (host == nullptr || host->PropertiesChanged == nullptr) return;
  const AudioObjectPropertyAddress address{selector, scope, element};
  host->PropertiesChanged(host, id_, 1, &address);
}

bool Object::GetValue(const AudioObjectPropertyAddress& address, UInt32, const void*,
                      PropertyValue* out) const {
  switch (address.mSelector) {
    case kAudioObjectPropertyClass:
      *out = PropertyValue::U32(class_);
      return true;
    case kAudioObjectPropertyOwnedObjects:
      *out = PropertyValue::U32List(OwnedObjects());
      return true;
    case kAudioObjectPropertyCustomPropertyInfoList: {
      std::lock_guard<std::mutex> lock(customMutex_);
      out->kind = PropertyValue::Kind::CustomInfo;
      out->custom.clear();
      for (const auto& c : custom_)
        out->custom.push_back({c.selector, kAudioServerPlugInCustomPropertyDataTypeCFPropertyList,
                               kAudioServerPlugInCustomPropertyDataTypeNone});
      return true;
    }
    default:
      return false;
  }
}

bool Object::IsSettable(const AudioObjectPropertyAddress&) const { return false; }

OSStatus Object::SetValue(const AudioObjectPropertyAddress&, UInt32, const void*) {
  return kAudioHardwareUnknownPropertyError;
}

// Existence is tested by producing the value and discarding it. A selector added to a GetValue
// therefore shows up here without a separate list to maintain.
bool Object::HasProperty(pid_t, const AudioObjectPropertyAddress& address) const {
  CustomProperty c;
  if (FindCustom(address.mSelector, &c)) return true;
  PropertyValue v;
  return GetValue(address, 0, nullptr, &v);
}

// Custom properties win over built-in ones with the same selector, here as in the read and write
// paths.
OSStatus Object::IsPropertySettable(pid_t pid, const AudioObjectPropertyAddress& address,
                                    Boolean* out) const {
  if (out == nullptr) return kAudioHardwareIllegalOperationError;
  CustomProperty c;
  if (FindCustom(address.mSelector, &c)) {
    *out = c.setter ? 1 : 0;
    return kAudioHardwareNoError;
  }
  // IsSettable returns a plain false for unknown selectors too, so this check is what separates
  // "read-only" from "no such property".
  if (!HasProperty(pid, address)) return kAudioHardwareUnknownPropertyError;
  *out = IsSettable(address) ? 1 : 0;
  return kAudioHardwareNoError;
}

namespace {

// Lists scale with their length: three object IDs give 12 bytes. Strings and property lists count
// as one reference, since the host receives a pointer and not the contents.
UInt32 sizeOf(const PropertyValue& v) {
  switch (v.kind) {
    case PropertyValue::Kind::U32: return UInt32(v.u32.size() * sizeof(UInt32));
    case PropertyValue::Kind::F32: return sizeof(Float32);
    case PropertyValue::Kind::F64: return sizeof(Float64);
    case PropertyValue::Kind::Asbd: return sizeof(AudioStreamBasicDescription);
    case PropertyValue::Kind::String: return sizeof(CFStringRef);
    case PropertyValue::Kind::PropertyList: return sizeof(CFPropertyListRef);
    case PropertyValue::Kind::CustomInfo:
      return UInt32(v.custom.size() * sizeof(AudioServerPlugInCustomPropertyInfo));
  }
  return 0;
}

}  // namespace

OSStatus Object::GetPropertyDataSize(pid_t, const AudioObjectPropertyAddress& address,
                                     UInt32 qualifierSize, const void* qualifier,
                                     UInt32* outSize) const {
  if (outSize == nullptr) return kAudioHardwareIllegalOperationError;
  CustomProperty c;
  if (FindCustom(address.mSelector, &c)) {
    *outSize = sizeof(CFPropertyListRef);  // without calling the getter: reading may have effects
    return kAudioHardwareNoError;
  }
  PropertyValue v;
  // Builds the full value just to measure it. A list may change before the host fetches the data,
  // so GetPropertyData works from its own fresh value and the buffer size it is given.
  if (!GetValue(address, qualifierSize, qualifier, &v)) return kAudioHardwareUnknownPropertyError;
  *outSize = sizeOf(v);
  return kAudioHardwareNoError;
}

OSStatus Object::GetPropertyData(pid_t, const AudioObjectPropertyAddress& address,
                                 UInt32 qualifierSize, const void* qualifier, UInt32 inSize,
                                 UInt32* outSize, void* outData) const {
  if (outSize == nullptr || outData == nullptr) return kAudioHardwareIllegalOperationError;
  PropertyValue v;
  CustomProperty c;
  if (FindCustom(address.mSelector, &c)) {
    // Checked before the getter runs, so a buffer that is too small neither triggers the getter's
    // effects nor leaves a new reference without a receiver.
    if (inSize < sizeof(CFPropertyListRef)) return kAudioHardwareBadPropertySizeError;
    v.kind = PropertyValue::Kind::PropertyList;
    v.plist.reset(c.getter ? c.getter() : nullptr);
  } else if (!GetValue(address, qualifierSize, qualifier, &v)) {
    return kAudioHardwareUnknownPropertyError;
  }
  switch (v.kind) {
    case PropertyValue::Kind::U32: {
      // Copies as many whole elements as fit: a 10-byte buffer and three IDs give 10 / 4 = 2
      // elements and a reported size of 8.
      const UInt32 n = std::min<UInt32>(inSize / sizeof(UInt32), UInt32(v.u32.size()));
      // An empty list is a valid answer of size 0; only a non-empty one that cannot place a single
      // element is an error.
      if (n == 0 && !v.u32.empty()) return kAudioHardwareBadPropertySizeError;
      if (n > 0) std::memcpy(outData, v.u32.data(), n * sizeof(UInt32));
      *outSize = n * sizeof(UInt32);
      return kAudioHardwareNoError;
    }
    case PropertyValue::Kind::CustomInfo: {
      const UInt32 each = sizeof(AudioServerPlugInCustomPropertyInfo);
      const UInt32 n = std::min<UInt32>(inSize / each, UInt32(v.custom.size()));
      if (n > 0) std::memcpy(outData, v.custom.data(), size_t(n) * each);
      *outSize = n * each;
      return kAudioHardwareNoError;
    }
    case PropertyValue::Kind::F32: {
      if (inSize < sizeof(Float32)) return kAudioHardwareBadPropertySizeError;
      // Narrowing loses nothing for values made by F32, since they were floats before being
      // widened to double.
      const Float32 f = Float32(v.number);
      std::memcpy(outData, &f, sizeof f);
      *outSize = sizeof f;
      return kAudioHardwareNoError;
    }
    case PropertyValue::Kind::F64: {
      if (inSize < sizeof(Float64)) return kAudioHardwareBadPropertySizeError;
      std::memcpy(outData, &v.number, sizeof(Float64));
      *outSize = sizeof(Float64);
      return kAudioHardwareNoError;
    }
    case PropertyValue::Kind::Asbd:
      if (inSize < sizeof(AudioStreamBasicDescription)) return kAudioHardwareBadPropertySizeError;
      std::memcpy(outData, &v.asbd, sizeof v.asbd);
      *outSize = sizeof v.asbd;
      return kAudioHardwareNoError;
    case PropertyValue::Kind::String: {
      if (inSize < sizeof(CFStringRef)) return kAudioHardwareBadPropertySizeError;
      CFStringRef s = nv::audio::cfString(v.text);
      std::memcpy(outData, &s, sizeof s);
      *outSize = sizeof s;
      return kAudioHardwareNoError;
    }
    case PropertyValue::Kind::PropertyList: {
      // Gives up ownership before the holder is destroyed at return; otherwise the host would be
      // left with a reference already released.
      CFPropertyListRef p = v.plist.release();
      std::memcpy(outData, &p, sizeof p);
      *outSize = sizeof p;
      return kAudioHardwareNoError;
    }
  }
  return kAudioHardwareUnspecifiedError;
}

// IsSettable is not consulted on this path, so each SetValue has to reject selectors it does not
// accept.
OSStatus Object::SetPropertyData(pid_t, const AudioObjectPropertyAddress& address, UInt32,
                                 const void*, UInt32 inSize, const void* inData) {
  CustomProperty c;
  if (FindCustom(address.mSelector, &c)) {
    if (!c.setter) return kAudioHardwareUnsupportedOperationError;
    if (inSize < sizeof(CFPropertyListRef) || inData == nullptr)
      return kAudioHardwareBadPropertySizeError;
    CFPropertyListRef value;
    // The buffer holds the reference itself, not the property list's contents. It is not retained
    // here, so a setter that keeps the value must retain it.
    std::memcpy(&value, inData, sizeof value);
    c.setter(value);
    return kAudioHardwareNoError;
  }
  return SetValue(address, inSize, inData);
}

}  // namespace aspl
