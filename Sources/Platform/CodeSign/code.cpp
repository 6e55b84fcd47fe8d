#include "Platform/CodeSign/code.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "Platform/CodeSign/digest_cache.h"
#include "Platform/Host/process_info.h"
#include "Platform/Host/process_integrity.h"

namespace nv::codesign {
namespace {

// Longest description carried in a check's error text.
constexpr size_t kMaxDescription = 255;
// A signature is a few kilobytes; a larger file is refused unread (a peer chooses it).
constexpr size_t kMaxSignatureFile = 256 * 1024;
// No signed program of ours comes near this; a larger file is refused before it is read.
constexpr uint64_t kMaxCodeBytes = 512ull << 20;

// The kernel names an executable that was removed or replaced after it started "<path> (deleted)";
// its signature is looked for at the original path (and will not match new bytes there).
std::string stripDeleted(std::string path) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() &&
      std::string_view(path).substr(path.size() - kDeleted.size()) == kDeleted) {
    path.resize(path.size() - kDeleted.size());
  }
  return path;
}

bool sameProcess(pid_t pid, uint64_t startTime) {
  uint64_t now = 0;
  return nv::host::processStartTime(pid, &now) && now == startTime;
}

OSStatus fail(OSStatus status, std::string text, std::string* description) {
  if (description != nullptr) *description = std::move(text);
  return status;
}

std::string clip(std::string text) {
  if (text.size() > kMaxDescription) text.resize(kMaxDescription);
  return text;
}

bool runCheck(const Code& code, std::string_view requirementText, const char* validityCall,
              std::string* errorText) {
  Requirement requirement;
  OSStatus status = Requirement::compile(requirementText, &requirement);
  if (status != kStatusOk) {
    *errorText = "SecRequirementCreateWithString: OSStatus=" + std::to_string(status);
    return false;
  }
  std::string description;
  status = checkValidity(code, &requirement, TrustStore::load(), &description);
  if (status != kStatusOk) {
    *errorText = std::string(validityCall) + ": OSStatus=" + std::to_string(status) +
                 " desc=" + clip(description);
    return false;
  }
  return true;
}

}  // namespace

Code::~Code() {
  if (fd_ >= 0) ::close(fd_);
}

Code::Code(Code&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      guest_(other.guest_),
      pid_(other.pid_),
      startTime_(other.startTime_),
      path_(std::move(other.path_)) {}

Code& Code::operator=(Code&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    guest_ = other.guest_;
    pid_ = other.pid_;
    startTime_ = other.startTime_;
    path_ = std::move(other.path_);
  }
  return *this;
}

OSStatus Code::copyGuest(pid_t pid, uint64_t startTime, Code* out) {
  if (pid <= 0 || !sameProcess(pid, startTime)) return kStatusNoSuchCode;
  std::string exe;
  if (!nv::host::processExecutable(pid, &exe)) return kStatusNoSuchCode;
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  int fd = ::open(link.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kStatusNoSuchCode;
  // Checked again after opening: had the pid been reused meanwhile, the path and descriptor
  // might belong to another process.
  if (!sameProcess(pid, startTime)) {
    ::close(fd);
    return kStatusNoSuchCode;
  }
  Code code;
  code.fd_ = fd;
  code.guest_ = true;
  code.pid_ = pid;
  code.startTime_ = startTime;
  code.path_ = stripDeleted(std::move(exe));
  if (out != nullptr) *out = std::move(code);
  return kStatusOk;
}

OSStatus Code::copyStatic(const std::filesystem::path& path, Code* out) {
  // Only regular files are code; a FIFO at the path must not stall the caller.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return kStatusStaticCodeNotFound;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return kStatusStaticCodeNotFound;
  }
  Code code;
  code.fd_ = fd;
  code.path_ = std::filesystem::absolute(path);
  if (out != nullptr) *out = std::move(code);
  return kStatusOk;
}

namespace {

// The signature checks in the order that costs a hostile file least: the signature is opened,
// its signed size compared with the code's and its chain judged before a single byte of the
// code is hashed (`digest` runs last, and only for code whose size a trusted signer vouched for).
template <typename Digest>
OSStatus verify(std::string_view der, uint64_t codeSize, Digest&& digest,
                const Requirement* requirement, const TrustStore& trust,
                std::string* description, SigningInfo* info) {
  SigningInfo local;
  SigningInfo& si = info != nullptr ? *info : local;
  SignatureContents contents;
  std::string why;
  OSStatus status = openSignature(der, &contents, &why);
  if (status != kStatusOk) return fail(status, "invalid signature: " + why, description);
  si.directory = contents.directory;
  si.team = subjectField(contents.signer.get(), NID_organizationalUnitName);
  const char* modified = "code has been modified since it was signed";
  if (codeSize != contents.directory.size) return fail(kStatusSignatureFailed, modified, description);

  std::vector<X509*> carried;
  for (const CertPtr& c : contents.certificates) carried.push_back(c.get());
  std::optional<TrustedChain> chain = trust.evaluate(contents.signer.get(), carried, &why);
  if (!chain) {
    for (const CertPtr& c : contents.certificates) si.certificates.push_back(shareCert(c.get()));
    return fail(kStatusSignatureUntrusted, "signing certificate is not trusted: " + why,
                description);
  }
  si.trusted = true;
  si.facts.identifier = contents.directory.identifier;
  si.facts.leafOrganizationalUnit = si.team;
  si.facts.anchorApple = chain->anchorApple();
  si.facts.anchorAppleGeneric = chain->anchorAppleGeneric();
  si.certificates = std::move(chain->chain);

  CodeDirectory actual;
  if (!digest(&actual)) return fail(kStatusSignatureFailed, "code could not be read", description);
  if (actual.sha256 != contents.directory.sha256 || actual.size != contents.directory.size) {
    return fail(kStatusSignatureFailed, modified, description);
  }
  if (requirement != nullptr && !requirement->isSatisfiedBy(si.facts)) {
    return fail(kStatusReqFailed, "code failed to satisfy the requirement: " + requirement->text(),
                description);
  }
  return kStatusOk;
}

}  // namespace

OSStatus checkValidity(const Code& code, const Requirement* requirement, const TrustStore& trust,
                       std::string* description, SigningInfo* info) {
  if (code.descriptor() < 0) return fail(kStatusNoSuchCode, "no code", description);
  if (code.isGuest() && !sameProcess(code.pid(), code.startTime())) {
    return fail(kStatusNoSuchCode, "the process has exited or been replaced", description);
  }
  std::string der;
  if (!readFile(signaturePathFor(code.path()), &der, kMaxSignatureFile)) {
    return fail(kStatusUnsigned, "code object is not signed", description);
  }
  struct stat st {};
  if (::fstat(code.descriptor(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail(kStatusSignatureFailed, "code could not be read", description);
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxCodeBytes) {
    return fail(kStatusSignatureFailed, "code is larger than signed code may be", description);
  }
  return verify(
      der, static_cast<uint64_t>(st.st_size),
      [&](CodeDirectory* actual) { return cachedDigest(code.descriptor(), actual); }, requirement,
      trust, description, info);
}

OSStatus checkSignature(std::string_view der, const CodeDirectory& actual,
                        const Requirement* requirement, const TrustStore& trust,
                        std::string* description, SigningInfo* info) {
  return verify(
      der, actual.size,
      [&](CodeDirectory* out) {
        *out = actual;
        return true;
      },
      requirement, trust, description, info);
}

bool validatePeer(pid_t pid, uint64_t startTime, std::string_view requirementText,
                  std::string* errorText) {
  std::string scratch;
  std::string& text = errorText != nullptr ? *errorText : scratch;
  Code code;
  OSStatus status = Code::copyGuest(pid, startTime, &code);
  if (status != kStatusOk) {
    text = "SecCodeCopyGuestWithAttributes: OSStatus=" + std::to_string(status);
    return false;
  }
  return runCheck(code, requirementText, "SecCodeCheckValidityWithErrors", &text);
}

bool validatePeerProcess(pid_t pid, uint64_t startTime, std::string_view requirementText,
                         std::string* errorText) {
  std::string scratch;
  std::string& text = errorText != nullptr ? *errorText : scratch;
  if (!validatePeer(pid, startTime, requirementText, &text)) return false;
  std::string reason = nv::host::injectedCodeReason(pid);
  // Looked at again after the /proc reads: the pid must still be the process checked.
  if (reason.empty() && !sameProcess(pid, startTime)) reason = "has exited or been replaced";
  if (!reason.empty()) {
    text = "SecCodeCheckValidityWithErrors: OSStatus=" + std::to_string(kStatusReqFailed) +
           " desc=" + clip("process " + std::to_string(pid) + " " + reason);
    return false;
  }
  return true;
}

bool validateFile(const std::filesystem::path& path, std::string_view requirementText,
                  std::string* errorText) {
  std::string scratch;
  std::string& text = errorText != nullptr ? *errorText : scratch;
  Code code;
  OSStatus status = Code::copyStatic(path, &code);
  if (status != kStatusOk) {
    text = "SecStaticCodeCreateWithPath: OSStatus=" + std::to_string(status);
    return false;
  }
  return runCheck(code, requirementText, "SecStaticCodeCheckValidityWithErrors", &text);
}

}  // namespace nv::codesign
