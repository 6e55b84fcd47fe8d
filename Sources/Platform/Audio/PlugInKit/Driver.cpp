/*
 * Gives the host a table of plain functions through which it drives the kit's C++ objects. Each
 * call carries the driver reference: FromReference turns it into the Driver, whose context finds
 * the object by id, and the request is forwarded to that object or Device. The functions check the
 * lookup and the pointers they read themselves, turn failures into status codes, and keep no state
 * of their own. Initialize hands the host interface to the context.
 */
#include "Platform/Audio/PlugInKit/Driver.h"

namespace aspl {
namespace {

// Marks a Reference as belonging to a live Driver; the constructor sets it, the destructor clears
// it and FromReference compares it.
constexpr uint32_t kReferenceMagic = 0x4E564452;  // "NVDR"

// Null covers both a rejected reference and an id with no object, so callers report the same error
// for either.
Object* find(AudioServerPlugInDriverRef ref, AudioObjectID id) {
  Driver* d = Driver::FromReference(ref);
  return d == nullptr ? nullptr : d->GetContext()->Find(id);
}

// The class id is what makes the static_cast valid: Device's constructor passes
// kAudioDeviceClassID to Object. An object of another type must not be created with that id.
Device* findDevice(AudioServerPlugInDriverRef ref, AudioObjectID id) {
  Object* o = find(ref, id);
  return o != nullptr && o->GetClass() == kAudioDeviceClassID ? static_cast<Device*>(o) : nullptr;
}

// Reads through `c` without a test, so callers check for null first.
ClientInfo toInfo(const AudioServerPlugInClientInfo* c) {
  ClientInfo info;
  info.ClientID = c->mClientID;
  info.ProcessID = c->mProcessID;
  info.IsNativeEndian = c->mIsNativeEndian != 0;
  info.BundleID = nv::audio::cfStringText(c->mBundleID);
  return info;
}

OSStatus Initialize(AudioServerPlugInDriverRef ref, AudioServerPlugInHostRef host) {
  Driver* d = Driver::FromReference(ref);
  if (d == nullptr) return kAudioHardwareBadObjectError;
  d->GetContext()->SetHost(host);
  return kAudioHardwareNoError;
}

// The device is looked up before the client info is tested, so a bad device id is the error
// reported when both are wrong.
OSStatus AddDeviceClient(AudioServerPlugInDriverRef ref, AudioObjectID device,
                         const AudioServerPlugInClientInfo* client) {
  Device* d = findDevice(ref, device);
  if (d == nullptr) return kAudioHardwareBadDeviceError;
  if (client == nullptr) return kAudioHardwareIllegalOperationError;
  return d->AddClient(toInfo(client));
}

OSStatus RemoveDeviceClient(AudioServerPlugInDriverRef ref, AudioObjectID device,
                            const AudioServerPlugInClientInfo* client) {
  Device* d = findDevice(ref, device);
  if (d == nullptr) return kAudioHardwareBadDeviceError;
  if (client == nullptr) return kAudioHardwareIllegalOperationError;
  // Only the id is needed; Device finds its own Client object by it.
  return d->RemoveClient(client->mClientID);
}

Boolean HasProperty(AudioServerPlugInDriverRef ref, AudioObjectID object, pid_t pid,
                    const AudioObjectPropertyAddress* address) {
  Object* o = find(ref, object);
  // The result has no room for an error, so a bad reference, an unknown object and a null address
  // all read as "no such property". The tests must stay in this order, since the last one
  // dereferences both pointers.
  return o != nullptr && address != nullptr && o->HasProperty(pid, *address);
}

OSStatus IsPropertySettable(AudioServerPlugInDriverRef ref, AudioObjectID object, pid_t pid,
                            const AudioObjectPropertyAddress* address, Boolean* out) {
  Object* o = find(ref, object);
  if (o == nullptr) return kAudioHardwareBadObjectError;
  if (address == nullptr) return kAudioHardwareIllegalOperationError;
  return o->IsPropertySettable(pid, *address, out);
}

// The property calls share one pattern: an unknown object gives a bad object error, then a null
// address gives an illegal operation error, and the rest is left to the object, which also
// receives the process id of the caller.
OSStatus GetPropertyDataSize(AudioServerPlugInDriverRef ref, AudioObjectID object, pid_t pid,
                             const AudioObjectPropertyAddress* address, UInt32 qs, const void* q,
                             UInt32* outSize) {
  Object* o = find(ref, object);
  if (o == nullptr) return kAudioHardwareBadObjectError;
  if (address == nullptr) return kAudioHardwareIllegalOperationError;
  return o->GetPropertyDataSize(pid, *address, qs, q, outSize);
}

OSStatus GetPropertyData(AudioServerPlugInDriverRef ref, AudioObjectID object, pid_t pid,
                         const AudioObjectPropertyAddress* address, UInt32 qs, const void* q,
                         UInt32 inSize, UInt32* outSize, void* outData) {
  Object* o = find(ref, object);
  if (o == nullptr) return kAudioHardwareBadObjectError;
  if (address == nullptr) return kAudioHardwareIllegalOperationError;
  return o->GetPropertyData(pid, *address, qs, q, inSize, outSize, outData);
}

OSStatus SetPropertyData(AudioServerPlugInDriverRef ref, AudioObjectID object, pid_t pid,
                         const AudioObjectPropertyAddress* address, UInt32 qs, const void* q,
                         UInt32 inSize, const void* inData) {
  Object* o = find(ref, object);
  if (o == nullptr) return kAudioHardwareBadObjectError;
  if (address == nullptr) return kAudioHardwareIllegalOperationError;
  return o->SetPropertyData(pid, *address, qs, q, inSize, inData);
}

// An id that belongs to another kind of object, such as a stream, is refused as a bad device too.
// Counting the clients is left to Device::StartIO.
OSStatus StartIO(AudioServerPlugInDriverRef ref, AudioObjectID device, UInt32 clientID) {
  Device* d = findDevice(ref, device);
  return d == nullptr ? kAudioHardwareBadDeviceError : d->StartIO(clientID);
}

OSStatus StopIO(AudioServerPlugInDriverRef ref, AudioObjectID device, UInt32 clientID) {
  Device* d = findDevice(ref, device);
  return d == nullptr ? kAudioHardwareBadDeviceError : d->StopIO(clientID);
}

// The unnamed argument is unused because Device's answer depends on the operation alone.
OSStatus WillDoIOOperation(AudioServerPlugInDriverRef ref, AudioObjectID device, UInt32,
                           UInt32 operationID, Boolean* outWillDo, Boolean* outInPlace) {
  Device* d = findDevice(ref, device);
  return d == nullptr ? kAudioHardwareBadDeviceError
                      : d->WillDoIOOperation(operationID, outWillDo, outInPlace);
}

// Device needs no preparation around an operation, so this succeeds without looking at the
// reference or the device.
OSStatus BeginIOOperation(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32, UInt32,
                          const AudioServerPlugInIOCycleInfo*) {
  return kAudioHardwareNoError;
}

// Part of the real-time path. `cycle` and `main` are tested here because Device takes the cycle by
// reference and hands the buffer to the handler as it is. The last, unnamed buffer is unused, in
// line with WillDoIOOperation reporting every operation as in place.
OSStatus DoIOOperation(AudioServerPlugInDriverRef ref, AudioObjectID device, AudioObjectID stream,
                       UInt32 clientID, UInt32 operationID, UInt32 frames,
                       const AudioServerPlugInIOCycleInfo* cycle, void* main, void*) {
  Device* d = findDevice(ref, device);
  if (d == nullptr) return kAudioHardwareBadDeviceError;
  if (cycle == nullptr || main == nullptr) return kAudioHardwareIllegalOperationError;
  return d->DoIOOperation(stream, clientID, operationID, frames, *cycle, main);
}

OSStatus EndIOOperation(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32, UInt32,
                        const AudioServerPlugInIOCycleInfo*) {
  return kAudioHardwareNoError;
}

// Filled by position, so the order must match the interface struct. The compiler does not catch
// every mix-up: AddDeviceClient and RemoveDeviceClient, StartIO and StopIO, and BeginIOOperation
// and EndIOOperation have matching signatures. All drivers share this one table; the `self`
// pointer beside it in each Reference tells them apart.
AudioServerPlugInDriverInterface gTable = {
    nullptr,          Initialize,        AddDeviceClient,   RemoveDeviceClient, HasProperty,
    IsPropertySettable, GetPropertyDataSize, GetPropertyData, SetPropertyData,  StartIO,
    StopIO,           WillDoIOOperation, BeginIOOperation,  DoIOOperation,      EndIOOperation,
};

}  // namespace

Driver::Driver(std::shared_ptr<Context> context, std::shared_ptr<PlugIn> plugIn)
    : context_(std::move(context)), plugIn_(std::move(plugIn)), ref_{&gTable, this, kReferenceMagic} {}

// Runs before the members are released, so a call made through the reference while the plug-in or
// the context is being destroyed is turned away by FromReference.
Driver::~Driver() { ref_.magic = 0; }

Driver* Driver::FromReference(AudioServerPlugInDriverRef ref) {
  if (ref == nullptr) return nullptr;
  // GetReference hands out the address of `table`, the first member, which is also the address of
  // the whole Reference, so the cast gets back to it. The mark is compared before `self` is used.
  // A non-null `ref` must still point to readable memory of that size, as the comparison itself
  // reads it.
  auto* r = reinterpret_cast<Reference*>(ref);
  return r->magic == kReferenceMagic ? r->self : nullptr;
}

}  // namespace aspl
