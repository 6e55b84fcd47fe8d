/*
 * Runs the signing tool and the development identity script as separate processes and judges them
 * by exit status and printed text. The fixture puts a copy of the sleeper into the test's system
 * root and sets the cache variable, which the commands inherit through the environment. The tests
 * then sign, trust and verify that copy, and the order matters because every command builds on the
 * files earlier ones left. The expected status is 0 for success, 1 for a refusal and 2 for
 * arguments the tool or script cannot use.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "Platform/CodeSign/settings.h"
#include "Platform/CodeSign/signature.h"
#include "Platform/SysRoot/sysroot.h"
#include "temp_sysroot.h"
#include "test_child.h"

namespace {

namespace fs = std::filesystem;

struct CommandResult {
  // Stays -1 when the command could not be started or did not exit by itself, for example when a
  // signal ended it.
  int status = -1;
  std::string output;  // standard output and error together
};

// The command goes through a shell, so arguments with spaces or quotes must arrive already quoted.
// Output is read to its end before pclose, because a command with much to print would otherwise
// block on a full pipe or lose its reader.
CommandResult run(const std::string& command) {
  CommandResult r;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int raw = pclose(p);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return r;
}

class CodesignTool : public nv::test::SysRootTest {
 protected:
  void SetUp() override {
    setenv("NUVRO_CACHE", (sys.base() / "cache").c_str(), 1);
    unsetenv("NUVRO_TEAM_ID");
    program = sys.root() / "Applications/Nuvro.app/Contents/MacOS/nuvro-app";
    fs::create_directories(program.parent_path());
    // Signing works on this copy, so the built sleeper stays unsigned for the next test.
    fs::copy_file(NV_SLEEPER_PATH, program);
  }
  void TearDown() override { unsetenv("NUVRO_CACHE"); }

  // The script gets the tool's path as its first argument, so empty args still leave it one.
  std::string script(const std::string& args) {
    return std::string(NV_DEV_IDENTITY) + " " + NV_CODESIGN_TOOL + " " + args;
  }
  std::string tool(const std::string& args) { return std::string(NV_CODESIGN_TOOL) + " " + args; }

  fs::path program;
  // The single quotes belong to the value: they make the shell pass the whole requirement, inner
  // double quotes included, as one argument.
  const std::string appReq =
      "'identifier \"com.nuvro.app\" and anchor apple generic and certificate "
      "leaf[subject.OU] = \"Q3ZL8T5MXR\"'";
};

TEST_F(CodesignTool, DevelopmentIdentitySignsWhatTheAppRequirementAccepts) {
  CommandResult made = run(script(""));
  ASSERT_EQ(made.status, 0) << made.output;
  // Standard error is merged into the output, so a stray warning would fail this exact comparison
  // too.
  EXPECT_EQ(made.output, (sys.base() / "cache/dev-pki").string() + "\n");
  std::string root;
  ASSERT_TRUE(nv::codesign::readFile(sys.base() / "cache/dev-pki/root/cert.pem", &root));

  // Before the root is trusted the signature is valid but vouched for by nobody.
  ASSERT_EQ(run(script("sign developer com.nuvro.app " + program.string())).status, 0);
  CommandResult untrusted = run(tool("verify " + program.string()));
  EXPECT_EQ(untrusted.status, 1);
  EXPECT_NE(untrusted.output.find("OSStatus=-66996"), std::string::npos) << untrusted.output;

  ASSERT_EQ(run(script("trust")).status, 0);
  // The developer authority is recorded, so package checks know the fingerprint to expect.
  unsetenv("NUVRO_DEVELOPER_CA_FINGERPRINTS");
  EXPECT_EQ(nv::codesign::settings::developerAuthorityFingerprints().size(), 1u);
  CommandResult ok = run(tool("verify -R " + appReq + " " + program.string()));
  EXPECT_EQ(ok.status, 0) << ok.output;

  CommandResult shown = run(tool("display " + program.string()));
  ASSERT_EQ(shown.status, 0) << shown.output;
  // The closing newline keeps a longer value from matching. The order of the lines is not checked.
  for (const char* line : {"Identifier=com.nuvro.app\n",
                           "Authority=Developer ID Application: Nuvro Labs (Q3ZL8T5MXR)\n",
                           "Authority=Developer ID Certification Authority\n",
                           "Authority=Nuvro Platform Root CA\n", "TeamIdentifier=Q3ZL8T5MXR\n"}) {
    EXPECT_NE(shown.output.find(line), std::string::npos) << line << " in\n" << shown.output;
  }

  // A second run keeps the keys it made.
  ASSERT_EQ(run(script("")).status, 0);
  std::string again;
  ASSERT_TRUE(nv::codesign::readFile(sys.base() / "cache/dev-pki/root/cert.pem", &again));
  EXPECT_EQ(again, root);
}

TEST_F(CodesignTool, RefusalsAndUsageErrors) {
  CommandResult unsignedRun = run(tool("verify " + program.string()));
  EXPECT_EQ(unsignedRun.status, 1);
  EXPECT_NE(unsignedRun.output.find("code object is not signed (OSStatus=-67062)"),
            std::string::npos)
      << unsignedRun.output;
  EXPECT_EQ(run(tool("display " + program.string())).status, 1);

  ASSERT_EQ(run(script("sign platform com.nuvro.app " + program.string())).status, 0);
  ASSERT_EQ(run(script("trust")).status, 0);
  // The platform's own identity has no team: the app requirement refuses it.
  CommandResult noTeam = run(tool("verify -R " + appReq + " " + program.string()));
  EXPECT_EQ(noTeam.status, 1);
  EXPECT_NE(noTeam.output.find("OSStatus=-67050"), std::string::npos) << noTeam.output;

  std::string pki = (sys.base() / "cache/dev-pki").string();
  CommandResult again =
      run(tool("sign -s " + pki + "/developer -i com.nuvro.app " + program.string()));
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.output.find("is already signed"), std::string::npos);
  // With -f the existing signature is no obstacle, so the refusal comes from the space in the
  // identifier.
  EXPECT_EQ(run(tool("sign -s " + pki + "/developer -i 'bad id' -f " + program.string())).status,
            1);
  // The requirement breaks off after "and", so it does not compile; that counts as a usage error,
  // not as a failed check.
  EXPECT_EQ(run(tool("verify -R 'anchor apple and' " + program.string())).status, 2);
  EXPECT_EQ(run(script("sign nobody com.nuvro.app " + program.string())).status, 2);
}

TEST_F(CodesignTool, VerifiesARunningProcess) {
  ASSERT_EQ(run(script("trust")).status, 0);
  ASSERT_EQ(run(script("sign developer com.nuvro.app " + program.string())).status, 0);
  // Started after signing, so the process runs the signed file. It blocks reading its standard
  // input and is still there when the tool looks.
  nv::codesign::test::Child child(program);
  ASSERT_GT(child.pid(), 0);
  CommandResult r = run(tool("verify --pid " + std::to_string(child.pid()) + " -R " + appReq));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("satisfies its requirement"), std::string::npos) << r.output;
  // Saved first, because stop() resets the pid to -1. It also reaps the child, so not even a
  // zombie keeps the number.
  pid_t gone = child.pid();
  child.stop();
  EXPECT_EQ(run(tool("verify --pid " + std::to_string(gone) + " -R " + appReq)).status, 1);
}

}  // namespace
