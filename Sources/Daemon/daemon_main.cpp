// nuvro-daemon: the per-user background process, started by the service manager as the launch
// agent com.nuvro.daemon in the user's session. Start-up order: logs first (so every later line
// lands in the files), then the controller (its model manager loads a model at once), crash
// reporting when consented, the session watch before the first console state is read, the
// controller's start, the SIGTERM source, and last the listener, once the controller runs.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unistd.h>

#include "Daemon/DaemonController.h"
#include "Daemon/XPCService.h"
#include "Daemon/daemon_startup.h"
#include "Daemon/engine_ports.h"
#include "Daemon/telemetry.h"
#include "Engine/inference.h"
#include "Daemon/xpc_protocol.h"
#include "Platform/CodeSign/settings.h"
#include "Platform/Console/ConsoleWatcher.h"
#include "Platform/Dispatch/Queue.h"
#include "Platform/Dispatch/SignalSource.h"
#include "Platform/Dispatch/Timer.h"
#include "Platform/Host/non_dumpable.h"
#include "Platform/Log/log.h"
#include "Platform/Xpc/ObjectListener.h"

namespace {

using namespace nv;
using namespace nv::daemon;

// Process-wide objects: created once, never released (the process ends through exit()).
struct Daemon {
  EngineBroker broker;
  AudioServerDevices devices;
  RealtimeEngine engine;
  ManagedModels models;
  CrashTelemetry telemetry;
  EngineABSession ab;
  AudioServerDiagnostics diagnostics;
  std::shared_ptr<DaemonController> controller;
  std::unique_ptr<console::SessionMonitor> sessions;
  std::unique_ptr<dispatch::SignalSource> sigterm;
  std::unique_ptr<dispatch::Timer> logTrim;
  std::shared_ptr<XPCService> service;
  std::shared_ptr<xpc::ObjectListener> listener;
};

}  // namespace

int main() {
  // Before anything is held: the rings and the app's connections are for this process alone,
  // not for another program of the same user to trace it for or take from its descriptors.
  const bool sealed = host::makeNonDumpable();
  nv_inference_prepare_process();
  log::setProgramName("nuvro-daemon");
  redirectDaemonLogs(daemonLogDirectory());
  if (!sealed) log::defaultLog().error("cannot make the process non-dumpable");

  auto* d = new Daemon();  // NOLINT: kept for the life of the process
  // The log files stay within their bound while the daemon runs, not only at start-up.
  d->logTrim = std::make_unique<dispatch::Timer>(dispatch::Queue::main(), kDaemonLogTrimInterval,
                                                 kDaemonLogTrimInterval, [] { trimDaemonLogs(); });
  ControllerPorts ports;
  ports.clock = &dispatch::systemClock();
  ports.broker = &d->broker;
  ports.devices = &d->devices;
  ports.engine = &d->engine;
  ports.models = &d->models;
  ports.telemetry = &d->telemetry;
  ports.ab = &d->ab;
  ports.diagnostics = &d->diagnostics;
  d->controller = DaemonController::create(ports);

  if (nv_telemetry_consent()) nv_telemetry_start();

  std::weak_ptr<DaemonController> weak = d->controller;
  d->sessions = std::make_unique<console::SessionMonitor>(geteuid(), [weak](bool active) {
    if (auto controller = weak.lock()) controller->setConsoleActive(active);
  });
  d->sessions->start();

  d->controller->setConsoleActive(consoleActiveSnapshot());
  d->controller->start();

  signal(SIGTERM, SIG_IGN);
  d->sigterm = std::make_unique<dispatch::SignalSource>(SIGTERM, dispatch::Queue::main(), [d] {
    d->controller->shutdown();
    std::fflush(nullptr);
    std::_Exit(0);
  });

  d->service = XPCService::create(d->controller, codesign::settings::appRequirement());
  d->listener = xpc::ObjectListener::forService(kNuvroDaemonMachService);
  if (d->listener) {
    d->listener->setDelegate(d->service);
    d->listener->resume();
  }
  log::nslog("nuvro-daemon: XPC listener up on %@", kNuvroDaemonMachService);
  log::nslog("nuvro-daemon: started (control plane, FUS-gated)");
  dispatch::dispatchMain();
}
