/*
 * Keeps one audio device's streams, clients and IO state, and passes the host's work on to two
 * replaceable handlers. Control calls change the tables under controlMutex_, then drop the lock
 * before calling a control handler or sending a notification. The IO path takes no lock: it reads
 * the stream count, client ids and handler pointers as atomics, each published with a release
 * store after the data it stands for. A stream or client therefore has to be in its table before
 * DoIOOperation can find it. Property reads are answered from the parameters and these tables, and
 * other selectors go to Object.
 */
#include "Platform/Audio/PlugInKit/Device.h"

#include <algorithm>
#include <cstring>

namespace aspl {

Device::Device(std::shared_ptr<const Context> context, const DeviceParameters& params)
    : Object(std::move(context), kAudioDeviceClassID), params_(params) {
  // Default handlers go in before any request can arrive. As both setters ignore null, the two
  // handler pointers stay non-null from here on, and the code that loads them does not test them.
  SetControlHandler(std::make_shared<ControlRequestHandler>());
  SetIOHandler(std::make_shared<IORequestHandler>());
}

Device::~Device() = default;

// Builds the stream and its controls first and enters it into the table last, so the IO thread
// cannot find a stream whose controls are still being attached. Returns null, with no
// notification, when kMaxStreams (16) are already present.
std::shared_ptr<Stream> Device::AddStream(const StreamParameters& params, bool withControls) {
  auto stream = std::make_shared<Stream>(GetContext(), params);
  if (withControls) {
    const AudioObjectPropertyScope scope = params.Direction == Direction::Input
                                               ? kAudioObjectPropertyScopeInput
                                               : kAudioObjectPropertyScopeOutput;
    stream->AttachVolumeControl(std::make_shared<VolumeControl>(GetContext(), scope));
    stream->AttachMuteControl(std::make_shared<MuteControl>(GetContext(), scope));
  }
  {
    std::lock_guard<std::mutex> lock(controlMutex_);
    // Relaxed is enough here because the count changes only under the mutex held at this point.
    const size_t n = streamCount_.load(std::memory_order_relaxed);
    if (n == kMaxStreams) return nullptr;
    streams_[n] = stream;
    // The slot is filled before the count grows. This release store pairs with the acquire loads
    // in FindStream and StreamIDs, so a reader that sees n + 1 also sees the stream in slot n.
    streamCount_.store(n + 1, std::memory_order_release);
  }
  // Sent after the lock is released: a listener that read the running state back on this thread
  // would enter IsIORunning, which takes the same non-recursive mutex.
  NotifyPropertyChanged(kAudioDevicePropertyStreams);
  NotifyPropertyChanged(kAudioObjectPropertyOwnedObjects);
  return stream;
}

std::shared_ptr<Stream> Device::AddStreamWithControlsAsync(const StreamParameters& params) {
  return AddStream(params, true);
}

std::shared_ptr<Stream> Device::AddStreamAsync(const StreamParameters& params) {
  return AddStream(params, false);
}

void Device::SetControlHandler(std::shared_ptr<ControlRequestHandler> handler) {
  if (!handler) return;
  std::lock_guard<std::mutex> lock(controlMutex_);
  // The raw pointer must be taken before the move below empties `handler`. The list holds the
  // owning reference, and entries are only added to it, so a pointer loaded earlier by another
  // thread still refers to a live object.
  controlHandler_.store(handler.get(), std::memory_order_release);
  controlHandlers_.push_back(std::move(handler));
}

// Same scheme as SetControlHandler. DoIOOperation loads the pointer once per call, so one
// operation runs wholly on the old or wholly on the new handler.
void Device::SetIOHandler(std::shared_ptr<IORequestHandler> handler) {
  if (!handler) return;
  std::lock_guard<std::mutex> lock(controlMutex_);
  ioHandler_.store(handler.get(), std::memory_order_release);
  ioHandlers_.push_back(std::move(handler));
}

// Takes controlMutex_, so it must not be called with that mutex held; GetValue reaches it for the
// running property.
bool Device::IsIORunning() const {
  std::lock_guard<std::mutex> lock(controlMutex_);
  return !startedClients_.empty();
}

OSStatus Device::AddClient(const ClientInfo& info) {
  // A slot is reserved before the handler hears of the client: a client the device has no room
  // for is refused without the handler ever counting it (it would never hear of its removal).
  ClientSlot* reserved = nullptr;
  {
    std::lock_guard<std::mutex> lock(controlMutex_);
    for (auto& slot : clients_) {
      // A slot is free only when it has no id and no add in progress. The flag is needed because
      // the id stays 0 while the handler runs unlocked, and a second add could otherwise pick the
      // same slot.
      if (slot.id.load(std::memory_order_relaxed) == 0 && !slot.reserved) {
        slot.reserved = true;
        reserved = &slot;
        break;
      }
    }
  }
  if (reserved == nullptr) return kAudioHardwareIllegalOperationError;
  // Called without the lock, so the handler may use device methods that take it.
  std::shared_ptr<Client> client =
      controlHandler_.load(std::memory_order_acquire)->OnAddClient(info);
  std::lock_guard<std::mutex> lock(controlMutex_);
  // The reservation ends whether or not the handler accepted. After a refusal (null client) the id
  // is still 0, so the slot can be used again.
  reserved->reserved = false;
  if (!client) return kAudioHardwareIllegalOperationError;
  reserved->client = std::move(client);
  // Published after the client pointer is stored; the acquire load in FindClient then sees the
  // pointer together with the id.
  reserved->id.store(info.ClientID, std::memory_order_release);
  return kAudioHardwareNoError;
}

// Id 0 marks an empty slot, so a request for client 0 is never matched. An unknown id gives an
// error and the handler hears nothing. The client is moved out under the lock and handed to
// OnRemoveClient after it, which keeps the object alive through that call.
OSStatus Device::RemoveClient(UInt32 clientID) {
  std::shared_ptr<Client> removed;
  {
    std::lock_guard<std::mutex> lock(controlMutex_);
    for (auto& slot : clients_) {
      if (clientID != 0 && slot.id.load(std::memory_order_relaxed) == clientID) {
        slot.id.store(0, std::memory_order_release);
        removed = std::move(slot.client);
        slot.client.reset();
        break;
      }
    }
  }
  if (!removed) return kAudioHardwareBadObjectError;
  controlHandler_.load(std::memory_order_acquire)->OnRemoveClient(removed);
  return kAudioHardwareNoError;
}

// Clients are counted by id, not by call. With clients 7 and 9: start 7 gives {7} and runs
// OnStartIO, start 9 gives {7, 9} and does not, stop 7 leaves {9}, and stop 9 empties the list and
// runs OnStopIO. A second start of 7 adds nothing, so a single stop still ends it.
OSStatus Device::StartIO(UInt32 clientID) {
  std::unique_lock<std::mutex> lock(controlMutex_);
  if (std::find(startedClients_.begin(), startedClients_.end(), clientID) != startedClients_.end())
    return kAudioHardwareNoError;
  const bool first = startedClients_.empty();
  // Entered before the handler runs, so IsIORunning already reports true inside OnStartIO.
  startedClients_.push_back(clientID);
  if (!first) return kAudioHardwareNoError;
  ControlRequestHandler* handler = controlHandler_.load(std::memory_order_acquire);
  lock.unlock();
  const OSStatus status = handler->OnStartIO();
  if (status != kAudioHardwareNoError) {
    lock.lock();
    // The list may have changed while the lock was released, so the entry is removed by value and
    // not by position. A refused start sends no running notification.
    startedClients_.erase(std::remove(startedClients_.begin(), startedClients_.end(), clientID),
                          startedClients_.end());
    return status;
  }
  NotifyPropertyChanged(kAudioDevicePropertyDeviceIsRunning);
  return kAudioHardwareNoError;
}

// Unlike a repeated start, stopping a client that is not started is an error. The entry is erased
// before the lock is dropped, so OnStopIO runs with this client already gone from the list.
OSStatus Device::StopIO(UInt32 clientID) {
  std::unique_lock<std::mutex> lock(controlMutex_);
  auto it = std::find(startedClients_.begin(), startedClients_.end(), clientID);
  if (it == startedClients_.end()) return kAudioHardwareIllegalOperationError;
  startedClients_.erase(it);
  if (!startedClients_.empty()) return kAudioHardwareNoError;
  ControlRequestHandler* handler = controlHandler_.load(std::memory_order_acquire);
  lock.unlock();
  handler->OnStopIO();
  NotifyPropertyChanged(kAudioDevicePropertyDeviceIsRunning);
  return kAudioHardwareNoError;
}

// Returns the address of the table slot, not a copy, which spares the IO thread the reference
// count updates. Slots are filled once and not reassigned, so the address holds for the device's
// life.
const std::shared_ptr<Stream>* Device::FindStream(AudioObjectID id) const {
  const size_t n = streamCount_.load(std::memory_order_acquire);
  for (size_t k = 0; k < n; ++k) {
    if (streams_[k]->GetID() == id) return &streams_[k];
  }
  return nullptr;
}

const std::shared_ptr<Client>* Device::FindClient(UInt32 id) const {
  for (const auto& slot : clients_) {
    if (slot.id.load(std::memory_order_acquire) == id) return &slot.client;
  }
  return nullptr;
}

// Reports the four operations that DoIOOperation routes to the handler. Others are declined
// through outWillDo, not through the status, and either output pointer may be null.
OSStatus Device::WillDoIOOperation(UInt32 operationID, Boolean* outWillDo, Boolean* outInPlace) const {
  bool will = false;
  switch (operationID) {
    case kAudioServerPlugInIOOperationReadInput:
    case kAudioServerPlugInIOOperationProcessInput:
    case kAudioServerPlugInIOOperationProcessOutput:
    case kAudioServerPlugInIOOperationWriteMix:
      will = true;
      break;
    default:
      break;
  }
  if (outWillDo != nullptr) *outWillDo = will;
  if (outInPlace != nullptr) *outInPlace = 1;
  return kAudioHardwareNoError;
}

// Runs one step of an IO cycle in place on mainBuffer. The stream is checked first, then the
// client for per-client steps. Handler callbacks return nothing, so an error here can only mean an
// unknown stream or client.
OSStatus Device::DoIOOperation(AudioObjectID streamID, UInt32 clientID, UInt32 operationID,
                               UInt32 frames, const AudioServerPlugInIOCycleInfo& cycle,
                               void* mainBuffer) {
  const std::shared_ptr<Stream>* stream = FindStream(streamID);
  if (stream == nullptr) return kAudioHardwareBadStreamError;
  IORequestHandler* handler = ioHandler_.load(std::memory_order_acquire);
  const UInt32 channels = (*stream)->GetPhysicalFormat().mChannelsPerFrame;
  // Process callbacks get frames and channels, read and write callbacks get bytes: 512 frames of 2
  // channels are 512 * 2 * 4 = 4096 bytes.
  const UInt32 bytes = frames * channels * UInt32(sizeof(Float32));
  const Float64 zero = cycle.mCurrentTime.mSampleTime;
  auto* samples = static_cast<Float32*>(mainBuffer);
  // The mix belongs to no single client, so it is handled before the client lookup and clientID is
  // ignored. Processing comes first because the write callback must receive the samples it
  // changed.
  if (operationID == kAudioServerPlugInIOOperationWriteMix) {
    handler->OnProcessMixedOutput(*stream, zero, cycle.mOutputTime.mSampleTime, samples, frames, channels);
    handler->OnWriteMixedOutput(*stream, zero, cycle.mOutputTime.mSampleTime, mainBuffer, bytes);
    return kAudioHardwareNoError;
  }
  const std::shared_ptr<Client>* client = FindClient(clientID);
  if (client == nullptr) return kAudioHardwareBadObjectError;
  switch (operationID) {
    case kAudioServerPlugInIOOperationReadInput:
      handler->OnReadClientInput(*client, *stream, zero, cycle.mInputTime.mSampleTime, mainBuffer, bytes);
      return kAudioHardwareNoError;
    case kAudioServerPlugInIOOperationProcessInput:
      handler->OnProcessClientInput(*client, *stream, zero, cycle.mInputTime.mSampleTime, samples,
                                    frames, channels);
      return kAudioHardwareNoError;
    // Output steps are stamped with the cycle's output time, input steps with its input time. As
    // with the mix, the write callback sees the processed samples.
    case kAudioServerPlugInIOOperationProcessOutput:
      handler->OnProcessClientOutput(*client, *stream, zero, cycle.mOutputTime.mSampleTime, samples,
                                     frames, channels);
      handler->OnWriteClientOutput(*client, *stream, zero, cycle.mOutputTime.mSampleTime, mainBuffer, bytes);
      return kAudioHardwareNoError;
    default:
      return kAudioHardwareNoError;
  }
}

std::vector<AudioObjectID> Device::StreamIDs(AudioObjectPropertyScope scope) const {
  std::vector<AudioObjectID> ids;
  const size_t n = streamCount_.load(std::memory_order_acquire);
  for (size_t k = 0; k < n; ++k) {
    const bool input = streams_[k]->GetDirection() == Direction::Input;
    // Global and wildcard scopes list both directions; a scope that is none of these four gives an
    // empty list.
    if (scope == kAudioObjectPropertyScopeGlobal || scope == kAudioObjectPropertyScopeWildcard ||
        (scope == kAudioObjectPropertyScopeInput && input) ||
        (scope == kAudioObjectPropertyScopeOutput && !input))
      ids.push_back(streams_[k]->GetID());
  }
  return ids;
}

std::vector<AudioObjectID> Device::OwnedObjects() const {
  return StreamIDs(kAudioObjectPropertyScopeGlobal);
}

bool Device::GetValue(const AudioObjectPropertyAddress& a, UInt32 qs, const void* q,
                      PropertyValue* out) const {
  switch (a.mSelector) {
    case kAudioObjectPropertyName: *out = PropertyValue::String(GetName()); return true;
    case kAudioObjectPropertyManufacturer: *out = PropertyValue::String(GetManufacturer()); return true;
    case kAudioDevicePropertyDeviceUID: *out = PropertyValue::String(GetDeviceUID()); return true;
    case kAudioDevicePropertyModelUID: *out = PropertyValue::String(GetModelUID()); return true;
    case kAudioDevicePropertyTransportType:
      *out = PropertyValue::U32(kAudioDeviceTransportTypeVirtual);
      return true;
    case kAudioDevicePropertyDeviceIsAlive: *out = PropertyValue::U32(1); return true;
    case kAudioDevicePropertyDeviceIsRunning: *out = PropertyValue::U32(IsIORunning() ? 1 : 0); return true;
    case kAudioDevicePropertyNominalSampleRate: *out = PropertyValue::F64(GetNominalSampleRate()); return true;
    case kAudioDevicePropertyDeviceCanBeDefaultDevice:
      *out = PropertyValue::U32(params_.CanBeDefault ? 1 : 0);
      return true;
    case kAudioDevicePropertyDeviceCanBeDefaultSystemDevice:
      *out = PropertyValue::U32(params_.CanBeDefaultForSystemSounds ? 1 : 0);
      return true;
    case kAudioDevicePropertyLatency: *out = PropertyValue::U32(params_.Latency); return true;
    case kAudioDevicePropertySafetyOffset: *out = PropertyValue::U32(params_.SafetyOffset); return true;
    // The period is in frames: with SampleRate 48000 and a ZeroTimeStampPeriod of 0 it becomes
    // 48000, one second. It uses the parameter, not the overridable GetNominalSampleRate.
    case kAudioDevicePropertyZeroTimeStampPeriod:
      *out = PropertyValue::U32(params_.ZeroTimeStampPeriod != 0 ? params_.ZeroTimeStampPeriod
                                                                 : params_.SampleRate);
      return true;
    case kAudioDevicePropertyIsHidden: *out = PropertyValue::U32(0); return true;
    case kAudioDevicePropertyStreams: *out = PropertyValue::U32List(StreamIDs(a.mScope)); return true;
    default:
      return Object::GetValue(a, qs, q, out);
  }
}

// The rate is reported as settable although SetValue accepts only the current one.
bool Device::IsSettable(const AudioObjectPropertyAddress& a) const {
  return a.mSelector == kAudioDevicePropertyNominalSampleRate;
}

OSStatus Device::SetValue(const AudioObjectPropertyAddress& a, UInt32 inSize, const void* inData) {
  if (a.mSelector != kAudioDevicePropertyNominalSampleRate) return Object::SetValue(a, inSize, inData);
  if (inSize < sizeof(Float64) || inData == nullptr) return kAudioHardwareBadPropertySizeError;
  Float64 rate;
  // Copied because inData need not be aligned for a Float64. Extra bytes beyond the first 8 are
  // ignored. On a 48000 Hz device, 48000.0 succeeds and 44100.0 is refused as unsupported.
  std::memcpy(&rate, inData, sizeof rate);
  // The rate is fixed by the parameters; asking for it again is not an error.
  return rate == GetNominalSampleRate() ? kAudioHardwareNoError : kAudioDeviceUnsupportedFormatError;
}

}  // namespace aspl
