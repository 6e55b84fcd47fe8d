/*
 * Loads audio driver bundles and wraps their devices for the server. findPlugInBundles lists the
 * candidates, and LoadedPlugIn::load takes one through its Info.plist, signature check, dlopen,
 * factory and Initialize, in that order. PlugInDevice::create then reads what it needs from one
 * driver object, and its methods pass control and IO calls on to the driver's function table.
 * Driver notifications travel the other way, through propertiesChanged to the sink. A PlugInDevice
 * works through its LoadedPlugIn, which must outlive it.
 */
#include "Platform/Audio/Server/plugin_host.h"

#include <dlfcn.h>
#include <plist/plist.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "Platform/Audio/Server/bundle_signature.h"
#include "Platform/SysRoot/sysroot.h"

namespace nv::audio::server {
namespace {

std::string upper(std::string s) {
  // The cast matters because toupper is undefined for negative values, which a plain char above
  // 127 can be.
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A missing node and a node of another type both give an empty string, so callers need a single
// test. libplist returns an allocated copy of the text, which is freed here.
std::string plistString(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return "";
  char* v = nullptr;
  plist_get_string_val(node, &v);
  std::string s = v != nullptr ? v : "";
  std::free(v);
  return s;
}

// Frees the whole tree on each return path. Nodes fetched from the dictionary belong to that tree
// and must not be used after the holder is gone.
struct PlistHolder {
  plist_t p = nullptr;
  ~PlistHolder() {
    if (p != nullptr) plist_free(p);
  }
};

}  // namespace

// *out is written at the very end, so a failure leaves it untouched. A missing CFBundleIdentifier
// is no error here: it stays empty, and plugInRequirement has its own case for that.
bool readBundleInfo(const std::filesystem::path& bundle, BundleInfo* out, std::string* error) {
  std::ifstream in(bundle / "Contents" / "Info.plist", std::ios::binary);
  if (!in) {
    *error = "no Contents/Info.plist";
    return false;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string data = ss.str();
  PlistHolder root;
  // The result code is not needed, since root.p is null when parsing fails.
  plist_from_memory(data.data(), uint32_t(data.size()), &root.p);
  if (root.p == nullptr || plist_get_node_type(root.p) != PLIST_DICT) {
    *error = "Info.plist is not a dictionary";
    return false;
  }
  BundleInfo info;
  info.identifier = plistString(plist_dict_get_item(root.p, "CFBundleIdentifier"));
  info.version = plistString(plist_dict_get_item(root.p, "CFBundleVersion"));
  const std::string executable = plistString(plist_dict_get_item(root.p, "CFBundleExecutable"));
  // The executable must be a plain file name. With a slash, a value such as ../../x would point
  // outside Contents/MacOS.
  if (info.version.empty() || executable.empty() || executable.find('/') != std::string::npos) {
    *error = "Info.plist lacks CFBundleVersion or CFBundleExecutable";
    return false;
  }
  info.binary = bundle / "Contents" / "MacOS" / executable;
  plist_t types = plist_dict_get_item(root.p, "CFPlugInTypes");
  plist_t factories = plist_dict_get_item(root.p, "CFPlugInFactories");
  if (types == nullptr || factories == nullptr || plist_get_node_type(types) != PLIST_DICT ||
      plist_get_node_type(factories) != PLIST_DICT) {
    *error = "Info.plist lacks CFPlugInTypes or CFPlugInFactories";
    return false;
  }
  // Keys are UUID strings; compare them without regard to letter case.
  auto lookup = [](plist_t dict, const std::string& key) -> plist_t {
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(dict, &it);
    plist_t found = nullptr;
    for (;;) {
      char* k = nullptr;
      plist_t v = nullptr;
      plist_dict_next_item(dict, it, &k, &v);
      if (k == nullptr) break;
      const bool match = upper(k) == upper(key);
      std::free(k);
      if (match) {
        found = v;
        break;
      }
    }
    std::free(it);
    return found;
  };
  plist_t factoryList = lookup(types, kAudioServerPlugInTypeUUIDString);
  if (factoryList == nullptr || plist_get_node_type(factoryList) != PLIST_ARRAY ||
      plist_array_get_size(factoryList) == 0) {
    *error = "no factory for the AudioServerPlugIn type";
    return false;
  }
  // Takes the first listed factory that has a function name. A UUID without an entry in
  // CFPlugInFactories gives a null node, hence an empty string, and the loop moves on to the next.
  for (uint32_t n = 0; n < plist_array_get_size(factoryList) && info.factoryFunction.empty(); ++n) {
    const std::string factoryUUID = plistString(plist_array_get_item(factoryList, n));
    info.factoryFunction = plistString(lookup(factories, factoryUUID));
  }
  if (info.factoryFunction.empty()) {
    *error = "the AudioServerPlugIn factory has no function name";
    return false;
  }
  *out = std::move(info);
  return true;
}

std::vector<std::filesystem::path> findPlugInBundles() {
  std::vector<std::filesystem::path> bundles;
  std::error_code ec;
  const auto dir = nv::sysroot::resolve("/Library/Audio/Plug-Ins/HAL");
  // A missing folder sets ec, so the loop body is not entered and the result is an empty list. The
  // error_code overloads keep file system errors from throwing.
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() == ".driver" && it->is_directory(ec)) bundles.push_back(it->path());
  }
  // Directory iteration has no defined order; sorting gives the same bundle order on each run.
  std::sort(bundles.begin(), bundles.end());
  return bundles;
}

// Returns null with *error set at the first step that fails. The sink is taken over just before
// Initialize, so an earlier failure does not call it.
std::unique_ptr<LoadedPlugIn> LoadedPlugIn::load(const std::filesystem::path& bundle,
                                                 ChangeSink sink, std::string* error) {
  std::unique_ptr<LoadedPlugIn> p(new LoadedPlugIn());
  if (!readBundleInfo(bundle, &p->info_, error)) return nullptr;
  std::string reason;
  // This has to come before dlopen, which already runs the library's static constructors.
  if (!verifyPlugInSignature(p->info_.binary, p->info_.identifier, &reason)) {
    *error = "signature refused: " + reason;
    return nullptr;
  }
  // RTLD_NOW makes unresolved functions fail here instead of at a later call, which could be on
  // the IO thread. RTLD_LOCAL keeps one driver's symbols from satisfying those of another.
  p->handle_ = dlopen(p->info_.binary.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (p->handle_ == nullptr) {
    const char* e = dlerror();
    *error = std::string("cannot load: ") + (e != nullptr ? e : "?");
    return nullptr;
  }
  auto factory = reinterpret_cast<AudioServerPlugInFactoryFunction>(
      dlsym(p->handle_, p->info_.factoryFunction.c_str()));
  if (factory == nullptr) {
    *error = "no function " + p->info_.factoryFunction;
    return nullptr;
  }
  p->driver_ = static_cast<AudioServerPlugInDriverRef>(factory(nullptr, kAudioServerPlugInTypeUUID));
  // The driver reference is a pointer to a pointer to the function table, so both levels are
  // tested before Initialize is looked up in it.
  if (p->driver_ == nullptr || *p->driver_ == nullptr || (*p->driver_)->Initialize == nullptr) {
    *error = "factory returned no driver";
    return nullptr;
  }
  // The sink and the host block are complete before Initialize, because a driver may already
  // report changes from inside that call.
  p->sink_ = std::move(sink);
  p->host_.iface.PropertiesChanged = &LoadedPlugIn::propertiesChanged;
  p->host_.owner = p.get();
  const OSStatus st = p->ops().Initialize(p->driver_, &p->host_.iface);
  if (st != kAudioHardwareNoError) {
    *error = "Initialize failed (" + std::to_string(st) + ")";
    return nullptr;
  }
  return p;
}

LoadedPlugIn::~LoadedPlugIn() {
  // The driver lives until the process exits (its factory keeps it in a static), so the shared
  // object is never unloaded; the host interface is detached so late notifications are dropped.
  host_.owner = nullptr;
  sink_ = nullptr;
}

// Runs on whichever thread the driver calls from. The addresses are copied into a vector, so the
// sink does not depend on the driver's array after the call.
OSStatus LoadedPlugIn::propertiesChanged(AudioServerPlugInHostRef host, AudioObjectID object,
                                         UInt32 count, const AudioObjectPropertyAddress* addresses) {
  // The driver was given the address of iface alone. Casting it back to the block works as long as
  // iface stays the first member of HostBlock.
  auto* block = reinterpret_cast<const HostBlock*>(host);
  if (block == nullptr || block->owner == nullptr || addresses == nullptr) return kAudioHardwareNoError;
  LoadedPlugIn* self = block->owner;
  if (self->sink_) self->sink_(self, object, std::vector<AudioObjectPropertyAddress>(addresses, addresses + count));
  return kAudioHardwareNoError;
}

// Asks for the size first, then for the data. *out is replaced only on success, so callers can
// preset a fallback.
bool LoadedPlugIn::readU32s(AudioObjectID object, const AudioObjectPropertyAddress& a,
                            std::vector<UInt32>* out) const {
  UInt32 size = 0;
  if (ops().GetPropertyDataSize(driver_, object, 0, &a, 0, nullptr, &size) != 0) return false;
  // The extra element keeps data() usable when the driver reports size 0. For 8 bytes the vector
  // holds 3 values, the driver is offered 8 bytes, and the resize to got / 4 leaves 2.
  std::vector<UInt32> v(size / sizeof(UInt32) + 1);
  UInt32 got = 0;
  if (ops().GetPropertyData(driver_, object, 0, &a, 0, nullptr, size, &got, v.data()) != 0) return false;
  v.resize(got / sizeof(UInt32));
  *out = std::move(v);
  return true;
}

bool LoadedPlugIn::readString(AudioObjectID object, const AudioObjectPropertyAddress& a,
                              std::string* out) const {
  CFStringRef s = nullptr;
  UInt32 got = 0;
  if (ops().GetPropertyData(driver_, object, 0, &a, 0, nullptr, sizeof s, &got, &s) != 0 ||
      got != sizeof s)
    return false;
  *out = cfStringText(s);
  // The property read hands its caller a reference to the string, which is released once the text
  // has been copied.
  CFRelease(s);
  return true;
}

// The driver writes straight into *out, and the result tells whether it delivered a full double.
bool LoadedPlugIn::readF64(AudioObjectID object, const AudioObjectPropertyAddress& a, double* out) const {
  UInt32 got = 0;
  return ops().GetPropertyData(driver_, object, 0, &a, 0, nullptr, sizeof(double), &got, out) == 0 &&
         got == sizeof(double);
}

// A reply shorter than the whole structure counts as failure, so a partly filled format is not
// taken as valid.
bool LoadedPlugIn::readFormat(AudioObjectID object, const AudioObjectPropertyAddress& a,
                              AudioStreamBasicDescription* out) const {
  UInt32 got = 0;
  return ops().GetPropertyData(driver_, object, 0, &a, 0, nullptr, sizeof *out, &got, out) == 0 &&
         got == sizeof *out;
}

std::vector<AudioObjectID> LoadedPlugIn::deviceIDs() const {
  std::vector<UInt32> ids;
  // The result can be ignored: on failure ids stays empty and the driver simply shows no devices.
  readU32s(kAudioObjectPlugInObject,
           {kAudioPlugInPropertyDeviceList, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain},
           &ids);
  return ids;
}

// ---- PlugInDevice ----

namespace {
AudioObjectPropertyAddress global(AudioObjectPropertySelector s) {
  return {s, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}
}  // namespace

// Returns null for a device without a UID or without a stream the server can use. Rate, stream ids
// and channel counts are stored here, so the IO path needs no property queries for them.
std::unique_ptr<PlugInDevice> PlugInDevice::create(LoadedPlugIn& plugIn, AudioObjectID object) {
  std::unique_ptr<PlugInDevice> d(new PlugInDevice(plugIn, object));
  if (!plugIn.readString(object, global(kAudioDevicePropertyDeviceUID), &d->uid_) || d->uid_.empty())
    return nullptr;
  plugIn.readF64(object, global(kAudioDevicePropertyNominalSampleRate), &d->rate_);
  // Handles input and output alike, using the first stream of each scope. A scope that is skipped
  // keeps stream id 0 and no channels, which the check after the loop and canBeDefault rely on.
  for (auto [scope, stream, channels] :
       {std::tuple{kAudioObjectPropertyScopeInput, &d->inStream_, &d->inChannels_},
        std::tuple{kAudioObjectPropertyScopeOutput, &d->outStream_, &d->outChannels_}}) {
    std::vector<UInt32> ids;
    if (!plugIn.readU32s(object, {kAudioDevicePropertyStreams, scope, kAudioObjectPropertyElementMain}, &ids) ||
        ids.empty())
      continue;
    AudioStreamBasicDescription f{};
    if (!plugIn.readFormat(ids[0], global(kAudioStreamPropertyVirtualFormat), &f)) continue;
    // The server's rings carry 32-bit float frames only.
    if ((f.mFormatFlags & kAudioFormatFlagIsFloat) == 0 || f.mBitsPerChannel != 32) continue;
    *stream = ids[0];
    *channels = f.mChannelsPerFrame;
  }
  if (d->inStream_ == 0 && d->outStream_ == 0) return nullptr;
  return d;
}

// Asks the driver at each call, so a renamed device shows its new name. A failed read gives an
// empty string.
std::string PlugInDevice::name() const {
  std::string s;
  plugIn_.readString(object_, global(kAudioObjectPropertyName), &s);
  return s;
}

std::string PlugInDevice::manufacturer() const {
  std::string s;
  plugIn_.readString(object_, global(kAudioObjectPropertyManufacturer), &s);
  return s;
}

UInt32 PlugInDevice::transport() const {
  std::vector<UInt32> v;
  // An empty reply is treated like a failed one, since v[0] must exist below.
  if (!plugIn_.readU32s(object_, global(kAudioDevicePropertyTransportType), &v) || v.empty())
    return kAudioDeviceTransportTypeVirtual;
  return v[0];
}

double PlugInDevice::rate() const { return rate_; }

bool PlugInDevice::canBeDefault(bool input) const {
  std::vector<UInt32> v;
  const AudioObjectPropertyAddress a{kAudioDevicePropertyDeviceCanBeDefaultDevice,
                                     input ? kAudioObjectPropertyScopeInput : kAudioObjectPropertyScopeOutput,
                                     kAudioObjectPropertyElementMain};
  // The channel count is tested first, so a direction without a usable stream is refused without
  // asking the driver. A failed or empty reply counts as no.
  return (input ? inChannels_ : outChannels_) > 0 && plugIn_.readU32s(object_, a, &v) && !v.empty() && v[0] != 0;
}

// An empty vector stands for both a failed query and a driver that declares no custom properties;
// callers treat the two alike.
std::vector<AudioServerPlugInCustomPropertyInfo> PlugInDevice::customProperties() const {
  const auto a = global(kAudioObjectPropertyCustomPropertyInfoList);
  UInt32 size = 0;
  if (plugIn_.ops().GetPropertyDataSize(plugIn_.driver(), object_, 0, &a, 0, nullptr, &size) != 0)
    return {};
  std::vector<AudioServerPlugInCustomPropertyInfo> v(size / sizeof(AudioServerPlugInCustomPropertyInfo));
  UInt32 got = 0;
  if (v.empty() || plugIn_.ops().GetPropertyData(plugIn_.driver(), object_, 0, &a, 0, nullptr, size,
                                                 &got, v.data()) != 0)
    return {};
  // Trims to what the driver really wrote, which may be less than the size it announced.
  v.resize(got / sizeof(AudioServerPlugInCustomPropertyInfo));
  return v;
}

// Serves selectors the driver declares in its custom property list and refuses others before the
// driver is asked for a value. The match is on the selector; scope and element go to the driver
// unchanged, along with the caller's pid.
OSStatus PlugInDevice::getCustom(pid_t pid, const AudioObjectPropertyAddress& a, wire::Value* out) {
  bool listed = false;
  for (const auto& c : customProperties()) listed = listed || c.mSelector == a.mSelector;
  if (!listed) return kAudioHardwareUnknownPropertyError;
  CFPropertyListRef value = nullptr;
  UInt32 got = 0;
  const OSStatus st = plugIn_.ops().GetPropertyData(plugIn_.driver(), object_, pid, &a, 0, nullptr,
                                                    sizeof value, &got, &value);
  if (st != 0) return st;
  out->kind = wire::Kind::PropertyList;
  out->plist = cfToJson(value);
  // The value belongs to this caller and is released after conversion. The null test is needed
  // because CFRelease does not accept null.
  if (value != nullptr) CFRelease(value);
  return kAudioHardwareNoError;
}

bool PlugInDevice::customSettable(const AudioObjectPropertyAddress& a) const {
  bool listed = false;
  for (const auto& c : customProperties()) listed = listed || c.mSelector == a.mSelector;
  Boolean settable = 0;
  // An undeclared selector is reported as not settable, and so is one whose query fails.
  return listed && plugIn_.ops().IsPropertySettable(plugIn_.driver(), object_, 0, &a, &settable) == 0 &&
         settable != 0;
}

OSStatus PlugInDevice::setCustom(pid_t pid, const AudioObjectPropertyAddress& a, const wire::Value& v) {
  bool listed = false;
  for (const auto& c : customProperties()) listed = listed || c.mSelector == a.mSelector;
  if (!listed) return kAudioHardwareUnknownPropertyError;
  if (v.kind != wire::Kind::PropertyList) return kAudioHardwareBadPropertySizeError;
  // The holder keeps the converted value alive until SetPropertyData has returned. The data passed
  // is the reference itself, so its size is that of a pointer and its address is &raw.
  CFHolder value(cfFromJson(v.plist));
  CFPropertyListRef raw = value.get();
  return plugIn_.ops().SetPropertyData(plugIn_.driver(), object_, pid, &a, 0, nullptr, sizeof raw, &raw);
}

OSStatus PlugInDevice::addClient(UInt32 clientID, pid_t pid) {
  const AudioServerPlugInClientInfo info{clientID, pid, 1, nullptr};
  return plugIn_.ops().AddDeviceClient(plugIn_.driver(), object_, &info);
}

void PlugInDevice::removeClient(UInt32 clientID, pid_t pid) {
  // Built from the same values as in addClient, so the driver can match the removal to the client
  // it was told about.
  const AudioServerPlugInClientInfo info{clientID, pid, 1, nullptr};
  plugIn_.ops().RemoveDeviceClient(plugIn_.driver(), object_, &info);
}

OSStatus PlugInDevice::startIO(UInt32 clientID) {
  return plugIn_.ops().StartIO(plugIn_.driver(), object_, clientID);
}

void PlugInDevice::stopIO(UInt32 clientID) { plugIn_.ops().StopIO(plugIn_.driver(), object_, clientID); }

// ---- Real-time ----

AudioServerPlugInIOCycleInfo PlugInDevice::cycleInfo(const IoCycle& cycle) const {
  // Value initialization leaves the fields not set below at zero. Input, output and current time
  // share one stamp, so the driver sees no offset between them.
  AudioServerPlugInIOCycleInfo info{};
  info.mIOCycleCounter = cycle.counter;
  info.mNominalIOBufferFrameSize = cycle.frames;
  const AudioTimeStamp ts{double(cycle.sampleTime), cycle.hostTime, 1.0, 0,
                          kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid, 0};
  info.mInputTime = ts;
  info.mOutputTime = ts;
  info.mCurrentTime = ts;
  // This counts host time in nanoseconds: at 48000 frames per second one frame lasts about 20833.3
  // ticks.
  info.mDeviceHostTicksPerFrame = 1e9 / rate_;
  return info;
}

// Called from the IO thread once per client and cycle, for devices with input channels. dst must
// hold cycle.frames times inChannels_ floats.
void PlugInDevice::readInput(UInt32 clientID, const IoCycle& cycle, float* dst) {
  const AudioServerPlugInIOCycleInfo info = cycleInfo(cycle);
  auto& ops = plugIn_.ops();
  AudioServerPlugInDriverRef drv = plugIn_.driver();
  ops.BeginIOOperation(drv, object_, clientID, kAudioServerPlugInIOOperationReadInput, cycle.frames, &info);
  // dst is reused from client to client, so a failed read is overwritten with silence; otherwise
  // this client would get the samples of the one before it.
  if (ops.DoIOOperation(drv, object_, inStream_, clientID, kAudioServerPlugInIOOperationReadInput,
                        cycle.frames, &info, dst, nullptr) != 0)
    std::memset(dst, 0, size_t(cycle.frames) * inChannels_ * sizeof(float));
  ops.EndIOOperation(drv, object_, clientID, kAudioServerPlugInIOOperationReadInput, cycle.frames, &info);
  // ProcessInput works in place on the samples just read, and its result is not checked.
  ops.DoIOOperation(drv, object_, inStream_, clientID, kAudioServerPlugInIOOperationProcessInput,
                    cycle.frames, &info, dst, nullptr);
}

void PlugInDevice::writeMix(const IoCycle& cycle, const float* mix) {
  if (outStream_ == 0) return;
  const AudioServerPlugInIOCycleInfo info = cycleInfo(cycle);
  // The mix belongs to no single client, hence client id 0. The const_cast is there because
  // DoIOOperation takes one writable buffer type for input and output alike.
  plugIn_.ops().DoIOOperation(plugIn_.driver(), object_, outStream_, 0,
                              kAudioServerPlugInIOOperationWriteMix, cycle.frames, &info,
                              const_cast<float*>(mix), nullptr);
}

}  // namespace nv::audio::server
