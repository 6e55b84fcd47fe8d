// The audio HAL's value types and constants, shared by the client library, the server and the
// plug-in kit. Property selectors, scopes and error codes keep the platform's four-character
// values so that code written against them reads and behaves the same.
#pragma once

#include <cstddef>
#include <cstdint>

using OSStatus = int32_t;
using UInt8 = uint8_t;
using UInt32 = uint32_t;
using SInt32 = int32_t;
using UInt64 = uint64_t;
using SInt64 = int64_t;
using Float32 = float;
using Float64 = double;
using Boolean = uint8_t;

using AudioObjectID = UInt32;
using AudioDeviceID = AudioObjectID;
using AudioStreamID = AudioObjectID;
using AudioClassID = UInt32;
using AudioObjectPropertySelector = UInt32;
using AudioObjectPropertyScope = UInt32;
using AudioObjectPropertyElement = UInt32;
using AudioFormatID = UInt32;
using AudioFormatFlags = UInt32;

// 'abcd' as the platform writes it: the first character in the most significant byte.
constexpr UInt32 nvFourCC(const char (&s)[5]) {
  // Going through UInt8 first keeps a character above 0x7F from being sign-extended over the
  // higher bytes where char is signed. The parameter type admits only arrays of five, four
  // characters and the terminator, so a literal of another length does not compile. "stop" gives
  // 0x73746F70.
  return (UInt32(UInt8(s[0])) << 24) | (UInt32(UInt8(s[1])) << 16) | (UInt32(UInt8(s[2])) << 8) |
         UInt32(UInt8(s[3]));
}

// The three fields together name one property of an object; the same selector can have different
// values under the input and output scopes.
struct AudioObjectPropertyAddress {
  AudioObjectPropertySelector mSelector;
  AudioObjectPropertyScope mScope;
  AudioObjectPropertyElement mElement;
};

// The sizes must agree with each other. For linear PCM a packet is one frame, so interleaved
// stereo Float32 has 2 channels of 32 bits and 8 bytes per frame and per packet. With the
// non-interleaved flag the byte counts cover a single channel, which makes them 4.
struct AudioStreamBasicDescription {
  Float64 mSampleRate;
  AudioFormatID mFormatID;
  AudioFormatFlags mFormatFlags;
  UInt32 mBytesPerPacket;
  UInt32 mFramesPerPacket;
  UInt32 mBytesPerFrame;
  UInt32 mChannelsPerFrame;
  UInt32 mBitsPerChannel;
  UInt32 mReserved;
};
// 8 bytes for the sample rate and 4 for each of the eight 32-bit fields, with no padding. A field
// added or widened stops the build here instead of silently changing the layout the users of this
// header share.
static_assert(sizeof(AudioStreamBasicDescription) == 40);

// The size is in bytes, not frames: 512 frames of interleaved stereo Float32 take 4096. The struct
// has no destructor, so the memory behind mData must be managed by whoever supplies it.
struct AudioBuffer {
  UInt32 mNumberChannels;
  UInt32 mDataByteSize;
  void* mData;
};

// A list of variable length: mBuffers is declared with one element, but mNumberBuffers of them lie
// in memory. Allocate a longer list with nvAudioBufferListSize rather than sizeof, and do not copy
// it by assignment, which takes the first buffer only.
struct AudioBufferList {
  UInt32 mNumberBuffers;
  AudioBuffer mBuffers[1];
};
// The pointer inside AudioBuffer needs 8-byte alignment, so 4 bytes of padding follow the count; 8
// plus one buffer of 16 is 24. This holds only where pointers are 64 bits wide.
static_assert(offsetof(AudioBufferList, mBuffers) == 8 && sizeof(AudioBufferList) == 24);

// Bytes of a buffer list holding n buffers.
constexpr UInt32 nvAudioBufferListSize(UInt32 n) {
  // No buffers still gives room for one, so the result never falls below the size of the struct: 0
  // and 1 give 24, 2 gives 40.
  return UInt32(offsetof(AudioBufferList, mBuffers) + (n == 0 ? 1 : n) * sizeof(AudioBuffer));
}

// The sample time, host time and rate scalar count only when their bits are set in mFlags, as a
// value of 0 could also be a real time.
struct AudioTimeStamp {
  Float64 mSampleTime;
  UInt64 mHostTime;  // nv_host_absolute_time() ticks (nanoseconds of CLOCK_MONOTONIC)
  Float64 mRateScalar;
  UInt64 mWordClockTime;
  UInt32 mFlags;
  UInt32 mReserved;
};

enum : UInt32 {
  kAudioTimeStampSampleTimeValid = 1u << 0,
  kAudioTimeStampHostTimeValid = 1u << 1,
  kAudioTimeStampRateScalarValid = 1u << 2,
};

// Status codes.
enum : OSStatus {
  kAudioHardwareNoError = 0,
  // The characters used in these codes are ASCII, so the sign bit stays clear and the errors are
  // positive numbers. Test a status against kAudioHardwareNoError, not for being below zero.
  kAudioHardwareNotRunningError = OSStatus(nvFourCC("stop")),
  kAudioHardwareUnspecifiedError = OSStatus(nvFourCC("what")),
  kAudioHardwareUnknownPropertyError = OSStatus(nvFourCC("who?")),
  kAudioHardwareBadPropertySizeError = OSStatus(nvFourCC("!siz")),
  kAudioHardwareIllegalOperationError = OSStatus(nvFourCC("nope")),
  kAudioHardwareBadObjectError = OSStatus(nvFourCC("!obj")),
  kAudioHardwareBadDeviceError = OSStatus(nvFourCC("!dev")),
  kAudioHardwareBadStreamError = OSStatus(nvFourCC("!str")),
  kAudioHardwareUnsupportedOperationError = OSStatus(nvFourCC("unop")),
  kAudioDeviceUnsupportedFormatError = OSStatus(nvFourCC("!dat")),
};

// Objects, scopes and elements.
enum : AudioObjectID { kAudioObjectUnknown = 0, kAudioObjectSystemObject = 1, kAudioObjectPlugInObject = 1 };
enum : UInt32 {
  kAudioObjectPropertyScopeGlobal = nvFourCC("glob"),
  kAudioObjectPropertyScopeInput = nvFourCC("inpt"),
  kAudioObjectPropertyScopeOutput = nvFourCC("outp"),
  kAudioObjectPropertyScopeWildcard = nvFourCC("****"),
  kAudioObjectPropertySelectorWildcard = nvFourCC("****"),
  kAudioObjectPropertyElementMain = 0,
  kAudioObjectPropertyElementWildcard = 0xFFFFFFFFu,
};

// Selectors.
enum : AudioObjectPropertySelector {
  kAudioObjectPropertyClass = nvFourCC("clas"),
  kAudioObjectPropertyOwnedObjects = nvFourCC("ownd"),
  kAudioObjectPropertyName = nvFourCC("lnam"),
  kAudioObjectPropertyManufacturer = nvFourCC("lmak"),
  kAudioObjectPropertyCustomPropertyInfoList = nvFourCC("cust"),
  kAudioHardwarePropertyDevices = nvFourCC("dev#"),
  kAudioHardwarePropertyDefaultInputDevice = nvFourCC("dIn "),
  kAudioHardwarePropertyDefaultOutputDevice = nvFourCC("dOut"),
  kAudioHardwarePropertyTranslateUIDToDevice = nvFourCC("uidd"),
  // The same value as kAudioHardwarePropertyDevices, and 'sfmt' likewise serves both a device and
  // a stream; the object asked decides the meaning. One switch cannot hold both names of such a
  // pair, because duplicate case labels do not compile.
  kAudioPlugInPropertyDeviceList = nvFourCC("dev#"),
  kAudioDevicePropertyDeviceUID = nvFourCC("uid "),
  kAudioDevicePropertyModelUID = nvFourCC("muid"),
  kAudioDevicePropertyTransportType = nvFourCC("tran"),
  kAudioDevicePropertyDeviceIsAlive = nvFourCC("livn"),
  kAudioDevicePropertyDeviceIsRunning = nvFourCC("goin"),
  kAudioDevicePropertyDeviceIsRunningSomewhere = nvFourCC("gone"),
  kAudioDevicePropertyDeviceCanBeDefaultDevice = nvFourCC("dflt"),
  kAudioDevicePropertyDeviceCanBeDefaultSystemDevice = nvFourCC("sflt"),
  kAudioDevicePropertyNominalSampleRate = nvFourCC("nsrt"),
  kAudioDevicePropertyStreamFormat = nvFourCC("sfmt"),
  kAudioDevicePropertyStreamConfiguration = nvFourCC("slay"),
  kAudioDevicePropertyBufferFrameSize = nvFourCC("fsiz"),
  kAudioDevicePropertyIsHidden = nvFourCC("hidn"),
  kAudioDevicePropertyLatency = nvFourCC("ltnc"),
  kAudioDevicePropertySafetyOffset = nvFourCC("saft"),
  kAudioDevicePropertyZeroTimeStampPeriod = nvFourCC("ring"),
  kAudioDevicePropertyStreams = nvFourCC("stm#"),
  kAudioDevicePropertyControlList = nvFourCC("ctrl"),
  kAudioAggregateDevicePropertyComposition = nvFourCC("acom"),
  kAudioStreamPropertyDirection = nvFourCC("sdir"),
  kAudioStreamPropertyStartingChannel = nvFourCC("schn"),
  kAudioStreamPropertyVirtualFormat = nvFourCC("sfmt"),
  kAudioStreamPropertyPhysicalFormat = nvFourCC("pft "),
  kAudioLevelControlPropertyScalarValue = nvFourCC("lcsv"),
  kAudioBooleanControlPropertyValue = nvFourCC("bcvl"),
  kAudioControlPropertyScope = nvFourCC("cscp"),
};

// Classes of objects.
enum : AudioClassID {
  kAudioPlugInClassID = nvFourCC("aplg"),
  kAudioDeviceClassID = nvFourCC("adev"),
  kAudioStreamClassID = nvFourCC("astr"),
  kAudioVolumeControlClassID = nvFourCC("vlme"),
  kAudioMuteControlClassID = nvFourCC("mute"),
};

// Transport types.
enum : UInt32 {
  kAudioDeviceTransportTypeUnknown = 0,
  kAudioDeviceTransportTypeBuiltIn = nvFourCC("bltn"),
  kAudioDeviceTransportTypeUSB = nvFourCC("usb "),
  kAudioDeviceTransportTypeBluetooth = nvFourCC("blue"),
  kAudioDeviceTransportTypeVirtual = nvFourCC("virt"),
};

// Formats.
enum : UInt32 {
  kAudioFormatLinearPCM = nvFourCC("lpcm"),
  kAudioFormatFlagIsFloat = 1u << 0,
  kAudioFormatFlagIsBigEndian = 1u << 1,
  kAudioFormatFlagIsSignedInteger = 1u << 2,
  kAudioFormatFlagIsPacked = 1u << 3,
  // The skipped bit 4 is the platform's flag for samples aligned high, so this one must stay at 5.
  kAudioFormatFlagIsNonInterleaved = 1u << 5,
  // Bits 0 and 3, so 9. With the big-endian bit clear, this is the native order on little-endian
  // machines only.
  kAudioFormatFlagsNativeFloatPacked = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked,
};

// A custom property as a device lists it under 'cust'.
struct AudioServerPlugInCustomPropertyInfo {
  AudioObjectPropertySelector mSelector;
  UInt32 mPropertyDataType;   // 'plst' (CFPropertyList) or 'cfst' (CFString)
  UInt32 mQualifierDataType;  // kAudioServerPlugInCustomPropertyDataTypeNone: no qualifier
};
// None is 0, so a zero-initialized property info declares no qualifier.
enum : UInt32 {
  kAudioServerPlugInCustomPropertyDataTypeNone = 0,
  kAudioServerPlugInCustomPropertyDataTypeCFString = nvFourCC("cfst"),
  kAudioServerPlugInCustomPropertyDataTypeCFPropertyList = nvFourCC("plst"),
};
