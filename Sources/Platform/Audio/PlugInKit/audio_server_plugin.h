// The interface between the audio server and a plug-in bundle's driver. The bundle's factory
// function, found by the name that its Info.plist gives for the AudioServerPlugIn type, returns an
// AudioServerPlugInDriverRef: a pointer to a pointer to the table of driver operations below. The
// server then talks to the driver's objects only through these operations and their property
// addresses; the driver reports changes back through the host interface.
//
// Threads: the server calls the property, client and start/stop operations on its control thread
// and the IO operations on the device's IO thread; DoIOOperation must be real-time safe.
// PropertiesChanged may be called from any non-real-time thread of the driver.
#pragma once

#include <sys/types.h>

#include "Platform/Audio/Base/audio_types.h"
#include "Platform/Audio/Base/cf_types.h"

// 443ABAB8-E7B3-491A-B985-BEB9187030DB
#define kAudioServerPlugInTypeUUID                                                             \
  CFUUIDGetConstantUUIDWithBytes(nullptr, 0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A, 0xB9, \
                                 0x85, 0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB)
inline constexpr const char* kAudioServerPlugInTypeUUIDString = "443ABAB8-E7B3-491A-B985-BEB9187030DB";

struct AudioServerPlugInHostInterface;
using AudioServerPlugInHostRef = const AudioServerPlugInHostInterface*;
struct AudioServerPlugInDriverInterface;
using AudioServerPlugInDriverRef = AudioServerPlugInDriverInterface**;

// The factory function's type: (allocator, requested type) -> driver reference or null.
using AudioServerPlugInFactoryFunction = void* (*)(CFAllocatorRef allocator, CFUUIDRef typeUUID);

struct AudioServerPlugInClientInfo {
  UInt32 mClientID;
  pid_t mProcessID;
  Boolean mIsNativeEndian;
  CFStringRef mBundleID;  // may be null
};

struct AudioServerPlugInIOCycleInfo {
  UInt64 mIOCycleCounter;
  UInt32 mNominalIOBufferFrameSize;
  AudioTimeStamp mInputTime;
  AudioTimeStamp mOutputTime;
  AudioTimeStamp mCurrentTime;
  Float64 mDeviceHostTicksPerFrame;
};

enum : UInt32 {
  kAudioServerPlugInIOOperationThread = nvFourCC("thrd"),
  kAudioServerPlugInIOOperationCycle = nvFourCC("cycl"),
  kAudioServerPlugInIOOperationReadInput = nvFourCC("read"),
  kAudioServerPlugInIOOperationConvertInput = nvFourCC("cinp"),
  kAudioServerPlugInIOOperationProcessInput = nvFourCC("pinp"),
  kAudioServerPlugInIOOperationProcessOutput = nvFourCC("pout"),
  kAudioServerPlugInIOOperationMixOutput = nvFourCC("mixo"),
  kAudioServerPlugInIOOperationProcessMix = nvFourCC("pmix"),
  kAudioServerPlugInIOOperationConvertMix = nvFourCC("cmix"),
  kAudioServerPlugInIOOperationWriteMix = nvFourCC("wmix"),
};

struct AudioServerPlugInHostInterface {
  OSStatus (*PropertiesChanged)(AudioServerPlugInHostRef host, AudioObjectID objectID,
                                UInt32 numberAddresses, const AudioObjectPropertyAddress* addresses);
};

struct AudioServerPlugInDriverInterface {
  void* _reserved;
  OSStatus (*Initialize)(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host);
  OSStatus (*AddDeviceClient)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                              const AudioServerPlugInClientInfo* client);
  OSStatus (*RemoveDeviceClient)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                 const AudioServerPlugInClientInfo* client);
  Boolean (*HasProperty)(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t clientPID,
                         const AudioObjectPropertyAddress* address);
  OSStatus (*IsPropertySettable)(AudioServerPlugInDriverRef driver, AudioObjectID object,
                                 pid_t clientPID, const AudioObjectPropertyAddress* address,
                                 Boolean* outIsSettable);
  OSStatus (*GetPropertyDataSize)(AudioServerPlugInDriverRef driver, AudioObjectID object,
                                  pid_t clientPID, const AudioObjectPropertyAddress* address,
                                  UInt32 qualifierDataSize, const void* qualifierData,
                                  UInt32* outDataSize);
  OSStatus (*GetPropertyData)(AudioServerPlugInDriverRef driver, AudioObjectID object,
                              pid_t clientPID, const AudioObjectPropertyAddress* address,
                              UInt32 qualifierDataSize, const void* qualifierData,
                              UInt32 inDataSize, UInt32* outDataSize, void* outData);
  OSStatus (*SetPropertyData)(AudioServerPlugInDriverRef driver, AudioObjectID object,
                              pid_t clientPID, const AudioObjectPropertyAddress* address,
                              UInt32 qualifierDataSize, const void* qualifierData,
                              UInt32 inDataSize, const void* inData);
  OSStatus (*StartIO)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 clientID);
  OSStatus (*StopIO)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 clientID);
  OSStatus (*WillDoIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                UInt32 clientID, UInt32 operationID, Boolean* outWillDo,
                                Boolean* outWillDoInPlace);
  OSStatus (*BeginIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                               UInt32 clientID, UInt32 operationID, UInt32 ioBufferFrameSize,
                               const AudioServerPlugInIOCycleInfo* cycleInfo);
  OSStatus (*DoIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                            AudioObjectID stream, UInt32 clientID, UInt32 operationID,
                            UInt32 ioBufferFrameSize, const AudioServerPlugInIOCycleInfo* cycleInfo,
                            void* ioMainBuffer, void* ioSecondaryBuffer);
  OSStatus (*EndIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                             UInt32 clientID, UInt32 operationID, UInt32 ioBufferFrameSize,
                             const AudioServerPlugInIOCycleInfo* cycleInfo);
};
