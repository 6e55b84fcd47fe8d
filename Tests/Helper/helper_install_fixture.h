// A system root ready for installs through nuvro-helper: the system tools, the helper's trust
// settings naming the test PKI, the audio server as a service-manager job with a silent
// microphone, the daemon inside the app bundle, and system packages built on demand, signed by
// an installer identity of the test PKI.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "Platform/CodeSign/installer_identity.h"
#include "Platform/CodeSign/ossl.h"
#include "Platform/CodeSign/signature.h"
#include "Platform/Package/package_format.h"
#include "Platform/Preferences/plist_value.h"
#include "helper_system_fixture.h"
#include "system_tools.h"

namespace nv::helper::test {

// The driver version the build's driver bundle declares.
inline std::string driverVersion() {
  namespace fs = std::filesystem;
  auto list = nv::plist::readFile(fs::path(NV_DRIVER_BUNDLE) / "Contents/Info.plist");
  const auto* d = list ? list->get<nv::plist::Dictionary>() : nullptr;
  auto it = d ? d->find("CFBundleVersion") : decltype(d->end()){};
  return d && it != d->end() && it->second.get<std::string>() ? *it->second.get<std::string>()
                                                              : "1";
}

class HelperInstallRoot : public HelperSystemRoot {
 protected:
  void beforeManager() override {
    ASSERT_TRUE(nv::test::installSystemTools());
    // The helper's trust anchors: this PKI's developer authority and root.
    sys.writeSystemFile(
        "/etc/nuvro-trust/settings.json",
        nlohmann::json{{"pkg_ca_g2", codesign::fingerprintSha256(pki.developerCa.cert.get())},
                       {"pkg_root_ca", codesign::fingerprintSha256(pki.root.cert.get())}}
            .dump());
    std::string error;
    // The audio server, a job the service manager keeps alive; a silent microphone.
    const std::filesystem::path server = path("/usr/sbin/coreaudiod");
    std::filesystem::copy_file(NV_COREAUDIOD, server,
                               std::filesystem::copy_options::overwrite_existing);
    ASSERT_TRUE(codesign::signFile(server, "com.apple.audio.coreaudiod", pki.platform(), &error));
    nlohmann::json mic = {
        {"uid", "mic"},  {"name", "Mic"}, {"direction", "input"},           {"transport", "usb"},
        {"rate", 48000}, {"channels", 1}, {"source", {{"type", "silence"}}}};
    sys.writeSystemFile("/etc/nuvro-audio/devices.json", nlohmann::json{{"devices", {mic}}}.dump());
    writeJob("/Library/LaunchDaemons/com.apple.audio.coreaudiod.plist",
             "com.apple.audio.coreaudiod", "/usr/sbin/coreaudiod", "/var/log/coreaudiod.log");
    // The daemon inside the app bundle, where its agent plist points.
    const std::filesystem::path daemon = path(kDaemonPeer);
    std::filesystem::copy_file(NV_DAEMON_PATH, daemon,
                               std::filesystem::copy_options::overwrite_existing);
    ASSERT_TRUE(codesign::signFile(daemon, "com.nuvro.daemon", pki.developer(), &error));
    installer = codesign::createInstallerLeaf(pki.developerCa, "Test Maker", "Q3ZL8T5MXR");
  }

  void writeJob(const std::string& plistPath, const std::string& label, const std::string& program,
                const std::string& log) {
    nv::plist::Dictionary d{{"Label", label},        {"Program", program},
                            {"RunAtLoad", true},     {"KeepAlive", true},
                            {"ThrottleInterval", 1}, {"StandardErrorPath", log}};
    std::filesystem::create_directories(path(plistPath.c_str()).parent_path());
    ASSERT_TRUE(nv::plist::writeFileAtomic(path(plistPath.c_str()), nv::plist::Value(d), 0644));
  }

  struct PkgSpec {
    std::string brokerBytes;  // empty: the real broker
    std::string postinstall;  // script text; empty: none
    const codesign::Identity* signer = nullptr;
    std::string preinstall;   // script text; empty: none
  };

  // Builds a system package at systemPath.
  void buildPackage(const std::string& systemPath, const PkgSpec& spec) {
    const std::filesystem::path work = sys.base() / ("pkg-" + std::to_string(++built_));
    const std::filesystem::path root = work / "root";
    const std::filesystem::path hal = root / "Library/Audio/Plug-Ins/HAL/Nuvro.driver/Contents";
    std::filesystem::create_directories(hal / "MacOS");
    std::filesystem::copy_file(std::filesystem::path(NV_DRIVER_BUNDLE) / "Contents/Info.plist",
                               hal / "Info.plist");
    std::filesystem::copy_file(NV_DRIVER_BINARY, hal / "MacOS/Nuvro");
    std::string error;
    ASSERT_TRUE(
        codesign::signFile(hal / "MacOS/Nuvro", "com.nuvro.driver", pki.developer(), &error));
    const std::filesystem::path broker = root / "Library/PrivilegedHelperTools/nuvro-broker";
    std::filesystem::create_directories(broker.parent_path());
    if (spec.brokerBytes.empty()) {
      std::filesystem::copy_file(NV_BROKER_PATH, broker);
      ASSERT_TRUE(codesign::signFile(broker, "com.nuvro.broker", pki.developer(), &error));
    } else {
      std::ofstream(broker) << spec.brokerBytes;
    }
    std::filesystem::create_directories(root / "Library/LaunchDaemons");
    std::filesystem::create_directories(root / "Library/LaunchAgents");
    std::filesystem::copy_file(NV_BROKER_PLIST,
                               root / "Library/LaunchDaemons/com.nuvro.broker.plist");
    std::filesystem::copy_file(NV_DAEMON_PLIST,
                               root / "Library/LaunchAgents/com.nuvro.daemon.plist");
    nv::package::PackageSource source{
        root,
        {},
        {{"identifier", "com.nuvro.pkg"}, {"version", "1.0"}, {"driver_version", driverVersion()}}};
    for (const auto& [name, text] : {std::pair{"preinstall", &spec.preinstall},
                                     std::pair{"postinstall", &spec.postinstall}}) {
      if (text->empty()) continue;
      source.scripts = work / "scripts";
      std::filesystem::create_directories(source.scripts);
      std::ofstream(source.scripts / name) << *text;
      std::filesystem::permissions(source.scripts / name, std::filesystem::perms(0755));
    }
    const std::filesystem::path out = path(systemPath.c_str());
    std::filesystem::create_directories(out.parent_path());
    std::string manifest;
    ASSERT_TRUE(nv::package::writePackage(source, spec.signer, out, &manifest, &error)) << error;
  }

  // launchctl print's exit status for a target (0: loaded, 113: not).
  int launchctlPrint(const std::string& target) {
    return nv::test::runSystemTool("/bin/launchctl", {"print", target}).status;
  }

  // Lines of a client until one starts with `prefix` (returned), or nothing after the limit;
  // every line read is kept in `seen`.
  std::optional<std::string> until(nv::test::ChildProcess& app, const std::string& prefix,
                                   std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<std::string> line = app.readLine(std::chrono::seconds(5));
      if (!line) continue;
      seen.push_back(*line);
      if (line->rfind(prefix, 0) == 0) return line;
    }
    return std::nullopt;
  }
  std::string transcript() const {
    std::string out;
    for (const auto& l : seen) out += l + "\n";
    return out;
  }

  codesign::Identity installer;
  int built_ = 0;
  std::vector<std::string> seen;  // the lines `until` has read
};

}  // namespace nv::helper::test
