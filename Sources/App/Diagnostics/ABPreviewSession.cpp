/*
 * Runs one take at a time: runABPreview arms the clock and the reply bound and sends the request,
 * then applyReply or replyOverdue ends the wait. The state may move to processing before that,
 * through a stop or when the clock reaches its maximum. Callbacks hold the session weakly, so a
 * late one never keeps it alive. The two buffers of a good take stay here for playback until a
 * reset or the next good take replaces them.
 */
#include "App/Diagnostics/ABPreviewSession.h"

#include "App/Model/AppModel.h"

namespace nv::app {

namespace {

dispatch::Duration seconds(double s) {
  return std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(s));
}

bool busy(const ABPreviewState& s) {
  return s.kind == ABPreviewState::Kind::recording || s.kind == ABPreviewState::Kind::processing;
}

const ABPreviewState kProcessing = ABPreviewState::of(ABPreviewState::Kind::processing);
const ABPreviewState kRecording = ABPreviewState::of(ABPreviewState::Kind::recording);

}  // namespace

// weak_from_this() works only on an object owned by a shared_ptr, hence the private constructor;
// std::make_shared could not reach it.
std::shared_ptr<ABPreviewSession> ABPreviewSession::create(std::weak_ptr<AppModel> model) {
  return std::shared_ptr<ABPreviewSession>(new ABPreviewSession(std::move(model)));
}

ABPreviewSession::~ABPreviewSession() {
  if (timer_) timer_->cancel();
  if (replyBound_) replyBound_->cancel();
}

bool ABPreviewSession::abCanStop() const {
  const auto m = model_.lock();
  return m && ABPreviewTiming::canStop(m->abElapsed.get());
}

void ABPreviewSession::runABPreview() {
  const auto m = model_.lock();
  if (!m || busy(m->abState.get())) return;
  // Advanced before anything is armed, so ticks and replies still queued from an earlier take no
  // longer match.
  const uint64_t epoch = ++epoch_;
  m->abState = kRecording;
  m->abElapsed = 0.0;
  cancelPending_ = false;
  startABClock(epoch);
  const AppModelEnvironment& env = m->environment();
  if (replyBound_) replyBound_->cancel();
  std::weak_ptr<ABPreviewSession> weak = weak_from_this();
  replyBound_ = dispatch::Queue::main()->after(
      seconds(kReplyBound),
      [weak, epoch] {
        if (auto s = weak.lock()) s->replyOverdue(epoch);
      },
      *env.clock);
  env.client->runABPreview([weak, epoch](NuvroBytes raw, NuvroBytes cleaned, std::string meta) {
    dispatch::Queue::main()->async(
        [weak, epoch, raw = std::move(raw), cleaned = std::move(cleaned), meta = std::move(meta)] {
          if (auto s = weak.lock()) s->applyReply(epoch, raw, cleaned, meta);
        });
  });
}

void ABPreviewSession::startABClock(uint64_t epoch) {
  const auto m = model_.lock();
  if (timer_) timer_->cancel();
  dispatch::Clock& clock = *m->environment().clock;
  clockStart_ = clock.nowSeconds();
  std::weak_ptr<ABPreviewSession> weak = weak_from_this();
  timer_ = std::make_unique<dispatch::Timer>(
      dispatch::Queue::main(), seconds(kClockInterval), seconds(kClockInterval),
      [weak, epoch] {
        if (auto s = weak.lock()) s->tick(epoch);
      },
      clock);
}

void ABPreviewSession::tick(uint64_t epoch) {
  const auto m = model_.lock();
  if (!m || epoch != epoch_ || m->abState.get() != kRecording) {
    // A tick from an older take must leave timer_ alone, because it may already belong to a newer
    // one.
    if (timer_ && epoch == epoch_) timer_->cancel();
    return;
  }
  // Measured from clockStart_ instead of summed per tick, so late or skipped ticks add no drift.
  m->abElapsed = m->environment().clock->nowSeconds() - clockStart_;
  // Only the clock ends here; the reply bound stays armed because the reply is still due.
  if (m->abElapsed.get() >= ABPreviewTiming::maxSeconds) {
    timer_->cancel();
    // The daemon ends its capture at its own cap; nothing is sent.
    m->abState =
        ABPreviewState::reduce(kRecording, ABPreviewEvent::of(ABPreviewEvent::Kind::captureDone));
  }
}

void ABPreviewSession::stopClock() {
  if (timer_) timer_->cancel();
}

void ABPreviewSession::stopABPreview() {
  const auto m = model_.lock();
  // abCanStop() reads the last ticked time, so a stop is accepted from the first tick at or past
  // 1.0 second.
  if (!m || m->abState.get() != kRecording || !abCanStop()) return;
  stopClock();
  m->environment().client->stopABPreview(false);
  m->abState =
      ABPreviewState::reduce(kRecording, ABPreviewEvent::of(ABPreviewEvent::Kind::captureDone));
}

void ABPreviewSession::cancelABPreview() {
  const auto m = model_.lock();
  if (!m || !busy(m->abState.get())) return;
  stopClock();
  // The state stays busy until the reply or the bound arrives, which blocks a new take meanwhile.
  // The flag then turns whatever comes, even a completed take, into idle.
  cancelPending_ = true;
  m->environment().client->stopABPreview(true);
}

void ABPreviewSession::applyReply(uint64_t epoch, const NuvroBytes& raw, const NuvroBytes& cleaned,
                                  const std::string& metaText) {
  const auto m = model_.lock();
  if (!m || epoch != epoch_) return;
  // A reply can arrive while the state is still recording, for instance an early failure, so the
  // clock may be running.
  stopClock();
  if (replyBound_) replyBound_->cancel();
  const std::optional<ABPreviewMeta> meta = ABPreviewMeta::decode(metaText);
  const ABPreviewEvent event = ABPreviewState::eventForReply(meta, cancelPending_);
  cancelPending_ = false;
  if (event.kind == ABPreviewEvent::Kind::completed) {
    // Both blobs must decode before either member changes, so before_ and after_ always come from
    // the same take.
    std::optional<ABPreviewBuffer> b = raw ? abPreviewBuffer(*raw) : std::nullopt;
    std::optional<ABPreviewBuffer> a = b && cleaned ? abPreviewBuffer(*cleaned) : std::nullopt;
    if (b && a) {
      before_ = std::move(b);
      after_ = std::move(a);
      // Reduced from kProcessing, not from the current state: the reducer ignores a completed
      // event while recording, and the take would be lost.
      m->abState = ABPreviewState::reduce(kProcessing, event);
    } else {
      m->abState = ABPreviewState::reduce(kProcessing, ABPreviewEvent::failed("decode"));
    }
    return;
  }
  m->abState = ABPreviewState::reduce(kProcessing, event);
  if (m->abState.get().kind == ABPreviewState::Kind::updateNeeded) m->updateRequired = true;
}

void ABPreviewSession::replyOverdue(uint64_t epoch) {
  const auto m = model_.lock();
  if (!m || epoch != epoch_ || !busy(m->abState.get())) return;
  // The take is given up: a reply that still comes belongs to no take, and the daemon is asked
  // to drop it so the next take does not find it busy.
  ++epoch_;
  stopClock();
  m->environment().client->stopABPreview(true);
  // No meta maps to "unreachable", unless a cancel was waiting; then the take ends in idle without
  // an error.
  const ABPreviewEvent event = ABPreviewState::eventForReply(std::nullopt, cancelPending_);
  cancelPending_ = false;
  m->abState = ABPreviewState::reduce(kProcessing, event);
}

void ABPreviewSession::toggleABPlayback() {
  const auto m = model_.lock();
  if (!m) return;
  if (m->abPlaying.get()) {
    m->environment().abPlayer->stop();
    m->abPlaying = false;
  } else {
    playCurrentVariant();
  }
}

void ABPreviewSession::playCurrentVariant() {
  const auto m = model_.lock();
  // With no take loaded nothing starts and abPlaying stays false.
  const std::optional<ABPreviewBuffer>& selected = m->abDenoised.get() ? after_ : before_;
  if (!selected) return;
  m->environment().abPlayer->loop(*selected, 0);
  m->abPlaying = true;
}

void ABPreviewSession::setABDenoised(bool on) {
  const auto m = model_.lock();
  if (!m) return;
  m->abDenoised = on;
  const std::optional<ABPreviewBuffer>& selected = on ? after_ : before_;
  if (m->abPlaying.get() && selected) {
    ABPreviewPlayer& player = *m->environment().abPlayer;
    // Read before loop(), which overwrites the position. A flip at frame 96000, two seconds in,
    // continues the other version at frame 96000.
    const uint32_t offset = player.currentOffset();
    player.loop(*selected, offset);
  }
}

void ABPreviewSession::resetABPreview() {
  const auto m = model_.lock();
  if (!m) return;
  // Must be tested before the state is set to idle below, or the daemon would not be told to drop
  // a running take.
  if (busy(m->abState.get())) m->environment().client->stopABPreview(true);
  cancelPending_ = false;
  stopClock();
  if (replyBound_) replyBound_->cancel();
  m->abElapsed = 0.0;
  // The dropped take's reply now fails the epoch test, so cancelPending_ is not needed to keep it
  // from changing the idle state.
  ++epoch_;
  m->environment().abPlayer->stop();
  m->abPlaying = false;
  m->abDenoised = false;
  before_.reset();
  after_.reset();
  m->abState = ABPreviewState::of(ABPreviewState::Kind::idle);
}

}  // namespace nv::app
