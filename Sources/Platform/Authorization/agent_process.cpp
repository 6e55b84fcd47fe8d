/*
 * Finds the agent program, runs it once per question and translates both JSON messages. runAgent()
 * forks the agent with a pipe on each end, writes the encoded request, collects output until end
 * of file or the deadline, reaps the child and passes the text to decodeAnswer(). An agent that
 * cannot be started, runs out of time or exits with a nonzero status yields a default-constructed
 * AgentAnswer, as does a malformed reply.
 */
#include "Platform/Authorization/agent_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "Platform/SysRoot/sysroot.h"

namespace nv::authorization {
namespace {

constexpr size_t kMaxAnswer = 64 * 1024;

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::filesystem::path agentProgram() {
  const char* env = std::getenv("NUVRO_AUTHORIZATION_AGENT");
  if (env != nullptr && *env != '\0') return env;
  std::ifstream in(nv::sysroot::resolve("/etc/nuvro-authorization/settings.json"));
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions off, malformed JSON gives a discarded value that is not an object, so the
    // default below applies.
    nlohmann::json settings = nlohmann::json::parse(text.str(), nullptr, false);
    if (settings.is_object() && settings.contains("agent") && settings["agent"].is_string()) {
      return settings["agent"].get<std::string>();
    }
  }
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return self.parent_path() / "nuvro-authorization-agent";
}

std::string encodeRequest(const AgentRequest& r) {
  return nlohmann::json{{"right", r.right},
                        {"prompt", r.prompt},
                        {"group", r.group},
                        {"requester", r.requester},
                        {"requester_uid", r.requesterUid}}
      .dump();
}

// Only text that is not a JSON object is refused; a missing or mistyped field keeps its empty or
// default value, as does a negative requester_uid.
std::optional<AgentRequest> decodeRequest(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  AgentRequest r;
  auto str = [&j](const char* key) {
    return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
  };
  r.right = str("right");
  r.prompt = str("prompt");
  r.group = str("group");
  r.requester = str("requester");
  if (j.contains("requester_uid") && j["requester_uid"].is_number_unsigned()) {
    r.requesterUid = j["requester_uid"].get<uid_t>();
  }
  return r;
}

std::string encodeAnswer(const AgentAnswer& a) {
  switch (a.result) {
    case AgentAnswer::Result::Allow:
      return nlohmann::json{{"result", "allow"}, {"user", a.user}}.dump();
    case AgentAnswer::Result::Deny:
      return R"({"result":"deny"})";
    case AgentAnswer::Result::Cancel:
      break;
  }
  return R"({"result":"cancel"})";
}

AgentAnswer decodeAnswer(std::string_view text) {
  AgentAnswer answer;
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("result") || !j["result"].is_string()) return answer;
  const std::string result = j["result"].get<std::string>();
  // An allow must name who authenticated: {"result":"allow","user":""} matches neither branch and
  // leaves the default answer.
  if (result == "allow" && j.contains("user") && j["user"].is_string() &&
      !j["user"].get<std::string>().empty()) {
    answer.result = AgentAnswer::Result::Allow;
    answer.user = j["user"].get<std::string>();
  } else if (result == "deny") {
    answer.result = AgentAnswer::Result::Deny;
  }
  return answer;
}

AgentAnswer runAgent(const std::filesystem::path& program, const AgentRequest& request,
                     std::chrono::milliseconds limit) {
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  // Close-on-exec keeps the agent from inheriting its own input's write end, which would hide the
  // end of input from it; the dup2 copies lack the flag.
  if (::pipe2(in, O_CLOEXEC) != 0) return {};
  if (::pipe2(out, O_CLOEXEC) != 0) {
    closeFd(in[0]);
    closeFd(in[1]);
    return {};
  }
  // Built before fork so that the child allocates nothing before execv.
  const std::string path = program.string();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    if (::dup2(in[0], STDIN_FILENO) < 0 || ::dup2(out[1], STDOUT_FILENO) < 0) _exit(127);
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    ::execv(path.c_str(), argv);
    _exit(127);
  }
  closeFd(in[0]);
  // Otherwise the parent's own write end would keep read() from ever reporting end of file.
  closeFd(out[1]);
  if (pid < 0) {
    closeFd(in[1]);
    closeFd(out[0]);
    return {};
  }
  ::setpgid(pid, pid);
  // The request is small, far below a pipe's buffer: it cannot block.
  const std::string text = encodeRequest(request) + "\n";
  (void)!::write(in[1], text.data(), text.size());
  closeFd(in[1]);

  std::string answer;
  // A fixed deadline, not a limit per read: with 120000 ms allowed and 50000 gone, the next poll
  // waits at most 70000.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool expired = false;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      expired = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
    if (answer.size() > kMaxAnswer) {
      expired = true;
      break;
    }
  }
  closeFd(out[0]);
  // The negative pid reaches the agent's whole process group, including helpers that stayed in it;
  // the child is not yet reaped, so its pid cannot have been reused.
  if (expired) ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A complete allow already read is still discarded when the agent exits with a nonzero status or
  // dies by a signal.
  if (expired || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return decodeAnswer(answer);
}

}  // namespace nv::authorization
