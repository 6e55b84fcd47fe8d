// nuvro-broker: the root launch daemon that owns the two shared-memory rings.
//
// Start: clean up the rings a crashed run left behind, create fresh rings under a fresh name
// suffix, publish their names in the active file, serve com.nuvro.broker. While running it
// re-creates rings only for a take-over by a different daemon process; revoking them (a console change, another user's daemon) tears everything
// down and exits 0, and the service manager's keep-alive starts a new run with new rings. SIGTERM
// and SIGINT do the same orderly exit. Any start failure exits 1 after undoing what was made.
#include <signal.h>
#include <unistd.h>

#include <memory>

#include "Broker/broker_rings.h"
#include "Broker/broker_service.h"
#include "Broker/runfiles.h"
#include "Platform/Dispatch/Queue.h"
#include "Platform/Dispatch/SignalSource.h"
#include "Platform/Log/log.h"

namespace {

// The broker's only ring state; touched on the start-up thread, then only on the events queue.
nv_broker_rings g_rings;

std::unique_ptr<nv::dispatch::SignalSource> g_sigterm;
std::unique_ptr<nv::dispatch::SignalSource> g_sigint;

// Lets go of both rings, removes the active file and ends the process at once (no atexit work).
// The signal path and the restart action both come here.
[[noreturn]] void shutdown_and_exit() {
  ring_teardown(&g_rings);
  runfiles_remove();
  _exit(0);
}

void on_stop_signal() {
  // While the service runs, requests use the rings on the events queue: tear down there, between
  // requests, rather than under one.
  if (std::shared_ptr<nv::dispatch::Queue> events = nv_broker_events_queue()) {
    nv_broker_begin_stop();
    events->async([] { shutdown_and_exit(); });
  } else {
    shutdown_and_exit();
  }
}

void install_signal_handling() {
  signal(SIGTERM, SIG_IGN);
  signal(SIGINT, SIG_IGN);
  const auto& mainQueue = nv::dispatch::Queue::main();
  g_sigterm = std::make_unique<nv::dispatch::SignalSource>(SIGTERM, mainQueue, on_stop_signal);
  g_sigint = std::make_unique<nv::dispatch::SignalSource>(SIGINT, mainQueue, on_stop_signal);
}

}  // namespace

int main() {
  const nv::log::Logger& log = nv::log::defaultLog();
  log.notice("starting");
  install_signal_handling();

  if (runfiles_ensure_dir() != 0) return 1;
  ring_cleanup_prior();

  if (ring_setup(&g_rings, kNVBrokerFrameCount) != 0) {
    log.error("ring_setup failed");
    return 1;
  }
  if (runfiles_publish(kNVRingAbi, g_rings.cap_shm, g_rings.out_shm) != 0) {
    log.error("active.json publish failed");
    ring_teardown(&g_rings);
    return 1;
  }
  if (!xpc_service_start(
          kNVBrokerServiceName, [] { shutdown_and_exit(); }, &g_rings)) {
    log.error("xpc_service_start failed");
    ring_teardown(&g_rings);
    runfiles_remove();
    return 1;
  }
  nv::dispatch::dispatchMain();
}
