// nuvro-authd: the authorization service, a root daemon on the system-domain Mach service
// "com.apple.authd" (started by the service manager, which may hand it the listening socket).
// Each client connection has its own queue, so a client waiting for the agent's prompt holds up
// no other. Stops on SIGTERM or SIGINT with status 0.
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "Platform/Authorization/agent_process.h"
#include "Platform/Authorization/authority.h"
#include "Platform/Authorization/rule_codec.h"
#include "Platform/Authorization/service_clock.h"
#include "Platform/Log/log.h"
#include "Platform/Xpc/xpc_listener.h"

namespace {

namespace auth = nv::authorization;
namespace xpc = nv::xpc;
namespace wire = nv::authorization::wire;

// Yields nothing unless the form has exactly the expected length. The callers then answer
// kStatusInvalidRef without asking the authority.
std::optional<auth::ExternalForm> formOf(const xpc::Object& message) {
  std::span<const uint8_t> bytes = message.getData(wire::kForm);
  return auth::externalFormFromBytes(bytes.data(), bytes.size());
}

std::vector<std::string> stringsOf(const xpc::Object& array) {
  std::vector<std::string> out;
  for (size_t i = 0; i < array.count(); ++i) {
    if (array.at(i).type() != xpc::Type::String) return {};
    out.push_back(array.at(i).stringValue());
  }
  return out;
}

// Answers one request of a client; the reply's "status" is always set.
void handle(auth::Authority& authority, auth::Authority::Client& client,
            const xpc::Object& message, xpc::Object& reply) {
  // A request without an operation becomes "", which matches no branch below, so it keeps the
  // initial kStatusInvalidSet just as an unknown operation does.
  const std::string op = message.getString(wire::kOp) != nullptr ? message.getString(wire::kOp) : "";
  auth::OSStatus status = auth::kStatusInvalidSet;
  if (op == wire::kOpCreate) {
    uint64_t handle = 0;
    status = authority.create(client, &handle);
    // On failure this sends 0. That can't be mistaken for a reference, because a client's handles
    // are numbered from 1.
    reply.setUint64(wire::kHandle, handle);
  } else if (op == wire::kOpFromExternal) {
    std::optional<auth::ExternalForm> form = formOf(message);
    uint64_t handle = 0;
    status = form ? authority.fromExternal(client, *form, &handle) : auth::kStatusInvalidRef;
    reply.setUint64(wire::kHandle, handle);
  } else if (op == wire::kOpCopyRights) {
    std::vector<std::string> granted;
    const uint64_t flags = message.getUint64(wire::kFlags);
    // The 64-bit value is tested before it is narrowed. Otherwise 0x100000001 would turn into 1
    // and pass as a different, valid set of flags.
    status = flags > UINT32_MAX
                 ? auth::kStatusInvalidFlags
                 : authority.copyRights(client, message.getUint64(wire::kHandle),
                                        stringsOf(message.get(wire::kRights)),
                                        static_cast<uint32_t>(flags), &granted);
    // The list goes out whatever the status is. If "a" is granted and "b" then denied without
    // partial rights, the reply holds the denial together with the list {"a"}.
    xpc::Object list = xpc::Object::array();
    for (const std::string& r : granted) list.append(xpc::Object::string(r));
    reply.set(wire::kGranted, list);
  } else if (op == wire::kOpExternalize) {
    auth::ExternalForm form{};
    status = authority.externalize(client, message.getUint64(wire::kHandle), &form);
    // The form is all a process needs to refer to the session from another connection, so it is
    // put in the reply only when the handle was good.
    if (status == auth::kStatusOk) reply.setData(wire::kForm, form);
  } else if (op == wire::kOpFree) {
    const uint64_t flags = message.getUint64(wire::kFlags);
    status = authority.free(client, message.getUint64(wire::kHandle),
                            static_cast<uint32_t>(flags & UINT32_MAX));
  } else if (op == wire::kOpRightSet) {
    std::optional<auth::Rule> rule = auth::ruleFromXpc(message.get(wire::kRule));
    const char* right = message.getString(wire::kRight);
    const char* description = message.getString(wire::kDescription);
    status = !rule || right == nullptr
                 ? auth::kStatusInvalidSet
                 : authority.rightSet(client, right, *rule, description != nullptr ? description : "");
  } else if (op == wire::kOpRightGet) {
    const char* right = message.getString(wire::kRight);
    auth::Rule rule;
    status = right != nullptr ? authority.rightGet(right, &rule) : auth::kStatusInvalidTag;
    if (status == auth::kStatusOk) {
      // A stored rule that can't be encoded turns the success into kStatusInternal, so kStatusOk
      // always comes with a rule.
      std::optional<xpc::Object> encoded = auth::ruleToXpc(rule);
      if (encoded) {
        reply.set(wire::kRule, *encoded);
      } else {
        status = auth::kStatusInternal;
      }
    }
  } else if (op == wire::kOpRightRemove) {
    const char* right = message.getString(wire::kRight);
    status = right != nullptr ? authority.rightRemove(client, right) : auth::kStatusInvalidTag;
  } else if (op == wire::kOpCheck) {
    std::optional<auth::ExternalForm> form = formOf(message);
    const char* right = message.getString(wire::kRight);
    const uint64_t uid = message.getUint64(wire::kUid);
    // The form is tested first, then the name and the uid. The range test has to come before the
    // cast: 4294967296 would be cut to 0, which is root's uid.
    status = !form ? auth::kStatusInvalidRef
             : right == nullptr || uid > UINT32_MAX
                 ? auth::kStatusInvalidTag
                 : authority.check(client, *form, right, static_cast<uid_t>(uid));
  }
  reply.setInt64(wire::kStatus, status);
}

}  // namespace

int main() {
  const nv::log::Logger log("com.nuvro.authorization", "authd");
  // Signals are taken by sigwait below, never by a handler on some queue thread.
  sigset_t stop;
  // The signals are blocked before the listener is created because new threads inherit the mask. A
  // thread started earlier could still take SIGTERM with its default action and end the process.
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // Writing to a pipe or socket whose reader has gone then fails with an error instead of killing
  // the daemon.
  signal(SIGPIPE, SIG_IGN);

  const std::filesystem::path agent = auth::agentProgram();
  // The authority keeps only a reference to this clock, so the pointer must stay in main's scope.
  // It is declared before the authority and is therefore destroyed after it on the early return.
  const std::unique_ptr<nv::dispatch::Clock> setClock = auth::clockFromFile(auth::serviceClockFile());
  if (setClock) log.info("grants are timed by %{public}s", auth::serviceClockFile().c_str());
  auto authority = std::make_shared<auth::Authority>(
      auth::Authority::defaultDatabaseFile(),
      [agent, log](const auth::AgentRequest& request) {
        log.info("asking the agent for %{public}s for uid %u", request.right.c_str(),
                 request.requesterUid);
        // Runs on the queue of the client that asked and blocks it until the agent is done. The
        // authority holds no lock at this point, so other clients are still served.
        return auth::runAgent(agent, request);
      },
      setClock ? *setClock : nv::dispatch::systemClock());

  std::string error;
  std::shared_ptr<xpc::Listener> listener = xpc::Listener::createMachService(
      auth::kServiceName, nullptr, xpc::Domain::system(), &error);
  if (!listener) {
    log.error("cannot listen on %{public}s: %{public}s", std::string(auth::kServiceName).c_str(),
              error.c_str());
    return 1;
  }
  // Set before resume, so the limits already apply to the first peer that connects.
  listener->setPeerLimits(xpc::PeerLimits::forSmallRequests());
  // Accepted connections, owned here until their last event.
  struct Connections {
    std::mutex mutex;
    std::map<xpc::Connection*, std::shared_ptr<xpc::Connection>> open;
  };
  // Shared by the connection handlers, which add and remove entries from different queues. That is
  // why the map has its own mutex.
  auto connections = std::make_shared<Connections>();
  listener->setConnectionHandler([authority, connections](std::shared_ptr<xpc::Connection> conn) {
    auto client = std::make_shared<auth::Authority::Client>();
    // Who the client is comes from the kernel, never from its messages.
    client->uid = conn->euid();
    xpc::Connection* key = conn.get();
    // The event handler belongs to the connection, so a strong pointer captured in it would keep
    // the connection alive for good. The raw key is used only to find the map entry and is never
    // dereferenced.
    std::weak_ptr<xpc::Connection> weak = conn;
    // A serial queue handles one event of a connection at a time, so requests of the same client
    // are answered in order and its disconnect waits for a request in progress.
    conn->setTargetQueue(nv::dispatch::Queue::serial("authd.client"));
    conn->setEventHandler([authority, connections, client, weak, key](const xpc::Object& event) {
      if (event.isError()) {
        // This may run for more than one error event. The first call empties the handle table, so
        // a later one releases nothing twice.
        authority->disconnect(*client);
        if (event.isConnectionInvalid()) {
          // Declared before the lock so that it is destroyed after it. If this is the last owner,
          // the connection is torn down with the mutex already free.
          std::shared_ptr<xpc::Connection> last;
          std::lock_guard lock(connections->mutex);
          auto it = connections->open.find(key);
          if (it != connections->open.end()) {
            last = std::move(it->second);
            connections->open.erase(it);
          }
        }
        return;
      }
      if (!event.isDictionary()) return;
      xpc::Object reply = xpc::Object::createReply(event);
      std::shared_ptr<xpc::Connection> c = weak.lock();
      // A message that expects no reply is dropped here, before handle, so its operation is not
      // carried out either.
      if (!reply || !c) return;
      handle(*authority, *client, event, reply);
      c->send(reply);
    });
    {
      // The entry must exist before resume. Otherwise the invalid event could arrive first, find
      // nothing to erase, and leave a dead connection in the map.
      std::lock_guard lock(connections->mutex);
      connections->open[key] = conn;
    }
    conn->resume();
  });
  listener->resume();
  log.info("listening on %{public}s", std::string(auth::kServiceName).c_str());

  int sig = 0;
  sigwait(&stop, &sig);
  listener->cancel();
  // Leaves without running destructors or exit handlers, since client queues may still be using
  // the authority and the clock that main owns.
  _exit(0);
}
