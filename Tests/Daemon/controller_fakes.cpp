/*
 * Implements the recording fakes that the controller is tested with. Most calls append a short
 * text to one shared log, so a test can check order across the broker, devices, engine, models and
 * A/B session. Handles are small integers dressed as pointers, and the fakes keep just enough
 * state to answer later questions: live counts, on/off flags, the last limit, the input of each
 * capture. The broker and A/B fakes hold their own mutexes, because a callback or a worker thread
 * may reach them while the test does.
 */
#include "controller_fakes.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace nv::daemon::test {

namespace {
// Turns a counter into an opaque pointer that must never be dereferenced. Counters are incremented
// before use, so the first handle is 1 and none is mistaken for null.
template <typename T>
T* handle(int n) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(n));
}
template <typename T>
int number(const T* h) {
  return static_cast<int>(reinterpret_cast<uintptr_t>(h));
}
std::string onOff(bool on) { return on ? " on" : " off"; }
}  // namespace

void CallLog::add(std::string text) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(text));
}
std::vector<std::string> CallLog::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}
// Takes no lock itself: count locks the same non-recursive mutex, and locking twice would
// deadlock. The match is on the whole text, so "dsp.start" does not find "dsp.start 1".
bool CallLog::contains(const std::string& text) const { return count(text) != 0; }
size_t CallLog::count(const std::string& text) const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(std::count(calls_.begin(), calls_.end(), text));
}
void CallLog::clear() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

int FakeBroker::open(nv_attach* attach, const char* service, nv_attach_invalid_fn onInvalid,
                     void* context) {
  ++opens;
  log_.add(std::string("broker.open ") + service);
  // Clearing the whole buffer wipes an earlier refusal and also supplies the terminator, since the
  // copy below leaves the last byte alone.
  std::memset(attach->last_error, 0, sizeof attach->last_error);
  if (!grant) {
    std::strncpy(attach->last_error, refusal.c_str(), sizeof attach->last_error - 1);
    return -1;
  }
  std::lock_guard lock(mutex_);
  onInvalid_ = onInvalid;
  context_ = context;
  attach->conn = handle<nv_attach_link>(++token_);
  return 0;
}

void FakeBroker::close(nv_attach* attach) {
  log_.add("broker.close");
  std::lock_guard lock(mutex_);
  attach->conn = nullptr;
  onInvalid_ = nullptr;
}

// Copies the callback under the lock but calls it after release, because a callback that closes
// the attachment would need the same mutex. Nothing happens before a successful open or after a
// close.
void FakeBroker::breakConnection() {
  nv_attach_invalid_fn callback;
  void* context;
  {
    std::lock_guard lock(mutex_);
    callback = onInvalid_;
    context = context_;
  }
  if (callback != nullptr) callback(context);
}

uint32_t FakeDevices::findDriver() {
  log_.add("driver.find");
  return driver;
}
int FakeDevices::clientCount(uint32_t device, int32_t* count) {
  // A forced failure is used up before the device is looked at, and a failed read leaves the count
  // untouched.
  if (failReads > 0) {
    --failReads;
    return -1;
  }
  // The second test matters when there is no driver: device 0 would otherwise match driver 0 and
  // succeed.
  if (device != driver || driver == 0) return -1;
  *count = clients;
  return 0;
}

nv_producer* FakeEngine::producerStart(nv_attach*) {
  // A failed start leaves no log entry and uses no number, so the next success continues the
  // sequence. The DSP start does the same.
  if (producerFails) return nullptr;
  ++liveProducers;
  producerOn = false;
  log_.add("producer.start " + std::to_string(++producers_));
  return handle<nv_producer>(producers_);
}
void FakeEngine::producerStop(nv_producer* p) {
  --liveProducers;
  producerOn = false;
  log_.add("producer.stop " + std::to_string(number(p)));
}
void FakeEngine::producerSetEnabled(nv_producer* p, bool on) {
  producerOn = on;
  log_.add("producer.enabled " + std::to_string(number(p)) + onOff(on));
}
nv_dsp* FakeEngine::dspStart(nv_attach*) {
  if (dspFails) return nullptr;
  ++liveDsps;
  dspOn = false;
  dspLimit = std::numeric_limits<double>::infinity();
  log_.add("dsp.start " + std::to_string(++dsps_));
  return handle<nv_dsp>(dsps_);
}
void FakeEngine::dspStop(nv_dsp* d) {
  --liveDsps;
  dspOn = false;
  log_.add("dsp.stop " + std::to_string(number(d)));
}
void FakeEngine::dspSetEnabled(nv_dsp* d, bool on) {
  dspOn = on;
  log_.add("dsp.enabled " + std::to_string(number(d)) + onOff(on));
}
void FakeEngine::dspSetInferenceEnabled(nv_dsp* d, bool on) {
  log_.add("dsp.inference " + std::to_string(number(d)) + onOff(on));
}
void FakeEngine::dspSetAttnLimitDb(nv_dsp* d, double db) {
  // Stores the limit after the engine's own clamp, so tests see what a DSP would use. The log text
  // leaves the value out; it is in the limits list.
  dspLimit = nv_dsp_clamp_attn_limit_db(db);
  limits.push_back(dspLimit);
  log_.add("dsp.limit " + std::to_string(number(d)));
}
void FakeEngine::dspSetModelLoaded(nv_dsp* d, bool on) {
  log_.add("dsp.loaded " + std::to_string(number(d)) + onOff(on));
}
void FakeEngine::dspSetModelGeometry(nv_dsp* d, uint32_t rate, uint32_t hop, uint32_t nfft) {
  log_.add("dsp.geometry " + std::to_string(number(d)) + " " + std::to_string(rate) + " " +
           std::to_string(hop) + " " + std::to_string(nfft));
}
void FakeEngine::dspSetModelLookahead(nv_dsp* d, uint32_t frames) {
  log_.add("dsp.lookahead " + std::to_string(number(d)) + " " + std::to_string(frames));
}
void FakeEngine::dspSetIdleWaitNs(nv_dsp* d, uint64_t ns) {
  log_.add("dsp.idle_wait " + std::to_string(number(d)) + " " + std::to_string(ns));
}
void FakeEngine::dspSetInferenceEngine(nv_dsp* d, nv_inference* engine) {
  log_.add("dsp.processor " + std::to_string(number(d)) + (engine ? " engine" : " none"));
}
void FakeEngine::dspResetModelPipeline(nv_dsp* d) {
  log_.add("dsp.reset " + std::to_string(number(d)));
}
nv_dsp_tuning FakeEngine::dspTuning(const nv_dsp*) {
  nv_dsp_tuning tuning = k_default_tuning;
  tuning.attn_limit_db = static_cast<float>(dspLimit);
  return tuning;
}
nv_capture* FakeEngine::captureStart(nv_attach*) {
  // Logged before the failure check, unlike the other starts, so that tests can count failed
  // retries.
  log_.add("capture.start");
  if (captureFails) return nullptr;
  ++liveCaptures;
  captureOn = false;
  ++captures_;
  // Remembers the input resolved now, so a later change of input differs from what this capture
  // reports. Slots repeat after 64: capture 65 shares slot 1 with capture 1.
  captureDevice_[captures_ % 64] = input;
  return handle<nv_capture>(captures_);
}
void FakeEngine::captureStop(nv_capture* c) {
  --liveCaptures;
  captureOn = false;
  log_.add("capture.stop " + std::to_string(number(c)));
}
void FakeEngine::captureSetEnabled(nv_capture* c, bool on) {
  captureOn = on;
  log_.add("capture.enabled " + std::to_string(number(c)) + onOff(on));
}
void FakeEngine::captureFeedDsp(nv_capture* c, nv_dsp* d) {
  log_.add("capture.feeds " + std::to_string(number(c)) + " dsp " + std::to_string(number(d)));
}
uint32_t FakeEngine::captureDevice(const nv_capture* c) { return captureDevice_[number(c) % 64]; }
void FakeEngine::setPreferredInput(const std::string& uid) { log_.add("input.preferred " + uid); }

FakeModels::FakeModels(CallLog& log) : engine_(handle<nv_inference>(1)), log_(log) {
  status_.selectedID = "base";
  status_.selectedSampleRateHz = 48000;
  status_.selectedHopSamples = 480;
  status_.selectedNFFT = 960;
  status_.selectedLookaheadFrames = 2;
  status_.backendState = "ready";
  status_.inferenceReady = true;
  status_.usable = 1;
  status_.discovered = 1;
  manifest_.emplace();
}
void FakeModels::reload() {
  log_.add("model.reload");
  // The constructor's engine is 1 and the first reload gives 2, then 3, so each reload yields a
  // new pointer.
  engine_ = handle<nv_inference>(++engineTag_ + 1);
}

void FakeAB::reset() {
  std::lock_guard lock(mutex_);
  requested_ = 0;
  log_.add("ab.reset");
}
void FakeAB::run(const nv_ab_request& request, nv_ab_result* result) {
  lastLimit = request.attn_limit_db;
  lastPath = request.preflight.onnx_realpath;
  log_.add("ab.run");
  std::unique_lock lock(mutex_);
  // The request is kept as state, so a stop or cancel that arrives before the wait still ends it
  // at once. Reset must clear it between takes, or the next one would end immediately.
  if (!immediate) changed_.wait(lock, [&] { return requested_ != 0; });
  *result = nv_ab_result{};
  // A cancel wins even for an immediate take and leaves both buffers null; a stop falls through
  // and delivers the samples.
  if (requested_ == 2) {
    std::strcpy(result->error, "cancelled");
    return;
  }
  result->ok = true;
  result->sample_rate = 48000;
  result->frames = 960;
  result->warmup_ms = 5;
  // The caller owns both arrays and must hand them back through free. Their levels differ so that
  // swapped buffers would be noticed.
  result->raw = new float[960];
  result->processed = new float[960];
  for (int i = 0; i < 960; ++i) {
    result->raw[i] = 0.5f;
    result->processed[i] = 0.25f;
  }
}
// Works on a cancelled result too, as deleting null does nothing, and nulling the pointers makes a
// second call harmless.
void FakeAB::free(nv_ab_result* result) {
  delete[] result->raw;
  delete[] result->processed;
  result->raw = result->processed = nullptr;
}
bool FakeAB::warmup(const nv_model_preflight& preflight, uint32_t* warmupMs) {
  log_.add(std::string("ab.warmup ") + preflight.onnx_realpath);
  *warmupMs = 9;
  return true;
}
void FakeAB::stop() {
  std::lock_guard lock(mutex_);
  requested_ = 1;
  changed_.notify_all();
}
void FakeAB::cancel() {
  std::lock_guard lock(mutex_);
  requested_ = 2;
  changed_.notify_all();
}

}  // namespace nv::daemon::test
