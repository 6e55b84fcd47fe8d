// The app's software-update framework: an updater that fetches the feed, lets its delegate pick
// and vet the release, asks the user driver how to install, downloads the archive, checks its
// Ed25519 signature before anything is unpacked, unpacks it safely beside the app bundle and
// swaps the bundle in now (then relaunches) or when the app quits. It runs scheduled checks on
// a clock, skipped while an install on quit is staged.
//
// Threads: a cycle runs on the updater's own serial queue; every delegate callback and the user
// driver run on the delegate queue (the app's main queue), the cycle waiting for each answer.
// One cycle at a time: a user check during a running cycle joins it, so exactly one cycle end
// follows; a scheduled check during a cycle is dropped.
//
// Delegate callbacks of one cycle, in order (each only as far as the cycle gets):
//   mayPerformUpdateCheck -> bestValidUpdate -> shouldProceedWithUpdate -> didFindValidUpdate
//   -> (user driver) -> willInstallUpdate | willInstallUpdateOnQuit
//   -> didAbortWithError (on any failure after the feed was asked for, and on cancel)
//   -> didFinishUpdateCycle (always last, exactly once per cycle that was allowed to start).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Dispatch/Clock.h"
#include "Platform/Dispatch/Queue.h"
#include "Platform/Dispatch/Timer.h"
#include "Platform/Update/appcast.h"
#include "Platform/Update/fetch.h"
#include "Platform/Update/staging.h"

namespace nv::update {

// The framework's own error domain and codes.
inline constexpr const char* kUpdateErrorDomain = "com.nuvro.update";
enum UpdateErrorCode : int {
  kNoUpdateError = 1001,
  kFeedDownloadError = 2001,
  kFeedParseError = 2002,
  kArchiveDownloadError = 2003,
  kSignatureError = 3001,
  kUnsignedUpdateError = 3002,
  kArchiveUnpackError = 3003,
  kInstallError = 4001,
  kInstallationCanceledError = 4007,
};

struct UpdateError {
  std::string domain = kUpdateErrorDomain;
  int code = 0;
  std::string description;  // localized description, a sentence for people
  bool operator==(const UpdateError&) const = default;
};

enum class CheckKind { scheduled, userInitiated };

// What the user chose for a found update (the framework's standard dialog, or a setting).
enum class InstallChoice { installNow, installOnQuit, cancel };

class Updater;

class UpdaterDelegate {
 public:
  virtual ~UpdaterDelegate() = default;
  virtual bool mayPerformUpdateCheck(Updater& updater, CheckKind kind) = 0;
  // The item to offer, or no value for the framework's empty item (no update).
  virtual std::optional<AppcastItem> bestValidUpdate(const Appcast& feed, Updater& updater) = 0;
  // No value: proceed. An error stops the cycle with it.
  virtual std::optional<UpdateError> shouldProceedWithUpdate(Updater& updater,
                                                             const AppcastItem& item,
                                                             CheckKind kind) = 0;
  virtual void didFindValidUpdate(Updater& updater, const AppcastItem& item) = 0;
  virtual void willInstallUpdate(Updater& updater, const AppcastItem& item) = 0;
  // True keeps `installNow` for the delegate to call later; false leaves the install to the
  // quit of the app.
  virtual bool willInstallUpdateOnQuit(Updater& updater, const AppcastItem& item,
                                       std::function<void()> installNow) = 0;
  virtual void didAbortWithError(Updater& updater, const UpdateError& error) = 0;
  virtual void didFinishUpdateCycle(Updater& updater, CheckKind kind,
                                    const std::optional<UpdateError>& error) = 0;
};

// Settings of the app bundle (Info.plist keys in brackets).
struct UpdaterSettings {
  std::string feedUrl;                        // "NuvroUpdateFeedURL"
  std::string publicKey;                      // "NuvroUpdatePublicEDKey", base64
  std::chrono::seconds checkInterval{86400};  // "NuvroUpdateCheckInterval"; 0: none
  std::filesystem::path bundlePath;           // the installed app bundle
  std::string systemVersion;                  // empty: the kernel release
  FetchLimits feedLimits{std::chrono::milliseconds(10000), std::chrono::milliseconds(30000),
                         1024 * 1024};
  FetchLimits archiveLimits{std::chrono::milliseconds(10000), std::chrono::milliseconds(600000),
                            512ull * 1024 * 1024};
};

// The settings a bundle's Info.plist gives, with bundlePath set to the bundle. No value, with
// *error, when the feed address or the key is missing.
std::optional<UpdaterSettings> settingsFromBundle(const std::filesystem::path& bundle,
                                                  std::string* error);

class Updater {
 public:
  using UserDriver = std::function<InstallChoice(const AppcastItem& item, CheckKind kind)>;

  struct Options {
    UpdaterSettings settings;
    std::shared_ptr<dispatch::Queue> delegateQueue;  // the app's main queue
    dispatch::Clock* clock = &dispatch::systemClock();
    UserDriver userDriver;                                       // default: install on quit
    std::function<bool(const std::filesystem::path&)> relaunch;  // default: relaunchBundle
  };

  // The delegate must outlive the updater. Scheduled checks start now when the interval is
  // positive. Any thread. Staging folders beside the bundle that no live updater holds are
  // swept (staging.h): a whole staged update newer than the installed app is staged for the
  // quit again (stagedUpdate), the others are removed on the updater's queue.
  Updater(Options options, UpdaterDelegate* delegate);
  // Cancels a running cycle and waits for it to end; removes a staged update not installed
  // (a process killed before this leaves it for the next start's sweep).
  // Must not run on a thread the cycle waits for other than the delegate queue.
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // A check the user started. Joins a running cycle. Any thread.
  void checkForUpdates();
  // Ends a running cycle as cancelled (didAbortWithError and didFinishUpdateCycle with the
  // installation-cancelled error). Nothing when idle. Any thread.
  void cancel();

  bool cycleRunning() const;
  // How many cycles the delegate has been told the end of (counted on the delegate queue, right
  // after didFinishUpdateCycle). A cycle stops running just before that call is made.
  uint64_t finishedCycles() const { return finishedCycles_.load(); }
  // The update waiting for the app's quit, if any.
  std::optional<AppcastItem> stagedUpdate() const;
  // At the app's quit: swaps the staged bundle in (no relaunch). True when nothing is staged or
  // the install succeeded; false with *error, the installed app then unchanged.
  bool installStagedUpdateOnQuit(std::string* error);

  // The installed bundle's CFBundleVersion ("" when unreadable).
  std::string installedVersionText() const;
  const UpdaterSettings& settings() const { return options_.settings; }

 private:
  struct Shared;
  struct Staged {
    AppcastItem item;
    std::shared_ptr<StagingFolder> folder;  // beside the bundle, locked while staged
  };

  void startCycle(CheckKind kind);
  void runCycle(CheckKind kind);
  bool onDelegate(const std::function<void(UpdaterDelegate&)>& call);
  void endCycle(CheckKind kind, const std::optional<UpdateError>& error, bool aborted);
  std::optional<UpdateError> downloadAndStage(const AppcastItem& item, Staged* staged);
  bool installStaged(const Staged& staged, std::string* error);

  Options options_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<dispatch::Queue> work_;
  std::unique_ptr<dispatch::Timer> timer_;
  std::atomic<bool> cancel_{false};
  std::atomic<uint64_t> finishedCycles_{0};
  mutable std::mutex mutex_;
  bool running_ = false;
  bool userJoined_ = false;
  std::optional<Staged> staged_;
};

}  // namespace nv::update
