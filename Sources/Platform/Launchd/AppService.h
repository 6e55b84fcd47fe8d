// ServiceManagement's app service: an app registers a launch daemon whose plist ships inside its
// own bundle (Contents/Library/LaunchDaemons/<name>). The service manager keeps the registration
// (it survives a manager restart) and loads the job into the system domain while the registration
// is approved. Because the job runs as root, the manager accepts a plist and program only when
// nobody but root can change them or any folder above them, and a BundleProgram must stay inside
// the bundle.
//
// Approval: a new registration by an ordinary user waits as "requires approval" until the
// administrator approves it; root's is approved at once unless <sysroot>/etc/nuvro-launchd/
// require-approval exists. setApproval stands in for the switch in the system settings; only root
// may use it. Every account that registers holds a claim: an ordinary user's unregister takes
// back only its own claim, and the job is unloaded once no claim is left (root's unregister
// removes the service).
#pragma once

#include <filesystem>
#include <string>

namespace nv::launchd {

// Registration states (the platform's status raw values).
inline constexpr int kSMStatusNotRegistered = 0;
inline constexpr int kSMStatusEnabled = 1;
inline constexpr int kSMStatusRequiresApproval = 2;
inline constexpr int kSMStatusNotFound = 3;

// Error codes (the platform's values), in the error domain "SMAppServiceErrorDomain".
inline constexpr int kSMErrorInternalFailure = 2;
inline constexpr int kSMErrorInvalidSignature = 3;
inline constexpr int kSMErrorAuthorizationFailure = 4;
inline constexpr int kSMErrorToolNotValid = 5;
inline constexpr int kSMErrorJobNotFound = 6;
inline constexpr int kSMErrorServiceUnavailable = 7;
inline constexpr int kSMErrorJobPlistNotFound = 8;
inline constexpr int kSMErrorJobMustBeEnabled = 9;
inline constexpr int kSMErrorInvalidPlist = 10;
inline constexpr int kSMErrorLaunchDeniedByUser = 11;
inline constexpr int kSMErrorAlreadyRegistered = 12;

struct SMError {
  int code = 0;  // 0: no error
  std::string domain = "SMAppServiceErrorDomain";
  std::string description;
  explicit operator bool() const { return code != 0; }
};

class AppService {
 public:
  enum class Status { NotRegistered = 0, Enabled = 1, RequiresApproval = 2, NotFound = 3 };

  // The daemon service for plistName inside bundle (the app bundle's folder, e.g. ".../Nuvro.app").
  static AppService daemon(std::string plistName, std::filesystem::path bundle);
  // The same inside the running program's bundle: the folder three levels above the executable
  // (<bundle>/Contents/MacOS/<program>).
  static AppService daemon(std::string plistName);

  const std::filesystem::path& plistPath() const { return plist_; }
  const std::filesystem::path& bundlePath() const { return bundle_; }

  // Each asks the service manager and blocks until it answers. Any thread.
  // status(): NotFound when the plist is missing; Status(-1) cast when the manager cannot be
  // reached (callers map unknown raw values to "unknown").
  Status status() const;
  SMError registerService() const;    // loads the job when approved; idempotent
  SMError unregisterService() const;  // returns once the job has stopped

  // Root only: turn the registration for label on or off (loads or stops the job).
  static SMError setApproval(const std::string& label, bool approved);

 private:
  AppService(std::filesystem::path plist, std::filesystem::path bundle)
      : plist_(std::move(plist)), bundle_(std::move(bundle)) {}

  std::filesystem::path plist_;
  std::filesystem::path bundle_;
};

}  // namespace nv::launchd
