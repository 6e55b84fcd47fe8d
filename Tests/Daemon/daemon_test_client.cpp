// The app's side for the system test: a client built from the protocol module, run as the
// console user and signed as the app. One command a line on standard input, one answer a line
// on standard output:
//   status | strength <dB> | diag | ab <ms before stop> | prepare | resume | quit
#include <chrono>
#include <future>
#include <iostream>
#include <string>
#include <thread>

#include "Daemon/xpc_binding.h"

using namespace nv;
using namespace nv::daemon;

namespace {

// Waits for a reply and turns it into the text of an answer line. A version number of 12 becomes
// "12"; a string passes unchanged.
template <typename T>
std::string await(std::future<T>& f) {
  if (f.wait_for(std::chrono::seconds(40)) != std::future_status::ready) return "timeout";
  // The choice has to be made at compile time, because std::to_string does not accept a string.
  if constexpr (std::is_same_v<T, std::string>) {
    return f.get();
  } else {
    return std::to_string(f.get());
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The single argument is the path of the daemon's socket.
  if (argc != 2) return 2;
  auto connection = xpc::ObjectConnection::connectToPath(argv[1]);
  connection->setRemoteInterface(nuvroDaemonInterface());
  connection->resume();
  // Atomic because the error handler may run on another thread than the command loop.
  std::atomic<int> errors{0};
  NuvroDaemonProxy daemon(connection->remoteProxy([&](const xpc::CallError&) { ++errors; }));
  std::string line;
  while (std::getline(std::cin, line)) {
    std::string answer;
    if (line == "status") {
      std::promise<std::string> p;
      auto f = p.get_future();
      daemon.getStatus([&](std::string s) { p.set_value(std::move(s)); });
      // A status call has its own shorter limit and yields "error", which becomes "refused" below
      // only if the connection also reported a call error.
      answer = f.wait_for(std::chrono::seconds(5)) == std::future_status::ready ? f.get() : "error";
    } else if (line.rfind("strength ", 0) == 0) {
      std::promise<int64_t> p;
      auto f = p.get_future();
      daemon.setStrengthDb(std::stod(line.substr(9)), kNuvroDaemonXPCVersion,
                           [&](int64_t v) { p.set_value(v); });
      answer = await(f);
    } else if (line == "prepare" || line == "resume") {
      std::promise<int64_t> p;
      auto f = p.get_future();
      auto reply = [&](int64_t v) { p.set_value(v); };
      if (line == "prepare") {
        daemon.prepareForBrokerRestart(kNuvroDaemonXPCVersion, reply);
      } else {
        daemon.resumeAfterBrokerRestart(kNuvroDaemonXPCVersion, reply);
      }
      answer = await(f);
    } else if (line == "diag") {
      std::promise<std::string> p;
      auto f = p.get_future();
      daemon.runDiagnostics(kNuvroDaemonXPCVersion, [&](std::string s) { p.set_value(s); });
      answer = await(f);
    } else if (line.rfind("ab ", 0) == 0) {
      std::promise<std::string> p;
      auto f = p.get_future();
      daemon.runABPreview(kNuvroDaemonXPCVersion,
                          [&](NuvroBytes raw, NuvroBytes processed, std::string meta) {
                            // A missing buffer counts as 0 bytes. Only the sizes are printed,
                            // followed by the metadata.
                            p.set_value(std::to_string(raw ? raw->size() : 0) + " " +
                                        std::to_string(processed ? processed->size() : 0) + " " +
                                        meta);
                          });
      // The take runs while this thread sleeps, so "ab 1500" asks for the stop after 1.5 s. The
      // stop's own reply is ignored; the answer comes from the preview's callback.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(line.substr(3))));
      daemon.stopABPreview(false, kNuvroDaemonXPCVersion, [](int64_t) {});
      answer = await(f);
    } else if (line == "quit") {
      // Leaves without printing an answer, and goes on to the same invalidation as the end of
      // input.
      break;
    } else {
      answer = "unknown";
    }
    // A refused client may simply get no reply, so a timeout is reported in the same way as a
    // refusal.
    if (answer == "timeout" || (answer == "error" && errors > 0)) answer = "refused";
    // std::endl flushes, which a parent waiting on a pipe for this line depends on.
    std::cout << answer << std::endl;
  }
  connection->invalidate();
  return 0;
}
