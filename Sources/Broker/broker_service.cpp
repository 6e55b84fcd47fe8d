#include "Broker/broker_service.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>

#include "Broker/admission.h"
#include "Broker/broker_console.h"
#include "Broker/daemon_job.h"
#include "Broker/runfiles.h"
#include "Platform/CodeSign/code.h"
#include "Platform/CodeSign/settings.h"
#include "Platform/Log/log.h"
#include "Platform/Xpc/xpc_connection.h"
#include "Platform/Xpc/peer_check.h"
#include "Platform/Xpc/xpc_listener.h"

namespace {

using nv::xpc::Connection;
using nv::xpc::Object;
using ConnectionPtr = std::shared_ptr<Connection>;

constexpr size_t kErrorTextSize = 512;
constexpr uint32_t kChecksPerUid = 2;

const nv::log::Logger& log() { return nv::log::defaultLog(); }

uint64_t nowSeconds() { return static_cast<uint64_t>(std::time(nullptr)); }

// The service. Everything but `events` is touched only on the events queue.
struct BrokerService {
  std::shared_ptr<nv::dispatch::Queue> events;
  std::shared_ptr<nv::xpc::Listener> listener;
  std::unique_ptr<nv::console::ConsoleWatcher> consoleWatch;
  nv_broker_rings* rings = nullptr;
  nv_restart_action restart = nullptr;
  uint64_t startTime = 0;
  nuvro_session session;
  nv_refusal_log refusals;
  nv_reject_window rejectWindow;
  // Code checks of "attach" run here, off the events queue; counted per euid while under way.
  std::shared_ptr<nv::dispatch::Queue> checks;
  std::map<uint32_t, uint32_t> checksInFlight;
  // Counted for every request whose peer fails its code-signing check; read by "status".
  std::atomic<uint64_t> rejectedAttach{0};
  bool stopped = false;  // set by xpc_service_stop: connections that come late are refused
  // Accepted connections stay alive here until they report invalid; the session refers to its
  // holder's entry by identity.
  std::map<Connection*, ConnectionPtr> connections;
};

// Published once by xpc_service_start; read by nv_broker_events_queue from the signal path.
std::atomic<BrokerService*> g_service{nullptr};

// Set on the signal path: requests still queued are dropped unanswered, so that the teardown
// queued behind them runs at once.
std::atomic<bool> g_stopping{false};

// Every peer's requests are tiny; nothing a peer sends needs more than this much room.
nv::xpc::PeerLimits brokerPeerLimits() {
  nv::xpc::PeerLimits l;
  l.maxMessageBytes = 64 << 10;
  l.maxBufferedBytesPerPeer = 256 << 10;
  l.maxBufferedBytesTotal = 16 << 20;
  l.maxPendingPerPeer = 8;
  l.maxOutgoingMessages = 64;
  l.maxOutgoingBytes = 1 << 20;
  return l;
}

void copyText(char* buffer, size_t size, const std::string& text) {
  if (size == 0) return;
  std::snprintf(buffer, size, "%s", text.c_str());
}

// ---- peer checks ----

// Every process that holds the peer's socket is checked, right before its rings would be handed
// out: the one that connected may since have exec'ed signed code and left the socket to another.
bool seccheck_validate_peer_req(const Connection& conn, const std::string& requirement, char* err,
                                size_t size) {
  std::string text;
  if (nv::xpc::checkPeer(conn, requirement, &text)) return true;
  copyText(err, size, text);
  return false;
}

bool seccheck_validate_xpc_peer(const Connection& conn, char* err, size_t size) {
  return seccheck_validate_peer_req(conn, nv::codesign::settings::daemonRequirement(), err, size);
}

bool seccheck_validate_apple_host(const Connection& conn, char* err, size_t size) {
  const uint32_t euid = static_cast<uint32_t>(conn.auditToken().euid);
  if (!nv_coreaudio_host_uid_ok(euid)) {
    std::snprintf(err, size, "peer euid %u is not _coreaudiod", euid);
    return false;
  }
  return seccheck_validate_peer_req(conn, nv::codesign::settings::audioServerRequirement(), err,
                                    size);
}

// ---- replies ----

void send_err(Connection& conn, Object& reply, const char* text) {
  reply.setBool("ok", false);
  reply.setString("error", text);
  conn.send(reply);
}

// A failed code-signing check: always counted, logged at most ten times a minute, answered with
// the check's own text. `op` is "attach" or "attach_driver".
void reject_peer(BrokerService& s, Connection& conn, Object& reply, const char* op,
                 const char* err) {
  s.rejectedAttach.fetch_add(1);
  if (reject_log_allowed(&s.rejectWindow, nowSeconds()))
    log().notice("%{public}s rejected: %{public}s", op, err);
  send_err(conn, reply, err);
}

void refuse_not_console(BrokerService& s, Connection& conn, Object& reply, uint32_t euid) {
  if (nv_refusal_log_needed(&s.refusals, euid)) {
    log().notice("attach refused: euid %u is not the console user", euid);
  }
  send_err(conn, reply, "not_console_user");
}

// After the code check: the decision, taken against the session and console as they are now.
void finish_attach(BrokerService& s, const ConnectionPtr& conn, Object& reply) {
  const nv::xpc::AuditToken token = conn->auditToken();
  const uint32_t euid = static_cast<uint32_t>(token.euid);
  uint32_t consoleUid = 0;
  const bool known = nv_console_read(&consoleUid);
  const bool held = s.session.state == 1;
  const int decision = nv_attach_decide(held, s.session.euid, euid, known, consoleUid);

  if (decision == NV_ATTACH_REFUSE) {
    refuse_not_console(s, *conn, reply, euid);
    return;
  }
  if (decision == NV_ATTACH_RESTART) {
    log().notice("attach by euid %u over holder euid %u; restarting to revoke rings", euid,
                 s.session.euid);
    send_err(*conn, reply, "broker_restarting");
    // The reply must reach the peer before the process ends: restart once the kernel has it.
    conn->sendBarrier([restart = s.restart] { restart(); });
    return;
  }

  // A different process taking over gets rings of its own: descriptors the earlier holder (or
  // anything it passed them to) kept then reach nothing live. The same process attaching again
  // keeps what it has.
  if (held && s.session.pid != token.pid) {
    if (ring_renew(s.rings) != 0) {
      log().error("take-over by pid %d: fresh rings failed; restarting to revoke rings",
                  token.pid);
      send_err(*conn, reply, "broker_restarting");
      conn->sendBarrier([restart = s.restart] { restart(); });
      return;
    }
    // The driver learns of the new output ring by asking which one is current ("current_out");
    // the active file names the rings of this run for the next one's clean-up.
    runfiles_publish(kNVRingAbi, s.rings->cap_shm, s.rings->out_shm);
  }

  void* previous = nullptr;
  const uint32_t event =
      nuvro_session_on_attach(&s.session, conn.get(), token.pid, euid, &previous);
  if (previous != nullptr) {
    auto it = s.connections.find(static_cast<Connection*>(previous));
    if (it != s.connections.end()) it->second->cancel();
  }
  nv_header_apply_pid(s.rings->out_hdr, event, token.pid);
  ring_bump_out_generation(s.rings);
  log().notice("daemon attached pid=%d (%{public}s)", token.pid,
               event == NV_SESSION_TAKEOVER ? "take-over" : "attach");
  reply.setBool("ok", true);
  reply.setFd("cap_fd", s.rings->cap_fd);
  reply.setFd("out_fd", s.rings->out_fd);
  conn->send(reply);
}

// Who asks is judged before what it runs: only the console user's programs get a code check,
// which hashes a file and so runs on the checks queue, never holding up the other clients; an
// account has at most kChecksPerUid of them under way.
void handle_attach(BrokerService& s, const ConnectionPtr& conn, Object& reply) {
  const uint32_t euid = static_cast<uint32_t>(conn->auditToken().euid);
  uint32_t consoleUid = 0;
  const bool known = nv_console_read(&consoleUid);
  if (!nv_attach_allowed(euid, known, consoleUid)) {
    refuse_not_console(s, *conn, reply, euid);
    return;
  }
  uint32_t& inFlight = s.checksInFlight[euid];
  if (inFlight >= kChecksPerUid) {
    send_err(*conn, reply, "busy");
    return;
  }
  ++inFlight;
  s.checks->async([&s, conn, reply, euid]() mutable {
    char err[kErrorTextSize] = {};
    const bool ok = seccheck_validate_xpc_peer(*conn, err, sizeof err);
    // Signed code is not enough: another copy of the daemon started by some program of the user
    // passes that too. Only the process the service manager runs as the user's daemon job may
    // claim. Asked here, so a slow manager holds up only other claims, never the events queue.
    int claim = NV_CLAIM_ADMIT;
    nv_daemon_job job;
    if (ok) {
      nv_daemon_job_query(euid, &job);
      const nv::xpc::AuditToken token = conn->auditToken();
      claim = nv_daemon_claim_decide(&job, token.pid, token.isSameProcessRunning());
    }
    s.events->async([&s, conn, reply, euid, ok, claim, job,
                     text = std::string(err)]() mutable {
      auto it = s.checksInFlight.find(euid);
      if (it != s.checksInFlight.end() && --it->second == 0) s.checksInFlight.erase(it);
      if (s.stopped || g_stopping.load(std::memory_order_acquire)) return;
      // Gone while it was checked: nothing to answer, and it must not become the holder.
      if (s.connections.count(conn.get()) == 0) return;
      if (!ok) {
        reject_peer(s, *conn, reply, "attach", text.c_str());
        return;
      }
      if (claim != NV_CLAIM_ADMIT) {
        char why[kErrorTextSize];
        std::snprintf(why, sizeof why, "%s (pid %d; the daemon job runs as pid %d)",
                      nv_daemon_claim_error(claim), conn->auditToken().pid, job.pid);
        s.rejectedAttach.fetch_add(1);
        if (reject_log_allowed(&s.rejectWindow, nowSeconds()))
          log().notice("attach rejected: %{public}s", why);
        send_err(*conn, reply, nv_daemon_claim_error(claim));
        return;
      }
      finish_attach(s, conn, reply);
    });
  });
}

void handle_attach_driver(BrokerService& s, const ConnectionPtr& conn, Object& reply) {
  char err[kErrorTextSize] = {};
  if (!seccheck_validate_apple_host(*conn, err, sizeof err)) {
    reject_peer(s, *conn, reply, "attach_driver", err);
    return;
  }
  // A descriptor of its own, opened read-only, so the driver's host can never write the ring.
  const int fd = ring_open_out_readonly(s.rings);
  if (fd < 0) {
    log().error("attach_driver: open(O_RDONLY) %{public}s failed: %{public}s", s.rings->out_shm,
                std::strerror(errno));
    send_err(*conn, reply, "output fd unavailable");
    return;
  }
  reply.setBool("ok", true);
  reply.setFd("out_fd", fd);
  conn->send(reply);
  close(fd);
}

void handle_status(BrokerService& s, Connection& conn, Object& reply) {
  nv_broker_status st{};
  st.ring_abi = kNVRingAbi;
  st.generation = s.rings->out_hdr != nullptr ? s.rings->out_hdr->generation.load() : 0;
  st.attached = s.session.state == 1;
  st.attached_pid = s.session.pid;
  st.rejected_attach = s.rejectedAttach.load();
  st.uptime_s = nowSeconds() - s.startTime;
  std::snprintf(st.cap_shm, sizeof st.cap_shm, "%.63s", s.rings->cap_shm);
  std::snprintf(st.out_shm, sizeof st.out_shm, "%.63s", s.rings->out_shm);
  char text[kNVBrokerStatusTextSize];
  if (nv_broker_status_format(&st, text, sizeof text) < 0) {
    send_err(conn, reply, "status format failed");
    return;
  }
  reply.setBool("ok", true);
  reply.setString("status", text);
  conn.send(reply);
}

void handle_message(BrokerService& s, const ConnectionPtr& conn, const Object& request) {
  if (g_stopping.load(std::memory_order_acquire)) return;
  const char* opText = request.getString("op");
  Object reply = Object::createReply(request);
  if (!reply) return;  // sent without expecting a reply: nothing to answer
  const std::string op = opText != nullptr ? opText : "";
  if (op == "ping") {
    reply.setBool("ok", true);
    conn->send(reply);
  } else if (op == "attach") {
    handle_attach(s, conn, reply);
  } else if (op == "attach_driver") {
    handle_attach_driver(s, conn, reply);
  } else if (op == "current_out") {
    // Anyone may ask which output ring is current (nothing to gain from knowing): the driver
    // leaves a ring the broker no longer hands out, however alive an earlier holder keeps it.
    reply.setBool("ok", true);
    reply.setUint64("out_ino", ring_out_identity(s.rings));
    conn->send(reply);
  } else if (op == "status") {
    handle_status(s, *conn, reply);
  } else {
    send_err(*conn, reply, "unknown op");
  }
}

void handle_disconnect(BrokerService& s, Connection* conn, bool final) {
  const uint32_t event = nuvro_session_on_disconnect(&s.session, conn);
  nv_header_apply_pid(s.rings->out_hdr, event, 0);
  if (event == NV_SESSION_DETACH) log().notice("daemon detached (connection invalid)");
  if (!final) return;
  // Released on a later turn of the queue, not inside the connection's own handler.
  auto node = s.connections.extract(conn);
  if (!node.empty()) s.events->async([released = std::move(node.mapped())] {});
}

void handle_console_change(BrokerService& s) {
  nv_refusal_log_reset(&s.refusals);
  uint32_t consoleUid = 0;
  const bool known = nv_console_read(&consoleUid);
  if (nv_console_change_requires_restart(s.session.state == 1, s.session.euid, known, consoleUid)) {
    log().notice("console user changed (holder euid %u); restarting to revoke rings",
                 s.session.euid);
    s.restart();
  }
}

void accept_connection(BrokerService& s, ConnectionPtr conn) {
  if (s.stopped) {
    conn->cancel();
    return;
  }
  Connection* key = conn.get();
  conn->setTargetQueue(s.events);
  // The handler holds the connection weakly: the map owns it until its final event.
  std::weak_ptr<Connection> weak = conn;
  conn->setEventHandler([&s, weak, key](const Object& event) {
    if (event.isConnectionInvalid() || event.isConnectionInterrupted()) {
      handle_disconnect(s, key, event.isConnectionInvalid());
      return;
    }
    if (!event.isDictionary()) return;
    if (ConnectionPtr c = weak.lock()) handle_message(s, c, event);
  });
  s.connections[key] = conn;
  conn->resume();
}

}  // namespace

bool xpc_service_start(const char* name, nv_restart_action restart, nv_broker_rings* rings) {
  if (name == nullptr || restart == nullptr || rings == nullptr) return false;
  auto* s =
      new BrokerService();  // lives for the process: the process ends through the restart action
  s->startTime = nowSeconds();
  s->restart = restart;
  s->rings = rings;
  nuvro_session_init(&s->session);
  nv_refusal_log_reset(&s->refusals);
  s->events = nv::dispatch::Queue::serial(kNVBrokerEventsQueueLabel);
  s->checks = nv::dispatch::Queue::serial("com.nuvro.broker.checks");

  if (!nv_console_watch(
          s->events, [s] { handle_console_change(*s); }, &s->consoleWatch)) {
    log().error("console watch failed");
    delete s;
    return false;
  }
  std::string why;
  s->listener =
      nv::xpc::Listener::createMachService(name, s->events, nv::xpc::Domain::system(), &why);
  if (!s->listener) {
    log().error("create_mach_service(%{public}s) failed", name);
    s->consoleWatch->stop();
    delete s;
    return false;
  }
  // No check when a connection opens: every request is checked by itself.
  s->listener->setPeerLimits(brokerPeerLimits());
  s->listener->setConnectionHandler(
      [s](ConnectionPtr conn) { accept_connection(*s, std::move(conn)); });
  g_service.store(s, std::memory_order_release);
  s->listener->resume();
  log().notice("listening on %{public}s", name);
  return true;
}

void nv_broker_begin_stop() { g_stopping.store(true, std::memory_order_release); }

std::shared_ptr<nv::dispatch::Queue> nv_broker_events_queue() {
  const BrokerService* s = g_service.load(std::memory_order_acquire);
  return s != nullptr ? s->events : nullptr;
}

void xpc_service_stop() {
  BrokerService* s = g_service.exchange(nullptr, std::memory_order_acq_rel);
  if (s == nullptr) return;
  s->consoleWatch->stop();  // no console notice is submitted any more
  s->events->sync([s] {
    s->stopped = true;
    s->listener->cancel();
    for (auto& [key, conn] : s->connections) conn->cancel();
  });
  // Checks under way finish (their answers are dropped: stopped), then the cancelled
  // connections' last events and the releases they queue run before it goes.
  s->checks->sync([] {});
  s->events->sync([] {});
  s->events->sync([] {});
  delete s;
}
