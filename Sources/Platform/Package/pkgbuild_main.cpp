// nuvro-pkgbuild: builds an installer package from a payload folder, a scripts folder and a
// manifest, signed by an installer identity.
//
//   nuvro-pkgbuild --root DIR --identifier ID --version V [--install-location /]
//                  [--scripts DIR] [--manifest FILE] [--manifest-out FILE]
//                  [--sign IDENTITY_DIR] OUT.pkg
//
// --manifest gives further members of the manifest (a JSON object); identifier, version and
// install location are set from the options. --manifest-out writes the manifest text the package
// carries. Exit 0 on success, 1 with a message on standard error otherwise.
#include <CLI/CLI.hpp>
#include <fstream>
#include <iostream>
#include <sstream>

#include "Platform/CodeSign/pki.h"
#include "Platform/CodeSign/signature.h"
#include "Platform/Package/package_format.h"

namespace pkg = nv::package;

int main(int argc, char** argv) {
  CLI::App app{"Builds an installer package"};
  std::string root;
  std::string identifier;
  std::string version;
  std::string location = "/";
  std::string scripts;
  std::string manifestIn;
  std::string manifestOut;
  std::string identityDir;
  std::string out;
  app.add_option("--root", root, "Payload folder")->required();
  app.add_option("--identifier", identifier, "Package identifier")->required();
  app.add_option("--version", version, "Package version")->required();
  app.add_option("--install-location", location, "Where the payload goes (default /)");
  app.add_option("--scripts", scripts, "Folder with preinstall and postinstall");
  app.add_option("--manifest", manifestIn, "JSON object of further manifest members");
  app.add_option("--manifest-out", manifestOut, "Where to write the manifest text");
  app.add_option("--sign", identityDir, "Installer identity folder (cert.pem, key.pem, chain.pem)");
  app.add_option("out", out, "Package file to write")->required();
  CLI11_PARSE(app, argc, argv);

  nlohmann::json manifest = nlohmann::json::object();
  if (!manifestIn.empty()) {
    std::string text;
    if (!nv::codesign::readFile(manifestIn, &text)) {
      std::cerr << "nuvro-pkgbuild: cannot read " << manifestIn << "\n";
      return 1;
    }
    manifest = nlohmann::json::parse(text, nullptr, false);
    if (!manifest.is_object()) {
      std::cerr << "nuvro-pkgbuild: " << manifestIn << " is not a JSON object\n";
      return 1;
    }
  }
  manifest["identifier"] = identifier;
  manifest["version"] = version;
  manifest["install_location"] = location;

  nv::codesign::Identity identity;
  if (!identityDir.empty()) {
    identity = nv::codesign::loadIdentity(identityDir);
    if (!identity.cert || !identity.key) {
      std::cerr << "nuvro-pkgbuild: " << identityDir << ": no usable identity\n";
      return 1;
    }
  }
  pkg::PackageSource source{root, scripts, manifest};
  std::string text;
  std::string error;
  if (!pkg::writePackage(source, identityDir.empty() ? nullptr : &identity, out, &text, &error)) {
    std::cerr << "nuvro-pkgbuild: " << error << "\n";
    return 1;
  }
  if (!manifestOut.empty() && !nv::codesign::writeFileAtomic(manifestOut, text)) {
    std::cerr << "nuvro-pkgbuild: cannot write " << manifestOut << "\n";
    return 1;
  }
  return 0;
}
