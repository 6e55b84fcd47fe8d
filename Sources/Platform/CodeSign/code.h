// Checking code against a requirement: a running process found by its audit token (pid and
// start time), or a file on disk.
//
//   Code::copyGuest(pid, start)  -> the process's executable, opened while its start time is
//                                   the token's (a reused pid is refused)
//   checkValidity(code, req)     -> the process is still that one; <exe>.sig is present, a
//                                   valid CMS signature over these very bytes; its chain ends
//                                   at a root in the trust store; the requirement holds
//
// The code's bytes are hashed last, only once a trusted signature vouches for their size (at
// most 512 MiB), and a file's hash is remembered by its identity (digest_cache.h): a peer can
// neither make a service hash a huge file nor make it hash the same one every time.
//
// validatePeer/validateFile wrap the three steps and give the one-line texts services log and
// reply with. Reading another process's /proc/<pid>/exe needs the same user or root.
// Any thread; Code objects are not shared between threads.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/CodeSign/requirement.h"
#include "Platform/CodeSign/signature.h"
#include "Platform/CodeSign/status.h"
#include "Platform/CodeSign/trust_store.h"

namespace nv::codesign {

class Code {
 public:
  Code() = default;
  ~Code();
  Code(Code&& other) noexcept;
  Code& operator=(Code&& other) noexcept;
  Code(const Code&) = delete;
  Code& operator=(const Code&) = delete;

  // The running process pid whose start time (clock ticks since boot) is startTime.
  // kStatusOk and *out set; kStatusNoSuchCode when it is gone, its start time differs (the pid
  // was reused) or its executable cannot be opened.
  static OSStatus copyGuest(pid_t pid, uint64_t startTime, Code* out);

  // A file. kStatusOk and *out set; kStatusStaticCodeNotFound when it cannot be opened.
  static OSStatus copyStatic(const std::filesystem::path& path, Code* out);

  bool isGuest() const { return guest_; }
  pid_t pid() const { return pid_; }
  uint64_t startTime() const { return startTime_; }
  // Where the code lives; its signature is signaturePathFor(path()).
  const std::filesystem::path& path() const { return path_; }
  // Descriptor of the opened code (kept open so the bytes checked are the bytes that run).
  int descriptor() const { return fd_; }

 private:
  int fd_ = -1;
  bool guest_ = false;
  pid_t pid_ = 0;
  uint64_t startTime_ = 0;
  std::filesystem::path path_;
};

// What a check learnt about the signature; filled as far as the check got.
struct SigningInfo {
  CodeDirectory directory;
  std::vector<CertPtr> certificates;  // verified chain (leaf to root) or, untrusted, as carried
  std::string team;                   // leaf subject OU
  bool trusted = false;
  CodeFacts facts;
};

// Verifies code against requirement (null: signature and trust only) using trust.
// kStatusOk, or the first failure with *description set:
//   kStatusNoSuchCode        process gone or replaced since copyGuest
//   kStatusUnsigned          no signature file
//   kStatusBadObjectFormat   signature file malformed
//   kStatusSignatureFailed   code (or signature) changed after signing, its size differs from
//                            the signed size, or it is larger than 512 MiB
//   kStatusSignatureUntrusted chain does not end at a trusted root (judged before the bytes)
//   kStatusReqFailed         requirement not satisfied
OSStatus checkValidity(const Code& code, const Requirement* requirement, const TrustStore& trust,
                       std::string* description, SigningInfo* info = nullptr);

// The signature part of checkValidity, for signatures kept elsewhere (inside a package):
// der signed a code directory whose sha256 and size must equal actual's (actual.identifier is
// not compared; the signed one is what the requirement judges). Same results, less
// kStatusNoSuchCode and kStatusUnsigned.
OSStatus checkSignature(std::string_view der, const CodeDirectory& actual,
                        const Requirement* requirement, const TrustStore& trust,
                        std::string* description, SigningInfo* info = nullptr);

// The whole peer check with the trust store of the system root. true when the process
// satisfies requirementText; otherwise false and *errorText is one of
//   "SecCodeCopyGuestWithAttributes: OSStatus=%d"
//   "SecRequirementCreateWithString: OSStatus=%d"
//   "SecCodeCheckValidityWithErrors: OSStatus=%d desc=%s"   (desc at most 255 bytes)
bool validatePeer(pid_t pid, uint64_t startTime, std::string_view requirementText,
                  std::string* errorText);

// The check of a connection's peer: the process the audit token names (pid, startTime) must
// still run, satisfy requirementText and show no sign of injected code
// (Host/process_integrity.h). Texts as validatePeer's, and for injected code
//   "SecCodeCheckValidityWithErrors: OSStatus=-67050 desc=process <pid> <reason>".
bool validatePeerProcess(pid_t pid, uint64_t startTime, std::string_view requirementText,
                         std::string* errorText);

// The same for a file (a helper tool, a package payload's executable), with the texts
//   "SecStaticCodeCreateWithPath: OSStatus=%d", "SecRequirementCreateWithString: OSStatus=%d",
//   "SecStaticCodeCheckValidityWithErrors: OSStatus=%d desc=%s".
bool validateFile(const std::filesystem::path& path, std::string_view requirementText,
                  std::string* errorText);

}  // namespace nv::codesign
