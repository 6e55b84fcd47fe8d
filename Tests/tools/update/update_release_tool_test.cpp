// nuvro-update-release as a releaser runs it: a key pair, an archive of the bundle, a feed whose
// signature verifies with the printed public key and whose archive unpacks to the bundle.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "Platform/Update/appcast.h"
#include "Platform/Update/archive.h"
#include "Platform/Update/ed25519.h"
#include "temp_sysroot.h"
#include "update_fixtures.h"

namespace nv::update {
namespace {
namespace fs = std::filesystem;

// Runs the tool; its standard output and exit status.
std::pair<std::string, int> run(const std::string& args) {
  const std::string command = std::string(NV_UPDATE_RELEASE) + " " + args + " 2>/dev/null";
  FILE* p = popen(command.c_str(), "r");
  std::string out;
  char buf[512];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(UpdateReleaseTool, KeyArchiveAndFeedFitTogether) {
  test::TempSysRoot sys;
  const fs::path dir = sys.base();
  const auto bundle = test::makeAppBundle(dir / "build", "200", "new");
  const std::string key = (dir / "release.key").string();
  const std::string archive = (dir / "Nuvro-2.0.tar.gz").string();
  const std::string feed = (dir / "appcast.xml").string();

  const auto [publicKey, keygenStatus] = run("keygen --private-key " + key);
  ASSERT_EQ(keygenStatus, 0);
  struct stat st {};
  ASSERT_EQ(stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the private key is the releaser's alone

  ASSERT_EQ(run("archive " + bundle.string() + " " + archive).second, 0);
  ASSERT_EQ(run("feed --private-key " + key + " --archive " + archive +
                " --url https://updates.example.com/Nuvro-2.0.tar.gz --version 200"
                " --display-version 2.0 --element nuvro:system-update=true --out " +
                feed)
                .second,
            0);

  std::string error;
  const auto parsed = parseAppcast(test::readText(feed), &error);
  ASSERT_TRUE(parsed) << error;
  ASSERT_EQ(parsed->items.size(), 1u);
  const auto& item = parsed->items[0];
  EXPECT_EQ(item.versionText, "200");
  EXPECT_EQ(item.displayVersion, "2.0");
  EXPECT_EQ(std::get<std::string>(item.properties.at("nuvro:system-update")), "true");
  const std::string bytes = test::readText(archive);
  ASSERT_TRUE(item.enclosure);
  EXPECT_EQ(item.enclosure->length, bytes.size());
  EXPECT_TRUE(verifyEd25519(publicKey, item.enclosure->edSignature, bytes));
  EXPECT_EQ(run("sign --private-key " + key + " " + archive).first, item.enclosure->edSignature);

  fs::create_directories(dir / "out");
  ASSERT_TRUE(extractArchiveSafely(bytes, dir / "out", &error)) << error;
  EXPECT_EQ(test::readText(dir / "out/Nuvro.app/Contents/MacOS/nuvro-app"), "new");

  // A bad element and a file that is no key are refused.
  EXPECT_NE(run("feed --private-key " + key + " --archive " + archive +
                " --url https://x --version 2 --element novalue --out " + feed)
                .second,
            0);
  EXPECT_NE(run("sign --private-key " + archive + " " + archive).second, 0);
}

}  // namespace
}  // namespace nv::update
