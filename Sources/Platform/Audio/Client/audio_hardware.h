// The audio HAL client API for processes other than the audio server: object properties of the
// system object and of devices (device list, default input and output, name, UID, transport type,
// alive, running somewhere, nominal rate, stream formats and configurations, custom properties),
// property reads and writes, property listeners, and IOProcs that deliver buffers with sample
// times.
//
// The library connects to the audio server on first use (its control socket under the system
// root) and reconnects by itself when the server restarts: listeners stay registered, IOProcs
// that were started are started again, and the listeners of the system object's device list and
// default devices are told, so that callers re-read what they rely on. While the server cannot be
// reached, calls fail with kAudioHardwareNotRunningError.
//
// Threads: every call may be made from any thread except an IOProc (which must not call back into
// the library). Property calls block until the server answers (at most a few seconds).
// Listeners run on the library's notification thread, or through the queue given with a block.
// Each started IOProc runs on its own real-time thread; the library takes no lock and allocates
// nothing on that thread.
#pragma once

#include <functional>
#include <memory>

#include "Platform/Audio/Base/audio_types.h"
#include "Platform/Audio/Base/cf_types.h"

using AudioObjectPropertyListenerProc = OSStatus (*)(AudioObjectID object, UInt32 numberAddresses,
                                                     const AudioObjectPropertyAddress* addresses,
                                                     void* clientData);
// A listener block; removal matches the same shared object.
using AudioObjectPropertyListenerBlock =
    std::shared_ptr<const std::function<void(UInt32, const AudioObjectPropertyAddress*)>>;
// Where a block runs: the queue receives the work to run (for instance posting it to a dispatch
// queue). An empty queue runs the block on the notification thread.
using AudioListenerQueue = std::function<void(std::function<void()>)>;

struct OpaqueAudioIOProcID;
using AudioDeviceIOProcID = OpaqueAudioIOProcID*;
// Called on the IOProc's real-time thread once per buffer: inInputData holds one interleaved
// buffer of the device's input channels (null for an output-only device) stamped inInputTime;
// outOutputData one zeroed interleaved buffer to fill (null for an input-only device).
using AudioDeviceIOProc = OSStatus (*)(AudioObjectID device, const AudioTimeStamp* inNow,
                                       const AudioBufferList* inInputData,
                                       const AudioTimeStamp* inInputTime,
                                       AudioBufferList* outOutputData,
                                       const AudioTimeStamp* inOutputTime, void* clientData);

Boolean AudioObjectHasProperty(AudioObjectID object, const AudioObjectPropertyAddress* address);
OSStatus AudioObjectIsPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                       Boolean* outIsSettable);
OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                        UInt32 qualifierDataSize, const void* qualifierData,
                                        UInt32* outDataSize);
// CFString and CFPropertyList values are returned as new references the caller releases.
OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    UInt32 qualifierDataSize, const void* qualifierData,
                                    UInt32* ioDataSize, void* outData);
OSStatus AudioObjectSetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    UInt32 qualifierDataSize, const void* qualifierData,
                                    UInt32 inDataSize, const void* inData);

// Wildcards (selector, scope, element) match any. Adding the same (object, address, proc, data)
// twice registers it once. Once Remove has returned, the proc is not called again (unless Remove
// is called from inside the proc itself, which is allowed).
OSStatus AudioObjectAddPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                        AudioObjectPropertyListenerProc listener, void* clientData);
OSStatus AudioObjectRemovePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                           AudioObjectPropertyListenerProc listener, void* clientData);
OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                             AudioListenerQueue queue, AudioObjectPropertyListenerBlock block);
OSStatus AudioObjectRemovePropertyListenerBlock(AudioObjectID object,
                                                const AudioObjectPropertyAddress* address,
                                                AudioListenerQueue queue,
                                                AudioObjectPropertyListenerBlock block);

OSStatus AudioDeviceCreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                                   AudioDeviceIOProcID* outID);
// Stops the IOProc first when it runs.
OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID);
// Starting a started IOProc, or stopping a stopped one, is no error. When AudioDeviceStop returns
// the IOProc is not running and will not be called again. Never from inside the IOProc.
OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID procID);
OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID procID);

namespace nv::audio {

// Asks the server to re-read devices.json (allowed for root and the server's account).
OSStatus requestServerReload();

// Whether the library currently holds a connection to the server. Any thread.
bool clientConnected();

}  // namespace nv::audio
