/*
 * Runs the authorization service as a child process and steers it through files in the test's
 * system root. Starting launches the process and polls its socket until a connection succeeds;
 * stopping terminates it and drops the handle, so the same object can start again. The agent's
 * answer, the admin group and the clock are files written for the service side to read, while the
 * agent's questions are read back from its log. These file helpers keep no state in the object.
 */
#include "authority_fixture.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "Platform/Authorization/authorization.h"
#include "Platform/Authorization/service_clock.h"
#include "Platform/SysRoot/sysroot.h"
#include "Platform/Xpc/service_path.h"

namespace nv::authorization::test {

namespace fs = std::filesystem;

namespace {

// The socket file appears at bind, before the service listens: only a connection that goes
// through says it is ready.
bool acceptsConnections(const fs::path& socketPath) {
  // The type must match the service's socket: connecting with another type fails even while the
  // service is listening.
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool AuthorityService::start() {
  process_ = std::make_unique<nv::test::ChildProcess>(NV_AUTHD_PATH, std::vector<std::string>{});
  if (process_->pid() < 0) return false;
  const fs::path socket = nv::xpc::servicePath(kServiceName, nv::xpc::Domain::system());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (acceptsConnections(socket)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::optional<int> AuthorityService::stop() {
  if (!process_) return std::nullopt;
  // The exit status is taken before the handle is dropped, since it cannot be asked for
  // afterwards.
  std::optional<int> status = process_->terminate();
  process_.reset();
  return status;
}

void AuthorityService::answer(const std::string& result, const std::string& user) {
  nlohmann::json j{{"result", result}};
  if (!user.empty()) j["user"] = user;
  const fs::path file = nv::sysroot::resolve("/etc/nuvro-authorization/agent.json");
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::trunc) << j.dump();
  ::chmod(file.c_str(), 0644);
}

void AuthorityService::admins(const std::vector<std::string>& members) {
  std::ifstream machine("/etc/group");
  std::stringstream text;
  std::string line;
  while (std::getline(machine, line)) {
    // Drops the machine's own admin line, so the group appears once, with the chosen members. The
    // colon keeps longer names such as "administrators" from matching.
    if (line.rfind("admin:", 0) != 0) text << line << "\n";
  }
  text << "admin:x:80:";
  // The comma goes before every member but the first: a and b give "admin:x:80:a,b", and an empty
  // list leaves the group without members.
  for (size_t i = 0; i < members.size(); ++i) text << (i ? "," : "") << members[i];
  text << "\n";
  const fs::path file = nv::sysroot::resolve("/etc/group");
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::trunc) << text.str();
}

void AuthorityService::setTime(double seconds) {
  const fs::path file = serviceClockFile();
  fs::create_directories(file.parent_path());
  // Whole or not at all: the service may read it at any moment.
  const fs::path next = file.string() + ".next";
  // The temporary stream closes the file here, so the rename publishes finished text. The default
  // six significant digits keep 1059.9 exact.
  std::ofstream(next, std::ios::trunc) << seconds << "\n";
  ::chmod(next.c_str(), 0644);
  fs::rename(next, file);
}

std::vector<std::string> AuthorityService::questions() {
  // If the log does not exist yet, the first getline fails and the result is empty, which reads as
  // no questions asked.
  std::ifstream in(nv::sysroot::resolve("/var/log/nuvro-authorization-agent.log"));
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

}  // namespace nv::authorization::test
