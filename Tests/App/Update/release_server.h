// The release side of the app's update tests: a key pair made for the test, and one release (a
// feed of one item and the archive of a new app bundle signed with that key) served on
// 127.0.0.1, with the updater options that point an app bundle at it.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Platform/Update/ed25519.h"
#include "Platform/Update/updater.h"
#include "loopback_http.h"

namespace nv::test {

struct Release {
  std::string version;         // the feed item's version
  std::string display;         // its display version (also the new bundle's short version)
  std::string extra;           // more elements of the item, e.g. its flags
  std::string archiveVersion;  // the bundle version inside the archive; empty: `version`
  enum class Signature { valid, tampered, none };
  Signature signature = Signature::valid;  // tampered: a byte of the served archive changed
};

class ReleaseServer {
 public:
  // Builds releases under `workFolder`.
  explicit ReleaseServer(std::filesystem::path workFolder);

  // Serves /appcast.xml and /Nuvro.tar.gz for the release from now on. `fill` may add files to
  // the new bundle (marker "new" in its nuvro-app) before it is packed.
  void publish(const Release& release,
               const std::function<void(const std::filesystem::path& bundle)>& fill = {});

  std::string url(const std::string& path) const;
  bool archiveRequested() const;

  // An updater of `installed` on this server's feed and key: no scheduled checks, feed and
  // archive limits of 2 s to connect and 3 s in all, callbacks on the main queue, the user's
  // answer read from *choice when asked, relaunches recorded in *relaunched.
  update::Updater::Options options(const std::filesystem::path& installed,
                                   const update::InstallChoice* choice,
                                   std::vector<std::filesystem::path>* relaunched) const;

  LoopbackHttpServer http;
  update::Ed25519KeyPair keys;

 private:
  std::filesystem::path work_;
};

}  // namespace nv::test
