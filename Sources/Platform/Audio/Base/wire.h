// The audio server's control channel: a Unix SOCK_SEQPACKET socket carrying one JSON object per
// packet, with shared-memory descriptors passed by SCM_RIGHTS. Requests carry "id" and "op",
// replies "re" (the request's id) and "st" (an OSStatus), server notifications "ev".
// Property values travel tagged by kind so that the client can lay them out as the HAL does.
//
// Control threads only (allocates). Messages from the other side are untrusted: every reader
// checks types and sizes and treats anything else as malformed.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Audio/Base/audio_types.h"

namespace nv::audio::wire {

constexpr size_t kMaxMessageBytes = 256 * 1024;
constexpr size_t kMaxFds = 4;

// "<sysroot>/var/run/nuvro-audio/coreaudiod.sock". Reads NUVRO_SYSROOT at each call.
std::filesystem::path serverSocketPath();

// 0 when the whole packet went out; -1 otherwise (errno set; EPIPE/ECONNRESET when the peer left).
// dontWait: fail with EAGAIN instead of waiting for room in the peer's queue.
int sendMessage(int fd, const nlohmann::json& msg, std::span<const int> fds = {}, bool dontWait = false);

// As sendMessage, waiting at most `timeout` for room in the peer's queue (errno ETIMEDOUT then):
// a peer that stops reading cannot hold the sender.
int sendMessageWithin(int fd, const nlohmann::json& msg, std::span<const int> fds,
                      std::chrono::milliseconds timeout);

// 1 and a message (descriptors appended to *fds, owned by the caller) when one arrived; 0 when the
// peer closed; -1 on error or a malformed packet (descriptors of a malformed packet are closed).
int recvMessage(int fd, nlohmann::json* msg, std::vector<int>* fds);

// Property values as the server answers them.
enum class Kind { U32, F32, F64, Asbd, String, PropertyList, BufferList, CustomInfo };

struct Value {
  Kind kind = Kind::U32;
  std::vector<UInt32> u32;       // U32 (array); BufferList: channels of each buffer
  double f64 = 0;                // F64, F32
  AudioStreamBasicDescription asbd{};
  std::string text;              // String
  nlohmann::json plist;          // PropertyList, in the tagged form of cfToJson
  std::vector<AudioServerPlugInCustomPropertyInfo> custom;
};

nlohmann::json encodeValue(const Value& v);
std::optional<Value> decodeValue(const nlohmann::json& j);

nlohmann::json encodeAddress(const AudioObjectPropertyAddress& a);
std::optional<AudioObjectPropertyAddress> decodeAddress(const nlohmann::json& j);

// Reads an unsigned 32-bit member; nullopt when absent or not such a number.
std::optional<UInt32> getU32(const nlohmann::json& j, const char* key);

}  // namespace nv::audio::wire
