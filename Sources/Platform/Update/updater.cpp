/*
 * Drives an update from feed to swapped bundle as one straight-line function on a serial work
 * queue, hopping to the delegate queue and blocking there for each answer. A mutex-guarded running
 * flag admits one cycle at a time, and a cancel flag is polled between steps. A finished download
 * ends either in an immediate swap or in a staged slot, which the quit or a delegate's later call
 * empties by swapping it out, so one of them installs it. A small block shared with queued
 * callbacks outlives the updater and tells late ones to do nothing. The quit install has to run
 * before the destructor, which discards what is still staged.
 */
#include "Platform/Update/updater.h"

#include <sys/utsname.h>

#include <cstdlib>

#include "Platform/Preferences/plist_value.h"
#include "Platform/Update/archive.h"
#include "Platform/Update/bundle_install.h"
#include "Platform/Update/ed25519.h"

namespace nv::update {
namespace fs = std::filesystem;

// What a delegate call waiting on the delegate queue shares with the updater: the updater's
// end (alive false) releases the waiting cycle and keeps late calls off the delegate.
struct Updater::Shared {
  // Held for the whole of each delegate callback, so the destructor cannot clear alive while one
  // is running on another thread.
  std::mutex mutex;
  // Signalled when a callback is done and when alive turns false, the two events onDelegate waits
  // for.
  std::condition_variable changed;
  bool alive = true;
  // Read without the mutex by the install-now block, which a delegate may call from inside a
  // callback (while the mutex is held).
  std::atomic<bool> accepting{true};
  UpdaterDelegate* delegate = nullptr;
};

namespace {

UpdateError frameworkError(int code, std::string description) {
  return UpdateError{kUpdateErrorDomain, code, std::move(description)};
}

// Shared by every cancel path, so the delegate gets code 4007 whether the cycle stopped in a
// fetch, at the user driver or after staging.
UpdateError cancelled() {
  return frameworkError(kInstallationCanceledError, "The update was cancelled.");
}

std::string kernelRelease() {
  utsname u{};
  return uname(&u) == 0 ? std::string(u.release) : std::string();
}

// Accepts null. The discard acts on the one folder that all copies of a Staged share, so it is
// gone for each of them even while other pointers remain.
void removeFolder(const std::shared_ptr<StagingFolder>& folder) {
  if (folder) folder->discard();
}

}  // namespace

std::optional<UpdaterSettings> settingsFromBundle(const fs::path& bundle, std::string* error) {
  const auto value = plist::readFile(bundle / "Contents" / "Info.plist");
  const auto* dict = value ? value->get<plist::Dictionary>() : nullptr;
  if (dict == nullptr) {
    if (error != nullptr) *error = "The app's Info.plist cannot be read.";
    return std::nullopt;
  }
  UpdaterSettings settings;
  settings.bundlePath = bundle;
  // A missing key and a value that is not a string both come back as "", which the check for feed
  // and key below turns into an error.
  const auto text = [&](const char* key) {
    const auto it = dict->find(key);
    const auto* s = it != dict->end() ? it->second.get<std::string>() : nullptr;
    return s != nullptr ? *s : std::string();
  };
  settings.feedUrl = text("NuvroUpdateFeedURL");
  settings.publicKey = text("NuvroUpdatePublicEDKey");
  if (const auto it = dict->find("NuvroUpdateCheckInterval"); it != dict->end()) {
    // A negative or non-integer interval keeps the default: -5 leaves 86400 seconds, while 0 is
    // stored and later means that no timer is made.
    if (const auto* n = it->second.get<int64_t>(); n != nullptr && *n >= 0)
      settings.checkInterval = std::chrono::seconds(*n);
  }
  if (settings.feedUrl.empty() || settings.publicKey.empty()) {
    if (error != nullptr) *error = "The app names no update feed or no update key.";
    return std::nullopt;
  }
  return settings;
}

Updater::Updater(Options options, UpdaterDelegate* delegate)
    : options_(std::move(options)),
      shared_(std::make_shared<Shared>()),
      work_(dispatch::Queue::serial("com.nuvro.update.cycle")) {
  shared_->delegate = delegate;
  if (options_.settings.systemVersion.empty()) options_.settings.systemVersion = kernelRelease();
  if (!options_.userDriver)
    options_.userDriver = [](const AppcastItem&, CheckKind) {
      return InstallChoice::installOnQuit;
    };
  if (!options_.relaunch) options_.relaunch = relaunchBundle;
  // Without a bundle path there is no place to look for staging folders. staged_ is written here
  // without mutex_, which holds because the timer that could start a cycle is created further
  // down.
  if (!options_.settings.bundlePath.empty()) {
    StagingSweep sweep = sweepStagingFolders(options_.settings.bundlePath);
    if (sweep.adopted) staged_ = Staged{std::move(*sweep.item), std::move(sweep.adopted)};
    if (!sweep.orphans.empty()) {
      // The shared_ptr gives the lambda a copyable capture, which a vector of unique_ptr is not.
      // The folders stay locked until the work queue discards them.
      auto orphans =
          std::make_shared<std::vector<std::unique_ptr<StagingFolder>>>(std::move(sweep.orphans));
      work_->async([orphans] {
        for (auto& folder : *orphans) folder->discard();
      });
    }
  }
  const auto interval = options_.settings.checkInterval;
  if (interval.count() > 0) {
    // Created after the sweep, so the first scheduled check already sees an adopted update and
    // does not fetch it again.
    timer_ = std::make_unique<dispatch::Timer>(
        work_, interval, interval, [this] { startCycle(CheckKind::scheduled); }, *options_.clock);
  }
}

Updater::~Updater() {
  // The order matters: stop new scheduled cycles, tell the running one to cancel, release it from
  // a delegate wait, and then drain the queue. Draining before alive is cleared could hang when
  // this runs on the delegate queue, since the cycle would wait for a callback queued behind it.
  if (timer_) timer_->cancel();
  cancel_.store(true);
  {
    std::lock_guard lock(shared_->mutex);
    shared_->alive = false;
  }
  shared_->accepting.store(false);
  shared_->changed.notify_all();
  // Also settles install-now blocks: one queued earlier runs while this object still exists, and
  // one queued later finds accepting false and touches nothing.
  work_->sync([] {});  // the cycle in progress, if any, has ended
  std::lock_guard lock(mutex_);
  if (staged_) removeFolder(staged_->folder);
}

void Updater::checkForUpdates() { startCycle(CheckKind::userInitiated); }

void Updater::cancel() {
  std::lock_guard lock(mutex_);
  // Only raises a flag. Both fetches are handed it, and runCycle reads it after the user driver's
  // answer and again after staging, so a cancel that comes during the install itself has no
  // effect.
  if (running_) cancel_.store(true);
}

bool Updater::cycleRunning() const {
  std::lock_guard lock(mutex_);
  return running_;
}

std::optional<AppcastItem> Updater::stagedUpdate() const {
  std::lock_guard lock(mutex_);
  if (!staged_) return std::nullopt;
  return staged_->item;
}

std::string Updater::installedVersionText() const {
  // Read from disk on each call, so it gives the new version once a bundle has been swapped in.
  const auto info = readBundleInfo(options_.settings.bundlePath);
  return info ? info->version : std::string();
}

void Updater::startCycle(CheckKind kind) {
  {
    std::lock_guard lock(mutex_);
    if (running_) {
      // The running cycle keeps the kind it started with; only its end changes. A scheduled cycle
      // joined by the user still passes scheduled to shouldProceedWithUpdate but reports
      // userInitiated to didFinishUpdateCycle.
      if (kind == CheckKind::userInitiated) userJoined_ = true;
      return;
    }
    // A staged install waits for the quit; scheduled checks would only fetch it again.
    if (kind == CheckKind::scheduled && staged_) return;
    // Set before the work is queued, so a second check made before runCycle begins joins or is
    // dropped. Clearing cancel_ here rather than in runCycle keeps a cancel that arrives in that
    // gap.
    running_ = true;
    userJoined_ = false;
    cancel_.store(false);
  }
  work_->async([this, kind] { runCycle(kind); });
}

// Runs the call on the delegate queue and blocks until it is done. False means the updater ended
// first, and callers then return without endCycle because nobody is left to tell. It must not be
// used from the delegate queue itself, where it would wait for a block queued behind its own
// caller.
bool Updater::onDelegate(const std::function<void(UpdaterDelegate&)>& call) {
  struct Call {
    bool done = false;
  };
  auto state = std::make_shared<Call>();
  auto shared = shared_;
  // `call` can be captured by reference because the waiting frame leaves early only once alive is
  // false, and the block checks that under the same mutex before using it. The shared pointers are
  // copied since the block may outlive both.
  options_.delegateQueue->async([shared, state, &call] {
    std::lock_guard lock(shared->mutex);
    if (!shared->alive) return;  // the updater is going: `call` may be gone with it
    call(*shared->delegate);
    state->done = true;
    shared->changed.notify_all();
  });
  std::unique_lock lock(shared->mutex);
  shared->changed.wait(lock, [&] { return state->done || !shared->alive; });
  return state->done;
}

// Runs on the work queue as the last step of a cycle. With aborted set the delegate hears
// didAbortWithError first; "no update" passes an error without it, so it reaches
// didFinishUpdateCycle alone.
void Updater::endCycle(CheckKind kind, const std::optional<UpdateError>& error, bool aborted) {
  bool joined = false;
  {
    // Over before the delegate hears of it: a check asked for from the cycle-end callback, or
    // after it, starts a cycle of its own instead of joining this one. Its first callback queues
    // behind this cycle's last, as the delegate queue is serial.
    std::lock_guard lock(mutex_);
    joined = userJoined_;
    running_ = false;
    userJoined_ = false;
  }
  const CheckKind reported = joined ? CheckKind::userInitiated : kind;
  onDelegate([&](UpdaterDelegate& d) {
    if (aborted && error) d.didAbortWithError(*this, *error);
    d.didFinishUpdateCycle(*this, reported, error);
    finishedCycles_.fetch_add(1);
  });
}

void Updater::runCycle(CheckKind kind) {
  bool may = false;
  // A refusal here ends the cycle silently, with no finish callback and no count in
  // finishedCycles_.
  if (!onDelegate([&](UpdaterDelegate& d) { may = d.mayPerformUpdateCheck(*this, kind); }) ||
      !may) {
    std::lock_guard lock(mutex_);
    running_ = false;
    return;
  }
  if (stagedUpdate()) {  // a user check while an install waits for the quit: nothing new to do
    endCycle(kind, std::nullopt, false);
    return;
  }
  const auto abort = [&](UpdateError error) { endCycle(kind, error, true); };
  // A build that names no feed or key checks nothing: the user is told so, and nothing is asked of
  // any server.
  if (options_.settings.feedUrl.empty() || options_.settings.publicKey.empty())
    return abort(frameworkError(kFeedDownloadError,
                                "Updates are not set up for this copy of the app (it names no "
                                "update feed or no update key)."));

  std::string body;
  const auto fetched =
      fetchToString(options_.settings.feedUrl, options_.settings.feedLimits, &cancel_, &body);
  if (fetched.status == FetchStatus::cancelled) return abort(cancelled());
  if (!fetched.ok()) return abort(frameworkError(kFeedDownloadError, fetched.error));
  std::string parseError;
  const auto feed = parseAppcast(body, &parseError);
  if (!feed) return abort(frameworkError(kFeedParseError, parseError));

  std::optional<AppcastItem> best;
  if (!onDelegate([&](UpdaterDelegate& d) { best = d.bestValidUpdate(*feed, *this); })) return;
  if (!best) {
    endCycle(kind, frameworkError(kNoUpdateError, "You\u2019re up to date."), false);
    return;
  }
  std::optional<UpdateError> refusal;
  // Both calls share one hop, so nothing else on the delegate queue can come between the approval
  // and the announcement.
  if (!onDelegate([&](UpdaterDelegate& d) {
        refusal = d.shouldProceedWithUpdate(*this, *best, kind);
        if (!refusal) d.didFindValidUpdate(*this, *best);
      }))
    return;
  if (refusal) return abort(*refusal);

  InstallChoice choice = InstallChoice::cancel;
  if (!onDelegate([&](UpdaterDelegate&) { choice = options_.userDriver(*best, kind); })) return;
  if (choice == InstallChoice::cancel || cancel_.load()) return abort(cancelled());

  Staged staged;
  if (auto error = downloadAndStage(*best, &staged)) return abort(*error);
  if (cancel_.load()) {
    // The folder already carries its ready record, so without this discard the next start could
    // adopt an update the user cancelled.
    removeFolder(staged.folder);
    return abort(cancelled());
  }

  if (choice == InstallChoice::installNow) {
    if (!onDelegate([&](UpdaterDelegate& d) { d.willInstallUpdate(*this, *best); })) {
      removeFolder(staged.folder);
      return;
    }
    std::string error;
    if (!installStaged(staged, &error)) return abort(frameworkError(kInstallError, error));
    options_.relaunch(options_.settings.bundlePath);
    endCycle(kind, std::nullopt, false);
    return;
  }

  {
    std::lock_guard lock(mutex_);
    // Stored before the delegate is told, so an installNow called from inside that callback finds
    // the update.
    staged_ = staged;
  }
  auto shared = shared_;
  // The delegate may keep this block longer than the updater lives, so it owns the queue and the
  // shared state, and `this` is used only after accepting has been read on the work queue.
  auto installNow = [this, shared, work = work_] {
    work->async([this, shared] {
      if (!shared->accepting.load()) return;  // the updater has gone
      std::optional<Staged> s;
      {
        std::lock_guard inner(mutex_);
        // Taking the slot under the lock makes a second installNow, or one racing the quit, find
        // it empty and do nothing.
        s.swap(staged_);
      }
      std::string error;
      if (s && installStaged(*s, &error)) options_.relaunch(options_.settings.bundlePath);
    });
  };
  if (!onDelegate([&](UpdaterDelegate& d) { d.willInstallUpdateOnQuit(*this, *best, installNow); }))
    return;
  endCycle(kind, std::nullopt, false);
}

std::optional<UpdateError> Updater::downloadAndStage(const AppcastItem& item, Staged* staged) {
  if (!item.enclosure || item.enclosure->url.empty())
    return frameworkError(kArchiveDownloadError, "The update has no download.");
  const auto& enclosure = *item.enclosure;
  // The declared length is optional and merely saves a pointless download. With the default limit
  // of 536870912 bytes, a length of exactly that passes and 536870913 is refused.
  if (enclosure.length && *enclosure.length > options_.settings.archiveLimits.maxBytes)
    return frameworkError(kArchiveDownloadError,
                          "The update download is larger than " +
                              std::to_string(options_.settings.archiveLimits.maxBytes) + " bytes.");
  std::string archive;
  const auto fetched =
      fetchToString(enclosure.url, options_.settings.archiveLimits, &cancel_, &archive);
  if (fetched.status == FetchStatus::cancelled) return cancelled();
  if (!fetched.ok()) return frameworkError(kArchiveDownloadError, fetched.error);

  // The signature is checked over the downloaded bytes before anything is unpacked.
  if (enclosure.edSignature.empty())
    return frameworkError(kUnsignedUpdateError, "The update is not signed.");
  if (!verifyEd25519(options_.settings.publicKey, enclosure.edSignature, archive))
    return frameworkError(kSignatureError, "The update\u2019s signature is not valid.");

  const fs::path bundle = options_.settings.bundlePath;
  std::string error;
  std::shared_ptr<StagingFolder> folder = StagingFolder::create(bundle, &error);
  if (!folder) return frameworkError(kArchiveUnpackError, error);
  staged->folder = folder;
  staged->item = item;
  if (!extractArchiveSafely(archive, folder->unpacked(), &error)) {
    removeFolder(folder);
    return frameworkError(kArchiveUnpackError, error);
  }
  std::error_code ec;
  // symlink_status does not follow links, so a symbolic link standing where the bundle should be
  // is refused, as is a missing path.
  if (!fs::is_directory(fs::symlink_status(folder->bundle(), ec))) {
    removeFolder(folder);
    return frameworkError(kArchiveUnpackError,
                          "The update does not contain " + bundle.filename().string() + ".");
  }
  // Recorded before anyone hears of it: a crash from here on leaves a staged update that the
  // next start takes over instead of downloading it again.
  if (!folder->markReady(item)) {
    removeFolder(folder);
    return frameworkError(kArchiveUnpackError, "The update cannot be kept beside the app.");
  }
  return std::nullopt;
}

bool Updater::installStaged(const Staged& staged, std::string* error) {
  const bool ok = swapInBundle(
      staged.folder->bundle(), options_.settings.bundlePath, staged.item.versionText, error,
      [](const fs::path& installed) { return bundleLooksRunnable(installed, nullptr); });
  // Discarded on success and failure alike, so a failed install is not retried from this folder
  // and a later check downloads again.
  removeFolder(staged.folder);
  return ok;
}

bool Updater::installStagedUpdateOnQuit(std::string* error) {
  std::optional<Staged> staged;
  {
    std::lock_guard lock(mutex_);
    // Emptied under the lock, but installed outside it, so stagedUpdate and cycleRunning do not
    // block while the bundle is swapped.
    staged.swap(staged_);
  }
  if (!staged) return true;
  return installStaged(*staged, error);
}

}  // namespace nv::update
