// nuvro-codesign: signs code, verifies it (a file or a running process) and shows a signature.
// Also makes a development PKI and installs trusted roots into the system root, which is what
// development builds and test systems need before anything signed can be checked.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "Platform/CodeSign/code.h"
#include "Platform/CodeSign/installer_identity.h"
#include "Platform/CodeSign/pki.h"
#include "Platform/CodeSign/settings.h"
#include "Platform/CodeSign/signature.h"
#include "Platform/CodeSign/trust_store.h"
#include "Platform/Host/process_info.h"

namespace cs = nv::codesign;

namespace {

// Signs each file on its own: a failure is reported and makes the result 1, but the remaining
// files are still tried.
int runSign(const std::string& identityDir, const std::string& identifier, bool force,
            const std::vector<std::string>& files) {
  cs::Identity identity = cs::loadIdentity(identityDir);
  // Checked once up front, because every signature needs both the certificate and the private key.
  if (!identity.cert || !identity.key) {
    std::cerr << identityDir << ": no usable identity (cert.pem, key.pem, chain.pem)\n";
    return 1;
  }
  int rc = 0;
  for (const std::string& file : files) {
    std::error_code ec;
    // With force the existence test is skipped. If the test itself fails, exists returns false
    // instead of throwing, and signing goes ahead and reports its own error.
    if (!force && std::filesystem::exists(cs::signaturePathFor(file), ec)) {
      std::cerr << file << ": is already signed\n";
      rc = 1;
      continue;
    }
    std::string error;
    if (!cs::signFile(file, identifier, identity, &error)) {
      std::cerr << file << ": " << error << "\n";
      rc = 1;
    }
  }
  return rc;
}

// Returns 0 when the code is valid, 1 when it is not and 2 when the requirement text does not
// compile. The same check serves files and processes; label only names the subject in the
// messages.
int verifyCode(const cs::Code& code, const std::string& label, const std::string& requirementText,
               bool useRequirement) {
  cs::Requirement requirement;
  // The flag decides, not the text, so a requirement given on the command line is compiled even if
  // it is blank.
  if (useRequirement) {
    std::string why;
    if (cs::Requirement::compile(requirementText, &requirement, &why) != cs::kStatusOk) {
      std::cerr << "invalid requirement: " << why << "\n";
      return 2;
    }
  }
  std::string description;
  // A null requirement leaves only the signature itself to be checked. The trust store is loaded
  // anew on each call, so roots installed earlier are taken into account.
  cs::OSStatus status = cs::checkValidity(code, useRequirement ? &requirement : nullptr,
                                          cs::TrustStore::load(), &description);
  if (status != cs::kStatusOk) {
    std::cerr << label << ": " << description << " (OSStatus=" << status << ")\n";
    return 1;
  }
  std::cerr << label << ": valid on disk\n";
  if (useRequirement) std::cerr << label << ": satisfies its requirement\n";
  return 0;
}

int runVerify(const std::vector<std::string>& files, pid_t pid, const std::string& requirementText,
              bool useRequirement) {
  // A positive pid takes precedence over the file list.
  if (pid > 0) {
    uint64_t start = 0;
    cs::Code code;
    // A pid can be reused after its process exits, so the start time goes with it to name one
    // particular process.
    if (!nv::host::processStartTime(pid, &start) ||
        cs::Code::copyGuest(pid, start, &code) != cs::kStatusOk) {
      std::cerr << "pid " << pid << ": no such process\n";
      return 1;
    }
    return verifyCode(code, "pid " + std::to_string(pid), requirementText, useRequirement);
  }
  int rc = 0;
  for (const std::string& file : files) {
    cs::Code code;
    if (cs::Code::copyStatic(file, &code) != cs::kStatusOk) {
      std::cerr << file << ": no such file\n";
      rc = 1;
      continue;
    }
    int one = verifyCode(code, file, requirementText, useRequirement);
    // A later success does not clear an earlier failure: results 1, 0 give 1. Among several
    // failures the last one decides the exit code.
    if (one != 0) rc = one;
  }
  return rc;
}

// Shows what a signature says even when it does not verify. The result is 0 in that case too, so
// scripts that need a verdict should use verify.
int runDisplay(const std::string& file) {
  cs::Code code;
  if (cs::Code::copyStatic(file, &code) != cs::kStatusOk) {
    std::cerr << file << ": no such file\n";
    return 1;
  }
  cs::SigningInfo info;
  std::string description;
  cs::OSStatus status =
      cs::checkValidity(code, nullptr, cs::TrustStore::load(), &description, &info);
  // These two states leave no signature to show. Any other failure continues, and its status is
  // printed at the end in place of the anchor.
  if (status == cs::kStatusUnsigned || status == cs::kStatusBadObjectFormat) {
    std::cerr << file << ": " << description << "\n";
    return 1;
  }
  std::cout << "Executable=" << code.path().string() << "\n";
  std::cout << "Identifier=" << info.directory.identifier << "\n";
  std::cout << "Format=detached signature " << cs::signaturePathFor(code.path()).filename().string()
            << "\n";
  std::cout << "CodeDirectory sha256=" << info.directory.sha256 << " size=" << info.directory.size
            << "\n";
  for (const cs::CertPtr& cert : info.certificates) {
    std::cout << "Authority=" << cs::commonName(cert.get()) << "\n";
  }
  std::cout << "TeamIdentifier=" << (info.team.empty() ? "not set" : info.team) << "\n";
  if (status == cs::kStatusOk) {
    // The platform test comes first, so code matching both facts is shown as "platform".
    std::cout << "Anchor="
              << (info.facts.anchorApple          ? "platform"
                  : info.facts.anchorAppleGeneric ? "platform (developer)"
                                                  : "other trusted root")
              << "\n";
  } else {
    std::cout << "Status=" << description << " (OSStatus=" << status << ")\n";
  }
  return 0;
}

// Installs every certificate in the PEM file into the same folder. It stops at the first failure,
// and those installed before it stay.
int runTrust(const std::string& certFile, cs::TrustFolder folder) {
  std::vector<cs::CertPtr> certs = cs::loadCertsPem(certFile);
  if (certs.empty()) {
    std::cerr << certFile << ": no certificate\n";
    return 1;
  }
  for (const cs::CertPtr& cert : certs) {
    if (!cs::installTrusted(cert.get(), folder)) {
      std::cerr << "cannot write to " << cs::TrustStore::defaultDir().string() << "\n";
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Signs, verifies and displays code signatures"};
  // Exactly one subcommand must be given, so the dispatch below finds a single one parsed.
  app.require_subcommand(1);

  // CLI11 keeps references to these variables and fills them during the parse, so they must live
  // until then and hold their defaults beforehand.
  std::string identityDir;
  std::string identifier;
  bool force = false;
  std::vector<std::string> signFiles;
  CLI::App* sign = app.add_subcommand("sign", "Sign files, writing <file>.sig beside each");
  sign->add_option("-s,--identity", identityDir, "Identity folder (cert.pem, key.pem, chain.pem)")
      ->required();
  sign->add_option("-i,--identifier", identifier, "Code identifier, e.g. com.nuvro.daemon")
      ->required();
  sign->add_flag("-f,--force", force, "Replace an existing signature");
  sign->add_option("files", signFiles, "Files to sign")->required();

  std::vector<std::string> verifyFiles;
  std::string requirement;
  pid_t pid = 0;
  CLI::App* verify = app.add_subcommand("verify", "Verify signatures (exit 0 when valid)");
  // Kept so that its count can later tell a given requirement from an absent one.
  CLI::Option* reqOpt =
      verify->add_option("-R,--requirement", requirement, "Requirement the code must satisfy");
  CLI::Option* pidOpt = verify->add_option("--pid", pid, "Check a running process instead");
  CLI::Option* filesOpt = verify->add_option("files", verifyFiles, "Files to verify");
  // Files and a pid cannot be combined, as runVerify would ignore the files.
  pidOpt->excludes(filesOpt);

  std::string displayFile;
  CLI::App* display = app.add_subcommand("display", "Show identifier, team and authorities");
  display->add_option("file", displayFile, "Signed file")->required();

  std::string pkiDir;
  // The configured team is the default; --team replaces it.
  std::string team = cs::settings::teamId();
  std::string name = "Nuvro Labs";
  CLI::App* pki = app.add_subcommand("pki", "Make a development PKI where parts are missing");
  pki->add_option("--dir", pkiDir, "Folder of the PKI")->required();
  pki->add_option("--team", team, "Team identifier of the developer identity");
  pki->add_option("--name", name, "Developer name");

  std::string trustCert;
  bool trustPlatform = false;
  bool trustAuthority = false;
  CLI::App* trust = app.add_subcommand(
      "trust", "Install a certificate into <sysroot>/etc/nuvro-trust (default: a trusted root)");
  trust->add_option("cert", trustCert, "PEM file of the certificate")->required();
  CLI::Option* platformOpt =
      trust->add_flag("--platform", trustPlatform, "A root, trusted as the platform anchor");
  trust->add_flag("--authority", trustAuthority, "A known platform intermediate authority")
      ->excludes(platformOpt);

  // Returns from main by itself on a usage error or a help request, so the code below sees only a
  // successful parse.
  CLI11_PARSE(app, argc, argv);

  if (sign->parsed()) return runSign(identityDir, identifier, force, signFiles);
  if (verify->parsed()) {
    // The test mirrors the one in runVerify: a pid of 0 or below selects no process, and with no
    // files either there would be nothing to check and the result would be 0.
    if (pid <= 0 && verifyFiles.empty()) {
      std::cerr << "verify: give files or --pid\n";
      return 2;
    }
    return runVerify(verifyFiles, pid, requirement, reqOpt->count() > 0);
  }
  if (display->parsed()) return runDisplay(displayFile);
  // Both steps use the same folder, team and name, and the installer identity is made only after
  // the development PKI succeeded.
  if (pki->parsed()) {
    // The installer identity gets the package signing usage that sets it apart from the
    // application identity.
    if (!cs::ensureDevelopmentPki(pkiDir, team, name) ||
        !cs::ensureInstallerIdentity(pkiDir, team, name)) {
      std::cerr << pkiDir << ": cannot make the PKI\n";
      return 1;
    }
    return 0;
  }
  if (trust->parsed()) {
    // The two flags exclude each other, so at most one is set; with neither, the certificate
    // becomes an ordinary trusted root.
    return runTrust(trustCert, trustPlatform    ? cs::TrustFolder::Platform
                               : trustAuthority ? cs::TrustFolder::Authorities
                                                : cs::TrustFolder::Roots);
  }
  return 2;
}
