/*
 * Exercises the preferences store through its files: where they lie, how typed reads treat other
 * types, what survives damage and how several processes share one domain. Tests write through set,
 * then check either the typed reads or the raw bytes on disk. Damage is made by overwriting the
 * file behind the store's back, so the next read or write has to notice it. The multi-process
 * tests fork children that open the same domain by name, and collect their results as exit codes
 * through reap.
 */
#include "Platform/Preferences/preferences.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "Platform/Log/log.h"
#include "temp_sysroot.h"

namespace {

using nv::plist::Array;
using nv::plist::Data;
using nv::plist::Dictionary;
using nv::plist::Value;
using nv::prefs::Preferences;

class PreferencesTest : public nv::test::SysRootTest {
 protected:
  Preferences app{"com.nuvro.app"};
};

// Waits for a forked child and returns its exit status (-1 if it did not exit normally).
int reap(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(PreferencesTest, StoresUnderHomeLibraryPreferencesAsPrivateXml) {
  EXPECT_EQ(app.file(), sys.home() / "Library/Preferences/com.nuvro.app.plist");
  ASSERT_TRUE(app.set("masterEnabled", false));
  std::ifstream in(app.file());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("<key>masterEnabled</key>"), std::string::npos);
  EXPECT_NE(text.find("<false/>"), std::string::npos);
  // Masking with perms::all leaves just the mode bits, so the comparison demands exactly 0600 for
  // the file and, below, 0700 for its folder.
  auto perms = std::filesystem::status(app.file()).permissions() & std::filesystem::perms::all;
  EXPECT_EQ(perms, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto folderPerms =
      std::filesystem::status(app.file().parent_path()).permissions() & std::filesystem::perms::all;
  EXPECT_EQ(folderPerms, std::filesystem::perms::owner_all);
}

// One row: what is stored, and what each typed read gives (nullopt = reads as missing).
struct TypedCase {
  const char* name;
  Value stored;
  std::optional<bool> asBool;
  std::optional<int64_t> asInt;
  std::optional<double> asDouble;
  std::optional<std::string> asString;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in failure
// messages instead of its raw bytes.
void PrintTo(const TypedCase& c, std::ostream* os) { *os << c.name; }

class TypedReadTest : public nv::test::SysRootTest,
                      public ::testing::WithParamInterface<TypedCase> {};

// A mismatch hides the value from that typed read only: contains and the untyped value still
// report it, so a caller can tell a wrong type from an absent key.
TEST_P(TypedReadTest, AnotherTypeReadsAsMissing) {
  const TypedCase& c = GetParam();
  Preferences p("com.nuvro.app");
  ASSERT_TRUE(p.set("k", c.stored));
  EXPECT_EQ(p.boolValue("k"), c.asBool);
  EXPECT_EQ(p.intValue("k"), c.asInt);
  EXPECT_EQ(p.doubleValue("k"), c.asDouble);
  EXPECT_EQ(p.stringValue("k"), c.asString);
  EXPECT_TRUE(p.contains("k"));
  EXPECT_EQ(p.value("k"), c.stored);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TypedReadTest,
    ::testing::Values(
        TypedCase{"bool", Value(true), true, std::nullopt, std::nullopt, std::nullopt},
        // The daemon's consent check: a number 1 is not a boolean.
        TypedCase{"int_is_not_bool", Value(1), std::nullopt, 1, 1.0, std::nullopt},
        TypedCase{"double", Value(20.5), std::nullopt, std::nullopt, 20.5, std::nullopt},
        TypedCase{"string_is_not_number", Value("28.8"), std::nullopt, std::nullopt, std::nullopt,
                  "28.8"},
        TypedCase{"data", Value(Data{1, 2}), std::nullopt, std::nullopt, std::nullopt,
                  std::nullopt},
        TypedCase{"dictionary", Value(Dictionary{{"kind", Value("system")}}), std::nullopt,
                  std::nullopt, std::nullopt, std::nullopt}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(PreferencesTest, MissingFileOrKeyReadsAsMissingAndRemoveDeletesOnlyThatKey) {
  EXPECT_FALSE(app.contains("com.nuvro.telemetryEnabled"));
  EXPECT_FALSE(app.boolValue("masterEnabled").has_value());
  EXPECT_TRUE(app.all().empty());
  ASSERT_TRUE(app.set("selectedInputUID", "BuiltInMic"));
  ASSERT_TRUE(app.set("strengthDb", 12.0));
  ASSERT_TRUE(app.remove("selectedInputUID"));
  // Removing a key that is not there counts as success.
  ASSERT_TRUE(app.remove("never-there"));
  EXPECT_FALSE(app.contains("selectedInputUID"));
  EXPECT_EQ(app.doubleValue("strengthDb"), 12.0);
}

TEST_F(PreferencesTest, KeepsStructuredRecordsAndData) {
  Dictionary pending{{"kind", Value("system")}, {"version", Value("1.4.0")}};
  ASSERT_TRUE(app.set("com.nuvro.pendingUpdate", pending));
  std::string json = R"({"version":1,"step":"audioTest"})";
  // The JSON text is stored as raw bytes, and must come back byte for byte rather than as a parsed
  // structure.
  ASSERT_TRUE(app.set("com.nuvro.onboardingProgress", Data(json.begin(), json.end())));
  EXPECT_EQ(app.dictionaryValue("com.nuvro.pendingUpdate"), pending);
  std::optional<Data> d = app.dataValue("com.nuvro.onboardingProgress");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(std::string(d->begin(), d->end()), json);
}

TEST_F(PreferencesTest, CorruptFileReadsAsEmptyAndNextWriteRepairsIt) {
  // Nothing has been set yet, so the folder may not exist, and an output stream would not create
  // it.
  std::filesystem::create_directories(app.file().parent_path());
  std::ofstream(app.file()) << "not a plist";
  EXPECT_FALSE(app.contains("masterEnabled"));
  ASSERT_TRUE(app.set("masterEnabled", true));
  EXPECT_EQ(app.boolValue("masterEnabled"), true);
}

std::string fileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The damaged files kept beside `file`.
std::vector<std::filesystem::path> keptAside(const std::filesystem::path& file) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
    if (entry.path().filename().string().starts_with(file.filename().string() + ".damaged-"))
      found.push_back(entry.path());
  }
  return found;
}

// Each case stores the same four settings, spoils the file and reads it back. The expected results
// rely on the keys being written in sorted order, as listed here: damage at one key costs that
// pair and all later ones, while the pairs before it stay.
TEST_F(PreferencesTest, ADamagedFileIsKeptAsideLoggedAndWhatCanBeReadIsKept) {
  const Dictionary stored{{"com.nuvro.telemetryEnabled", Value(true)},
                          {"masterEnabled", Value(false)},
                          {"selectedInputUID", Value("usb-1")},
                          {"strengthDb", Value(12.5)}};
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> spoil;
    Dictionary kept;
  };
  const auto cutBefore = [](const char* key) {
    return [key](const std::string& xml) {
      // The writer starts each root key's line with one tab. Stepping back one character drops
      // that tab too, so the text ends right after the previous pair's line.
      return xml.substr(0, xml.find(std::string("<key>") + key) - 1);
    };
  };
  // From the line of `key` on (from the start without one).
  const auto randomFrom = [](const char* key) {
    return [key](const std::string& xml) {
      // The fixed seed gives the same 700 bytes in every run, so a failure can be repeated.
      std::mt19937 random(700);
      std::string out =
          key == nullptr ? std::string() : xml.substr(0, xml.find(std::string("<key>") + key) - 1);
      for (int i = 0; i < 700; ++i) out += static_cast<char>(random());
      return out;
    };
  };
  // Cutting just before "12.5" leaves the strength's key without a finished value, so three pairs
  // survive. The last case is a valid list whose root is an array, so there are no pairs to keep
  // and it counts as damage as well.
  const Case cases[] = {
      {"cut before the input",
       cutBefore("selectedInputUID"),
       {{"com.nuvro.telemetryEnabled", Value(true)}, {"masterEnabled", Value(false)}}},
      {"cut inside the strength",
       [](const std::string& xml) { return xml.substr(0, xml.find("12.5")); },
       {{"com.nuvro.telemetryEnabled", Value(true)},
        {"masterEnabled", Value(false)},
        {"selectedInputUID", Value("usb-1")}}},
      {"700 random bytes in its place", randomFrom(nullptr), {}},
      {"700 random bytes from the second setting on",
       randomFrom("masterEnabled"),
       {{"com.nuvro.telemetryEnabled", Value(true)}}},
      {"another kind of property list",
       [](const std::string&) { return toXml(Value(Array{Value("masterEnabled")})); },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the folder also removes the copy set aside by the previous case; otherwise the
    // count of one below would fail from the second case on.
    std::filesystem::remove_all(app.file().parent_path());
    for (const auto& [key, value] : stored) ASSERT_TRUE(app.set(key, value));
    const std::string damaged = c.spoil(fileBytes(app.file()));
    // The temporary stream closes at the end of this statement, so the damaged bytes are on disk
    // before the store reads them.
    std::ofstream(app.file(), std::ios::binary | std::ios::trunc) << damaged;

    nv::log::MemorySink sink(true);
    // This read alone must set the damaged file aside and log it; no write is needed to trigger
    // that.
    EXPECT_EQ(app.all(), c.kept);
    const auto aside = keptAside(app.file());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(fileBytes(aside[0]), damaged) << "kept exactly as found";
    ASSERT_EQ(sink.count("is damaged"), 1u);
    EXPECT_TRUE(sink.contains(aside[0].string())) << sink.messages()[0];
    EXPECT_TRUE(sink.contains(app.file().string()));

    // From now on the kept values are the store: read again, or written to, they stay, and
    // the damaged file is neither touched nor set aside a second time.
    EXPECT_EQ(app.all(), c.kept);
    ASSERT_TRUE(app.set("strengthDb", 20.0));
    // None of the cases keeps strengthDb, so the expected store is the kept pairs plus this one
    // new value.
    Dictionary expected = c.kept;
    expected["strengthDb"] = Value(20.0);
    EXPECT_EQ(app.all(), expected);
    EXPECT_EQ(keptAside(app.file()).size(), 1u);
    EXPECT_EQ(fileBytes(aside[0]), damaged);
    EXPECT_EQ(sink.count("is damaged"), 1u);
  }
}

TEST_F(PreferencesTest, AWriteToADamagedFileKeepsItAsideAndKeepsWhatCanBeRead) {
  ASSERT_TRUE(app.set("masterEnabled", false));
  ASSERT_TRUE(app.set("strengthDb", 12.5));
  const std::string whole = fileBytes(app.file());
  // "<key>" takes five characters, so adding 8 cuts after "<key>str", in the middle of the key's
  // name. Only masterEnabled is still whole.
  const std::string cut = whole.substr(0, whole.find("<key>strengthDb") + 8);
  std::ofstream(app.file(), std::ios::binary | std::ios::trunc) << cut;
  // The sink exists before the fork, so the child logs into its own copy of it. That is why this
  // process counts zero messages further down.
  nv::log::MemorySink sink(true);
  // Another process writes first, without reading.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // _exit ends the child at once, so it neither runs the rest of the test nor flushes output
  // buffers copied from the parent. The exit code carries the result of set.
  if (pid == 0) _exit(Preferences("com.nuvro.app").set("selectedInputUID", "usb-1") ? 0 : 1);
  EXPECT_EQ(reap(pid), 0);
  EXPECT_EQ(app.all(),
            (Dictionary{{"masterEnabled", Value(false)}, {"selectedInputUID", Value("usb-1")}}));
  const auto aside = keptAside(app.file());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(fileBytes(aside[0]), cut);
  EXPECT_EQ(sink.count("is damaged"), 0u) << "the other process logged it, not this one";
}

TEST_F(PreferencesTest, DomainsAreSeparateFilesAndAnotherDomainIsReadable) {
  ASSERT_TRUE(app.set("com.nuvro.telemetryEnabled", true));
  ASSERT_TRUE(app.set("com.nuvro.installationId", "6F1C2A8E-0B0D-4C43-9D8E-2B7F7F0C1A11"));
  Preferences other("com.nuvro.daemon");
  EXPECT_FALSE(other.contains("com.nuvro.telemetryEnabled"));
  // The daemon reads the app's domain by name.
  Preferences fromDaemon("com.nuvro.app");
  EXPECT_EQ(fromDaemon.boolValue("com.nuvro.telemetryEnabled"), true);
  // A UUID's text has 32 hex digits and 4 hyphens, hence 36 characters.
  EXPECT_EQ(fromDaemon.stringValue("com.nuvro.installationId")->size(), 36u);
}

TEST_F(PreferencesTest, WriteFailsCleanlyWhenTheFolderCannotBeMade) {
  std::filesystem::create_directories(sys.home() / "Library");
  // A regular file at the folder's path makes creating the folder impossible. Library itself must
  // exist first, or this file could not be written.
  std::ofstream(sys.home() / "Library/Preferences") << "a file where the folder belongs";
  EXPECT_FALSE(app.set("masterEnabled", true));
  EXPECT_FALSE(app.contains("masterEnabled"));
}

// Two pipes fix the order of events: the parent stores 7.5 and wakes the child, the child checks
// it, writes its own key and answers, and only then does the parent read that key. Without them
// either side could look too early.
TEST_F(PreferencesTest, AnotherProcessSeesEachWriteAtItsNextRead) {
  ASSERT_TRUE(app.set("strengthDb", 1.0));
  int toChild[2];
  int toParent[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(toParent), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Child: a separate store object in another process, told when to look.
    Preferences reader("com.nuvro.app");
    char go = 0;
    // The exit code tells which step failed: 1 for the wake-up or the read, 2 for the write, 3 for
    // the answer.
    int code = 0;
    if (read(toChild[0], &go, 1) != 1 || reader.doubleValue("strengthDb") != 7.5) code = 1;
    if (code == 0 && !reader.set("selectedInputUID", "USB-1")) code = 2;
    char done = 'x';
    // The answer is sent even after a failed check, because the parent blocks on it before it
    // collects the exit code.
    if (write(toParent[1], &done, 1) != 1) code = 3;
    _exit(code);
  }
  // Written after the fork, so the child's copied memory cannot hold it. A child that still sees
  // 1.0 has not gone back to the file.
  ASSERT_TRUE(app.set("strengthDb", 7.5));
  char go = 'g';
  ASSERT_EQ(write(toChild[1], &go, 1), 1);
  char done = 0;
  ASSERT_EQ(read(toParent[0], &done, 1), 1);
  EXPECT_EQ(app.stringValue("selectedInputUID"), "USB-1");
  EXPECT_EQ(reap(pid), 0);
  for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) close(fd);
}

// Every writer adds its own keys to one shared file. If two of them read the same state and each
// wrote it back with one key added, the later write would drop the other's key, so each set has to
// be serialised between processes.
TEST_F(PreferencesTest, ConcurrentWritersInSeveralProcessesLoseNoKey) {
  constexpr int kProcesses = 4;
  constexpr int kKeys = 25;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Preferences w("com.nuvro.app");
      for (int k = 0; k < kKeys; ++k) {
        if (!w.set("p" + std::to_string(p) + "k" + std::to_string(k), k)) _exit(1);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  // Meanwhile this process reads: the file is always whole (never empty once written).
  bool sawTorn = false;
  for (int i = 0; i < 200; ++i) {
    // The file may not exist until the first child has written, so absence is not an error here.
    // Once it exists, each read must parse, even while writers are replacing it.
    if (std::filesystem::exists(app.file()) && !nv::plist::readFile(app.file()).has_value())
      sawTorn = true;
  }
  // All children must have finished before the final read, or keys still to be written would look
  // lost.
  for (pid_t pid : children) EXPECT_EQ(reap(pid), 0);
  EXPECT_FALSE(sawTorn);
  Dictionary all = app.all();
  // Key names combine process and index, from p0k0 to p3k24, so none collide and 4 * 25 = 100 must
  // be present.
  EXPECT_EQ(all.size(), static_cast<size_t>(kProcesses * kKeys));
  EXPECT_EQ(app.intValue("p3k24"), 24);
}

}  // namespace
