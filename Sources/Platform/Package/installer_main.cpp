// installer: installs a signed package on the system root.
//
//   installer -pkg PATH -target /
//
// Checks the package (signed by an installer certificate with a chain this machine trusts, not
// changed since) and that its payload fits on the disks it goes to, runs its preinstall script,
// writes its payload below the install location with secure extraction, runs its postinstall
// script, and writes its receipt. The payload is written as whole components (each file, each
// bundle folder) under hidden names beside their places, and put in place, one rename each,
// only once all of it has landed: a full disk or a kill leaves no part of a component in place. Scripts run as
// root with the arguments: package path, install location, target volume, "/"; each is killed
// after NUVRO_INSTALLER_SCRIPT_TIMEOUT seconds (default 600). Installs are serialised by a lock.
// Lines on standard output start with "installer: "; on failure the last one, on standard
// error, is "installer: Error - <reason>" and the exit status is 1.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Platform/CodeSign/signature.h"
#include "Platform/CodeSign/trust_store.h"
#include "Platform/Package/package_format.h"
#include "Platform/Log/control_escape.h"
#include "Platform/Package/package_trust.h"
#include "Platform/Package/payload.h"
#include "Platform/Package/receipts.h"
#include "Platform/SysRoot/sysroot.h"

namespace {

namespace fs = std::filesystem;
namespace pkg = nv::package;

int failed(const std::string& reason) {
  std::cerr << "installer: Error - " << nv::log::escapeControl(reason) << "\n";
  return 1;
}

int usage() {
  std::cerr << "Usage: installer -pkg <path> -target /\n";
  return 1;
}

// A private folder for the scripts, removed with everything in it at the end.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string tmpl = (fs::temp_directory_path() / "nuvro-installer-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~ScratchFolder() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::chrono::seconds scriptTimeout() {
  const char* env = std::getenv("NUVRO_INSTALLER_SCRIPT_TIMEOUT");
  if (env != nullptr && *env != '\0') {
    long v = std::strtol(env, nullptr, 10);
    if (v > 0) return std::chrono::seconds(v);
  }
  return std::chrono::seconds(600);
}

// Runs one script in its own process group; its status, or -1 when it could not be started or
// was killed at the time limit (*why says which).
int runScript(const fs::path& script, const std::vector<std::string>& args,
              const std::vector<std::pair<std::string, std::string>>& env, std::string* why) {
  std::vector<char*> argv;
  std::string path = script.string();
  argv.push_back(path.data());
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    *why = "cannot start";
    return -1;
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    // A script does not outlive the installer that runs it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (const auto& [key, value] : env) ::setenv(key.c_str(), value.c_str(), 1);
    if (::chdir(script.parent_path().c_str()) != 0) _exit(126);
    ::execv(path.c_str(), argv.data());
    _exit(126);
  }
  ::setpgid(pid, pid);
  const auto deadline = std::chrono::steady_clock::now() + scriptTimeout();
  int status = 0;
  while (true) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) {
      *why = "lost";
      return -1;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      *why = "did not finish in time";
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  *why = "was killed by signal " + std::to_string(WTERMSIG(status));
  return -1;
}

// The nearest existing folder at or above p.
fs::path existingAncestor(fs::path p) {
  std::error_code ec;
  while (!fs::exists(p, ec) && p.has_relative_path()) p = p.parent_path();
  return p;
}

// Empty when every disk the components go to has room for them (their data and a little for
// each component's metadata, as a writer without privileges could still use); otherwise the
// reason, naming the folder on the full disk.
std::string spaceProblem(const std::vector<pkg::Component>& components, const std::string& prefix,
                         const fs::path& destination) {
  struct Need {
    uint64_t bytes = 0;
    uint64_t free = 0;
    std::string folder;
  };
  std::map<dev_t, Need> needs;
  for (const pkg::Component& c : components) {
    const fs::path folder = existingAncestor(c.final.parent_path());
    struct stat st{};
    struct statvfs vfs{};
    if (::stat(folder.c_str(), &st) != 0 || ::statvfs(folder.c_str(), &vfs) != 0) continue;
    Need& n = needs[st.st_dev];
    n.bytes += c.bytes + 65536;
    n.free = uint64_t(vfs.f_bavail) * uint64_t(vfs.f_frsize);
    if (n.folder.empty()) {
      const fs::path rel = c.final.parent_path().lexically_relative(destination);
      n.folder = (fs::path(prefix) / rel).lexically_normal().string();
      while (n.folder.size() > 1 && n.folder.back() == '/') n.folder.pop_back();
    }
  }
  for (const auto& [dev, n] : needs) {
    if (n.bytes > n.free) {
      return "there is not enough space on the disk that holds " + n.folder + ": " +
             std::to_string(n.bytes) + " bytes are needed, " + std::to_string(n.free) + " are free";
    }
  }
  return {};
}

// Components an installer that was killed left staged (under the install lock no other
// installer is writing).
void removeLeftovers(const std::vector<pkg::Component>& components) {
  for (const pkg::Component& c : components) {
    std::error_code ec;
    const std::string leaf = c.final.filename().string();
    for (fs::directory_iterator it(c.final.parent_path(), ec), end; !ec && it != end;
         it.increment(ec)) {
      if (pkg::besideToken(it->path().filename().string(), leaf)) {
        std::error_code rm;
        fs::remove_all(it->path(), rm);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string pkgArg;
  std::string target;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "-pkg" || a == "-package") && i + 1 < argc) {
      pkgArg = argv[++i];
    } else if ((a == "-target" || a == "-tgt") && i + 1 < argc) {
      target = argv[++i];
    } else if (a == "-verbose" || a == "-verboseR") {
      // Accepted: the output is always the full one.
    } else {
      return usage();
    }
  }
  if (pkgArg.empty() || target.empty()) return usage();
  if (::geteuid() != 0) return failed("must be run as root to install this package");
  if (target != "/") return failed("the target must be the system volume \"/\"");

  // One install at a time.
  std::error_code ec;
  fs::create_directories(pkg::receiptsDirectory(), ec);
  int lock = ::open((pkg::receiptsDirectory() / ".installer.lock").c_str(),
                    O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) return failed("cannot take the install lock");

  const fs::path pkgPath = nv::sysroot::resolveExisting(pkgArg);
  std::string error;
  std::optional<pkg::Package> package = pkg::readPackage(pkgPath, &error);
  if (!package) return failed(error);
  pkg::SignatureCheck check =
      pkg::checkPackageSignature(*package, nv::codesign::TrustStore::load());
  switch (check.verdict) {
    case pkg::SignatureCheck::Verdict::Unsigned:
      return failed("the package is not signed");
    case pkg::SignatureCheck::Verdict::Invalid:
      return failed("the package is invalid: " + check.problem);
    case pkg::SignatureCheck::Verdict::Untrusted:
      return failed("the package is signed by an untrusted certificate: " + check.problem);
    default:
      break;
  }
  if (!check.installerLeaf) return failed("the package is not signed by an installer certificate");

  const pkg::Manifest& manifest = package->manifest;
  const fs::path destination = nv::sysroot::resolve(manifest.installLocation).lexically_normal();
  std::vector<pkg::Component> components;
  if (!pkg::payloadComponents(package->payload, destination, std::to_string(::getpid()),
                              &components, &error)) {
    return failed("the payload could not be written: " + error);
  }
  removeLeftovers(components);
  if (const std::string full = spaceProblem(components, manifest.installLocation, destination);
      !full.empty()) {
    return failed(full);
  }
  std::cout << "installer: Package name is " << nv::log::escapeControl(pkgPath.stem().string()) << "\n";
  std::cout << "installer: Installing at base path " << manifest.installLocation << std::endl;

  ScratchFolder scratch;
  if (scratch.path().empty()) return failed("cannot make a scratch folder");
  for (const auto& [name, bytes] : package->scripts) {
    fs::path file = scratch.path() / name;
    if (!nv::codesign::writeFileAtomic(file, bytes, 0700)) return failed("cannot unpack " + name);
  }
  const std::vector<std::string> scriptArgs{pkgPath.string(), manifest.installLocation, "/", "/"};
  // The system root's own path to the install location, for scripts that write there.
  const std::vector<std::pair<std::string, std::string>> scriptEnv{
      {"PACKAGE_PATH", pkgPath.string()},
      {"INSTALLER_TEMP", scratch.path().string()},
      {"DSTVOLUME", "/"},
      {"DSTROOT", destination.string()}};
  auto runPhase = [&](const char* name) -> bool {
    if (package->scripts.count(name) == 0) return true;
    std::string why;
    int status = runScript(scratch.path() / name, scriptArgs, scriptEnv, &why);
    if (status == 0) return true;
    error = std::string("the ") + name + " script of " + manifest.identifier +
            (status < 0 ? " " + why : " failed with status " + std::to_string(status));
    return false;
  };

  if (!runPhase("preinstall")) return failed(error);
  fs::create_directories(destination, ec);
  std::vector<std::string> paths;
  int errnum = 0;
  if (!pkg::listPayload(package->payload, &paths, &error) ||
      !pkg::extractStaged(package->payload, destination, components, &error, &errnum)) {
    if (errnum == ENOSPC || errnum == EDQUOT) {
      return failed("the payload could not be written: the disk is full: " + error);
    }
    return failed("the payload could not be written: " + error);
  }
  if (!pkg::placeStaged(components, &error)) return failed("the payload could not be placed: " + error);
  if (!runPhase("postinstall")) return failed(error);

  pkg::Receipt receipt;
  receipt.identifier = manifest.identifier;
  receipt.version = manifest.version;
  receipt.fileName = pkgPath.filename().string();
  receipt.prefix = manifest.installLocation;
  receipt.installDate = std::chrono::system_clock::now();
  receipt.paths = std::move(paths);
  if (!pkg::writeReceipt(receipt)) return failed("the receipt could not be written");
  std::cout << "installer: The install was successful." << std::endl;
  return 0;
}
