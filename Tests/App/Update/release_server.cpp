/*
 * Builds a release on disk, packs and signs it, and serves its feed and archive over loopback
 * HTTP. The feed that publish writes and the settings that options returns share one key pair and
 * one server address, so an updater made from those options checks archives against the key that
 * signed them.
 */
#include "release_server.h"

#include "update_fixtures.h"

namespace nv::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

ReleaseServer::ReleaseServer(fs::path workFolder)
    : keys(*update::generateEd25519KeyPair()), work_(std::move(workFolder)) {}

std::string ReleaseServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(http.port()) + path;
}

void ReleaseServer::publish(const Release& r, const std::function<void(const fs::path&)>& fill) {
  const fs::path folder = work_ / "release";
  // Starts from an empty folder so that nothing from an earlier publish ends up in this archive.
  fs::remove_all(folder);
  fs::create_directories(folder);
  // With version "200" and archiveVersion "300", the feed announces 200 while the packed bundle
  // says 300.
  const fs::path bundle =
      makeAppBundle(folder, r.archiveVersion.empty() ? r.version : r.archiveVersion, "new",
                    "com.nuvro.app", r.display);
  if (fill) fill(bundle);
  std::string archive = archiveOf(bundle);
  std::string signature;
  if (r.signature != Release::Signature::none)
    signature = " update:edSignature=\"" + *update::signEd25519(keys.privateKey, archive) + "\"";
  // Must come after signing: the signature covers the original bytes, and flipping one bit leaves
  // the size unchanged.
  if (r.signature == Release::Signature::tampered) archive[archive.size() / 2] ^= 0x01;
  const std::string feed =
      "<rss xmlns:update=\"u\" xmlns:nuvro=\"n\"><channel><item>"
      "<update:version>" +
      r.version + "</update:version><update:shortVersionString>" + r.display +
      "</update:shortVersionString>" + r.extra + "<enclosure url=\"" + url("/Nuvro.tar.gz") + "\"" +
      signature + "/></item></channel></rss>";
  http.route("/appcast.xml", 200, feed);
  http.route("/Nuvro.tar.gz", 200, archive);
}

bool ReleaseServer::archiveRequested() const {
  for (const auto& r : http.requests())
    if (r.path == "/Nuvro.tar.gz") return true;
  return false;
}

update::Updater::Options ReleaseServer::options(const fs::path& installed,
                                                const update::InstallChoice* choice,
                                                std::vector<fs::path>* relaunched) const {
  update::Updater::Options o;
  o.settings.feedUrl = url("/appcast.xml");
  o.settings.publicKey = keys.publicKey;
  o.settings.checkInterval = 0s;
  o.settings.bundlePath = installed;
  o.settings.feedLimits = {2000ms, 3000ms, 64 * 1024};
  o.settings.archiveLimits = {2000ms, 3000ms, 16 * 1024 * 1024};
  o.delegateQueue = dispatch::Queue::main();
  // Holds the pointer, not the answer, so a test may change its choice after the updater exists;
  // the pointed-to value must outlive the updater.
  o.userDriver = [choice](const update::AppcastItem&, update::CheckKind) { return *choice; };
  // Reports success without starting anything.
  o.relaunch = [relaunched](const fs::path& bundle) {
    relaunched->push_back(bundle);
    return true;
  };
  return o;
}

}  // namespace nv::test
