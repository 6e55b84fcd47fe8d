// nuvro-authorization-agent: the agent that answers the authority's questions without a person,
// from a setting: <sysroot>/etc/nuvro-authorization/agent.json holds the answer in the agent's
// own form ({"result":"allow","user":"<name>"}, {"result":"deny"} or {"result":"cancel"}). The
// file must belong to root and be writable by nobody else, since its answer stands for an
// administrator's password; otherwise, or when it is missing, the agent cancels. Every question
// is appended to <sysroot>/var/log/nuvro-authorization-agent.log, one JSON line each, so tests
// can tell whether a prompt was shown.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <iterator>
#include <string>

#include "Platform/Authorization/agent_process.h"
#include "Platform/CodeSign/ossl.h"
#include "Platform/SysRoot/sysroot.h"

namespace auth = nv::authorization;

int main() {
  std::string request((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  while (!request.empty() && (request.back() == '\n' || request.back() == '\r')) request.pop_back();
  std::optional<auth::AgentRequest> decoded = auth::decodeRequest(request);
  if (decoded) {
    const std::string line = auth::encodeRequest(*decoded) + "\n";
    const std::filesystem::path logFile =
        nv::sysroot::resolve("/var/log/nuvro-authorization-agent.log");
    std::error_code ec;
    std::filesystem::create_directories(logFile.parent_path(), ec);
    int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      (void)!::write(fd, line.data(), line.size());
      ::close(fd);
    }
  }
  auth::AgentAnswer answer;
  const std::filesystem::path setting = nv::sysroot::resolve("/etc/nuvro-authorization/agent.json");
  struct stat st {};
  std::string text;
  if (decoded && ::lstat(setting.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
      (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && nv::codesign::readFile(setting, &text)) {
    answer = auth::decodeAnswer(text);
  }
  std::cout << auth::encodeAnswer(answer) << std::endl;
  return 0;
}
