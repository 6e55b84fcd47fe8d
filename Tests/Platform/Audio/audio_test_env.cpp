/*
 * Lays out a driver bundle on disk under the sysroot, and starts and stops a server as a child
 * process. The pid from spawnServer goes to terminateServer once, because the wait there reaps the
 * child and frees the pid for reuse.
 */
#include "audio_test_env.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "Platform/SysRoot/sysroot.h"

extern char** environ;

namespace nv::audio::test {

std::filesystem::path writePlugInBundle(const std::string& name, const std::string& sharedObject,
                                        const std::string& bundleIdentifier) {
  const auto bundle = nv::sysroot::resolve("/Library/Audio/Plug-Ins/HAL/" + name + ".driver");
  const auto macos = bundle / "Contents" / "MacOS";
  std::filesystem::create_directories(macos);
  const auto binary = macos / name;
  std::filesystem::copy_file(sharedObject, binary, std::filesystem::copy_options::overwrite_existing);
  // Written both as the factory key and in the type's array; the two must match for the type to
  // lead to the entry point.
  const std::string factoryUUID = "6A1B2C3D-0000-4000-8000-00000000AB01";
  std::ofstream(bundle / "Contents" / "Info.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n"
      << "<key>CFBundleIdentifier</key><string>" << bundleIdentifier << "</string>\n"
      << "<key>CFBundleVersion</key><string>7.1</string>\n"
      << "<key>CFBundleExecutable</key><string>" << name << "</string>\n"
      << "<key>CFPlugInFactories</key><dict><key>" << factoryUUID
      << "</key><string>TestDriverEntryPoint</string></dict>\n"
      << "<key>CFPlugInTypes</key><dict><key>443ABAB8-E7B3-491A-B985-BEB9187030DB</key><array><string>"
      << factoryUUID << "</string></array></dict>\n</dict></plist>\n";
  return binary;
}

pid_t spawnServer(const std::string& executable, const std::string& logPath) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) ::dup2(fd, 2);
    const char* argv[] = {executable.c_str(), nullptr};
    ::execve(executable.c_str(), const_cast<char**>(argv), environ);
    ::_exit(127);
  }
  // Only a failed fork gives -1; if execve fails, the caller still gets a valid pid, whose child
  // exits with 127.
  return pid;
}

int terminateServer(pid_t pid) {
  // kill() with -1 would signal every process the caller may signal, and 0 its own process group.
  if (pid <= 0) return -1;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A server that dies of SIGTERM (15) gives 143.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace nv::audio::test
