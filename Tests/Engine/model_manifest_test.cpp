// Manifest reader and preflight: the format's rules, one table row per rule, and the preflight's
// file checks on real files, links and checksums.
#include "Engine/model_manifest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <functional>
#include <string>

#include "test_models.h"

namespace {

namespace fs = std::filesystem;
using nv::test::ManifestFields;

// 64 hex digits, the only length the manifest accepts. The parse tests check the form of the sum,
// not a file behind it, so the rows below can cut it to 63 digits, extend it to 65 or put a 'g' at
// index 10.
constexpr char kSum[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The valid starting point of the parse tests: 16000 Hz, n_fft 320, hop 160 and so 320 / 2 + 1 =
// 161 bins. Rows further down search the rendered text for pieces such as "16000" and "inside
// quotes" keys, so a changed value here also needs those searches changed.
ManifestFields fields161() {
  ManifestFields f = nv::test::geometryFor(161);
  f.id = "dpdfnet2";
  f.displayName = "DPDFNet 2";
  f.onnxPath = "dpdfnet2.onnx";
  f.checksum = kSum;
  return f;
}

// Changes only the first match. A search text that is not found fails the running test, so a row
// cannot pass merely because its edit did nothing. The check is EXPECT and not ASSERT because
// ASSERT returns without a value, which a function returning a string does not allow.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

int parse(const std::string& text, nv_model_manifest* out) {
  return nv_model_manifest_parse(text.data(), text.size(), out);
}

// The text is a function rather than a string, so each row builds its text inside the loop, and a
// failed search in replaced() is reported while that row runs.
struct ParseCase {
  const char* name;
  std::function<std::string()> text;
  bool accepted;
};

// Must itself be accepted: a refused row says something about its rule only because the unedited
// text passes.
std::string base() { return nv::test::manifestText(fields161()); }
// Edits the fields before they become text, while replaced() edits the finished text. The second
// way is for what the fields cannot express, such as a quoted number, a missing key or a shape of
// the wrong rank.
std::string with(std::function<void(ManifestFields&)> edit) {
  ManifestFields f = fields161();
  edit(f);
  return nv::test::manifestText(f);
}

TEST(ManifestParse, ValidManifestFillsEveryField) {
  nv_model_manifest m{};
  ASSERT_EQ(parse(base(), &m), 0);
  EXPECT_STREQ(m.id, "dpdfnet2");
  EXPECT_STREQ(m.display_name, "DPDFNet 2");
  EXPECT_STREQ(m.tier, "balanced");
  EXPECT_STREQ(m.runtime, "onnx");
  EXPECT_STREQ(m.execution_provider, "cpu");
  EXPECT_STREQ(m.stft_window, "vorbis");
  EXPECT_STREQ(m.onnx_path, "dpdfnet2.onnx");
  EXPECT_STREQ(m.checksum_sha256, kSum);
  EXPECT_EQ(m.sample_rate_hz, 16000u);
  EXPECT_EQ(m.channels, 1u);
  EXPECT_EQ(m.n_fft, 320u);
  EXPECT_EQ(m.spec_bins, 161u);
  EXPECT_EQ(m.hop_samples, 160u);
  EXPECT_EQ(m.lookahead_frames, 2u);

  // Parses into the same struct again, so spec_bins has to be overwritten: 161 from the first text
  // becomes 960 / 2 + 1 = 481.
  ManifestFields f48 = nv::test::geometryFor(481, fields161());
  ASSERT_EQ(parse(nv::test::manifestText(f48), &m), 0);
  EXPECT_EQ(m.spec_bins, 481u);
}

TEST(ManifestParse, RulesOfTheFormat) {
  // Limits are tested from both sides: lookahead 1 and 8 pass while 0 and 9 fail, and an id of 63
  // characters passes while 64 fails. The rate 4294983296 is 2^32 + 16000, so a reader that kept
  // only the low 32 bits would see a valid 16000. The 16000/960/480 row drops the tensor specs so
  // that no shape can be the cause of its refusal. "a..onnx" climbs nowhere and is still refused,
  // as the rule looks at the two dots and not at path parts.
  const ParseCase cases[] = {
      {"schema 2", [] { return with([](auto& f) { f.schemaVersion = 2; }); }, false},
      {"channels 2", [] { return with([](auto& f) { f.channels = 2; }); }, false},
      {"lookahead 0", [] { return with([](auto& f) { f.lookaheadFrames = 0; }); }, false},
      {"lookahead 1", [] { return with([](auto& f) { f.lookaheadFrames = 1; }); }, true},
      {"lookahead 8", [] { return with([](auto& f) { f.lookaheadFrames = 8; }); }, true},
      {"lookahead 9", [] { return with([](auto& f) { f.lookaheadFrames = 9; }); }, false},
      {"tier light", [] { return with([](auto& f) { f.tier = "light"; }); }, true},
      {"tier hq", [] { return with([](auto& f) { f.tier = "hq"; }); }, true},
      {"tier ultra", [] { return with([](auto& f) { f.tier = "ultra"; }); }, false},
      {"runtime", [] { return with([](auto& f) { f.runtime = "coreml"; }); }, false},
      {"provider", [] { return with([](auto& f) { f.executionProvider = "ane"; }); }, false},
      {"window", [] { return with([](auto& f) { f.window = "hann"; }); }, false},
      {"geometry 16000/960/480",
       [] { return with([](auto& f) { f.sampleRateHz = 16000, f.nFft = 960, f.hop = 480, f.withTensorSpecs = false; }); },
       false},
      {"geometry 48000/320/160",
       [] { return with([](auto& f) { f.sampleRateHz = 48000; }); }, false},
      {"quoted hop", [] { return replaced(base(), "\"hop\": 160", "\"hop\": \"160\""); }, false},
      {"fractional rate", [] { return replaced(base(), "16000", "16000.0"); }, true},
      {"negative channels", [] { return replaced(base(), "\"channels\": 1", "\"channels\": -1"); }, false},
      {"rate above 32 bits", [] { return replaced(base(), "16000", "4294983296"); }, false},
      {"missing hop", [] { return replaced(base(), "\"hop\": 160,", ""); }, false},
      {"missing display_name", [] { return replaced(base(), "\"display_name\"", "\"name\""); }, false},
      {"id with dot", [] { return with([](auto& f) { f.id = "dpd.fnet"; }); }, false},
      {"id with space", [] { return with([](auto& f) { f.id = "dpd fnet"; }); }, false},
      {"id of 63", [] { return with([](auto& f) { f.id = std::string(63, 'a'); }); }, true},
      {"id of 64", [] { return with([](auto& f) { f.id = std::string(64, 'a'); }); }, false},
      {"id with - and _", [] { return with([](auto& f) { f.id = "Dpd_F-3"; }); }, true},
      {"empty display_name", [] { return with([](auto& f) { f.displayName = ""; }); }, false},
      {"display_name of 64", [] { return with([](auto& f) { f.displayName = std::string(64, 'x'); }); }, false},
      {"absolute onnx_path", [] { return with([](auto& f) { f.onnxPath = "/models/a.onnx"; }); }, false},
      {"climbing onnx_path", [] { return with([](auto& f) { f.onnxPath = "../a.onnx"; }); }, false},
      {"two dots in a name", [] { return with([](auto& f) { f.onnxPath = "a..onnx"; }); }, false},
      {"subdirectory onnx_path", [] { return with([](auto& f) { f.onnxPath = "sub/a.onnx"; }); }, true},
      {"upper-case checksum", [] { return with([](auto& f) { f.checksum = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF"; }); }, true},
      {"checksum of 63", [] { return with([](auto& f) { f.checksum.pop_back(); }); }, false},
      {"checksum of 65", [] { return with([](auto& f) { f.checksum += "0"; }); }, false},
      {"checksum not hex", [] { return with([](auto& f) { f.checksum[10] = 'g'; }); }, false},
      {"id value before id key",
       [] { return replaced(base(), "{\n", "{\n  \"display_name\": \"id\",\n"); }, false},
      {"unknown keys ignored", [] { return replaced(base(), "{\n", "{\n  \"license\": \"MIT\",\n"); }, true},
      {"escape not understood", [] { return with([](auto& f) { f.displayName = "a\\\"b"; }); }, true},
      {"spec shape without spaces",
       [] { return replaced(base(), "[1, 1, 161, 2]", "[1,1,161,2]"); }, true},
      {"spec shape spaces only", [] { return replaced(base(), "[1, 1, 161, 2]", "[1 1 161 2]"); }, true},
      {"spec shape 160", [] { return replaced(base(), "[1, 1, 161, 2]", "[1, 1, 160, 2]"); }, false},
      {"spec shape rank 3", [] { return replaced(base(), "[1, 1, 161, 2]", "[1, 161, 2]"); }, false},
      {"spec shape rank 5", [] { return replaced(base(), "[1, 1, 161, 2]", "[1, 1, 161, 2, 1]"); }, false},
      {"output spec without shape",
       [] { return replaced(base(), "\"output_0_spec\": {\"shape\": [1, 1, 161, 2]}", "\"output_0_spec\": {}"); },
       false},
      {"input spec without shape reads the next shape",
       [] { return replaced(base(), "\"input_0_spec\": {\"shape\": [1, 1, 161, 2]}", "\"input_0_spec\": {}"); },
       true},
      {"output spec wrong only",
       [] {
         std::string t = base();
         // Searching from the output spec onwards leaves the input shape at 161. replaced() would
         // not do here, since it takes the first match in the whole text.
         const size_t out = t.find("\"output_0_spec\"");
         t.replace(t.find("161", out), 3, "481");
         return t;
       },
       false},
      {"no tensor specs", [] { return with([](auto& f) { f.withTensorSpecs = false; }); }, true},
  };
  for (const ParseCase& c : cases) {
    nv_model_manifest m{};
    // The streamed part is evaluated only on failure, so a passing row builds its text once. Rows
    // check acceptance alone, not the values read; the escaped display_name row, for example, does
    // not say what name comes out.
    EXPECT_EQ(parse(c.text(), &m) == 0, c.accepted) << c.name << "\n" << c.text();
  }
}

// Both ids are valid, so the value read shows which one counted: "upstream-1" stands ahead of the
// manifest's own "dpdfnet2".
TEST(ManifestParse, OnlyTheFirstOccurrenceOfAKeyIsRead) {
  // Nesting is not considered: a nested "id" placed first is the one that counts.
  const std::string text = replaced(base(), "{\n", "{\n  \"source\": {\"id\": \"upstream-1\"},\n");
  nv_model_manifest m{};
  ASSERT_EQ(parse(text, &m), 0);
  EXPECT_STREQ(m.id, "upstream-1");
}

TEST(ManifestParse, SizeLimitIsStrictlyBelow4096Bytes) {
  const std::string text = base();
  // Pad with white space before the closing brace to reach an exact size.
  auto sized = [&](size_t size) {
    std::string t = text;
    // Needs size to be at least the length of the text: the subtraction is unsigned and would wrap
    // to a huge count otherwise. The spaces go before the last brace, so the values stay the same
    // and only the length differs between 4095 and 4096.
    t.insert(t.rfind('}'), size - t.size(), ' ');
    return t;
  };
  nv_model_manifest m{};
  EXPECT_EQ(parse(sized(4095), &m), 0);
  EXPECT_EQ(parse(sized(4096), &m), -1);
  // Zero length, a null text and a null output give the same -1 as a bad manifest.
  EXPECT_EQ(nv_model_manifest_parse(text.data(), 0, &m), -1);
  EXPECT_EQ(nv_model_manifest_parse(nullptr, 10, &m), -1);
  EXPECT_EQ(nv_model_manifest_parse(text.data(), text.size(), nullptr), -1);
}

TEST(ManifestParse, TextNeedNotBeTerminatedAndRefusalLeavesOutputAlone) {
  std::string text = base();
  text += "garbage that must not be read \"id\": \"zz\"";
  nv_model_manifest m{};
  // The length passed is that of the plain manifest, so the appended text lies beyond the end the
  // parser was given.
  ASSERT_EQ(nv_model_manifest_parse(text.data(), base().size(), &m), 0);
  EXPECT_STREQ(m.id, "dpdfnet2");

  nv_model_manifest untouched;
  // A nonzero pattern also catches a parser that clears the output before it refuses; with zeroed
  // memory that write would go unseen.
  std::memset(&untouched, 0x7F, sizeof untouched);
  nv_model_manifest copy = untouched;
  const std::string bad = with([](auto& f) { f.channels = 2; });
  ASSERT_EQ(parse(bad, &copy), -1);
  EXPECT_EQ(std::memcmp(&copy, &untouched, sizeof copy), 0);
}

// GoogleTest builds a new fixture for each test, so every test starts with its own model folder
// and can rename, link or damage files without touching the others.
class Preflight : public ::testing::Test {
 protected:
  nv::test::ModelFolder folder;

  // Passes the output pointer through unchanged, null included, and hands back the 0 or -1 of the
  // call.
  int preflight(const fs::path& root, const std::string& text, nv_model_preflight* out) {
    return nv_model_preflight_manifest(root.c_str(), text.data(), text.size(), out);
  }
};

TEST_F(Preflight, AcceptsAVerifiedModelAndNamesItsCanonicalPath) {
  const auto files = folder.add(nv::test::ModelVariant::Identity, 481, "ok");
  nv_model_preflight pf{};
  ASSERT_EQ(preflight(folder.modelRoot(), files.manifestText, &pf), 0);
  // Both sides are made canonical because the test folder's own path may run through a link; the
  // plain model path could then differ from the result although both name the same file.
  EXPECT_EQ(fs::path(pf.onnx_realpath), fs::canonical(files.modelPath));
  EXPECT_STREQ(pf.manifest.id, "ok");
  // The root may be given through a detour; the result is still canonical.
  ASSERT_EQ(preflight(folder.modelRoot() / ".." / "Models" / ".", files.manifestText, &pf), 0);
  EXPECT_EQ(fs::path(pf.onnx_realpath), fs::canonical(files.modelPath));
}

TEST_F(Preflight, ChecksumMustMatchIgnoringCase) {
  const auto files = folder.add(nv::test::ModelVariant::Identity, 161, "sum");
  std::string upper = files.sha256;
  // The cast to unsigned char comes first because toupper is undefined for negative values other
  // than EOF, and plain char may be signed.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  nv_model_preflight pf{};
  EXPECT_EQ(preflight(folder.modelRoot(), replaced(files.manifestText, files.sha256, upper), &pf), 0);

  std::string oneOff = files.sha256;
  // Changes one digit to another hex digit, so the manifest still parses and only the comparison
  // with the file's real sum can refuse it.
  oneOff[40] = oneOff[40] == '0' ? '1' : '0';
  EXPECT_EQ(preflight(folder.modelRoot(), replaced(files.manifestText, files.sha256, oneOff), &pf), -1);

  // The file changed after the manifest was written.
  std::ofstream(files.modelPath, std::ios::app) << "x";
  // The temporary stream above closes at the end of its statement, so the added byte is in the
  // file before the preflight reads it.
  EXPECT_EQ(preflight(folder.modelRoot(), files.manifestText, &pf), -1);
}

TEST_F(Preflight, ModelMustExistInsideTheRoot) {
  const auto files = folder.add(nv::test::ModelVariant::Identity, 161, "inside");
  nv_model_preflight pf{};
  // Only the file name in onnx_path changes; the id "inside" has no ".onnx" after it and is not
  // matched. The manifest stays valid and the refusal comes from looking for the file.
  const std::string missing = replaced(files.manifestText, "inside.onnx", "gone.onnx");
  EXPECT_EQ(preflight(folder.modelRoot(), missing, &pf), -1);
  EXPECT_EQ(preflight(folder.root() / "no-such-root", files.manifestText, &pf), -1);
  EXPECT_EQ(nv_model_preflight_manifest("", files.manifestText.data(), files.manifestText.size(), &pf), -1);
  // Calls the function directly because the helper takes an fs::path, which cannot be built from a
  // null pointer.
  EXPECT_EQ(nv_model_preflight_manifest(nullptr, files.manifestText.data(), files.manifestText.size(), &pf), -1);
  EXPECT_EQ(preflight(folder.modelRoot(), files.manifestText, nullptr), -1);
  // A directory where the model should be is not a model.
  fs::create_directories(folder.modelRoot() / "dir.onnx");
  EXPECT_EQ(preflight(folder.modelRoot(), replaced(files.manifestText, "inside.onnx", "dir.onnx"), &pf), -1);
}

TEST_F(Preflight, SubdirectoryPathsAndLinksInsideTheRootAreFollowed) {
  nv::test::ManifestFields fields = nv::test::geometryFor(161);
  fields.id = "nested";
  fields.onnxPath = "sub/dir/nested.onnx";
  // No checksum is set in the fields here, yet the preflight accepts the result, so the text to
  // use is the one add() returns and not one rendered again from these fields.
  const auto files = folder.add(nv::test::makeModel(nv::test::ModelVariant::Identity, 161), fields, 161);
  nv_model_preflight pf{};
  ASSERT_EQ(preflight(folder.modelRoot(), files.manifestText, &pf), 0);

  fs::create_symlink(files.modelPath, folder.modelRoot() / "link.onnx");
  // The link leads to the same bytes, so the checksum in the manifest still fits after the path is
  // swapped.
  ASSERT_EQ(preflight(folder.modelRoot(), replaced(files.manifestText, "sub/dir/nested.onnx", "link.onnx"), &pf), 0);
  EXPECT_EQ(fs::path(pf.onnx_realpath), fs::canonical(files.modelPath)) << "names the link's target";
}

TEST_F(Preflight, LinkLeavingTheRootIsRefusedEvenWithTheRightChecksum) {
  const auto files = folder.add(nv::test::ModelVariant::Identity, 161, "outside");
  const fs::path outside = folder.root() / "outside.onnx";
  // The model moves out of the root and a link takes its old place, so the path in the manifest
  // and the checksum both still fit. The location of the target is the only thing left to refuse.
  fs::rename(files.modelPath, outside);
  fs::create_symlink(outside, files.modelPath);
  nv_model_preflight pf;
  // Filled with a pattern and copied before the call, so that any byte written during a refusal
  // shows in the comparison.
  std::memset(&pf, 0x3C, sizeof pf);
  const nv_model_preflight before = pf;
  EXPECT_EQ(preflight(folder.modelRoot(), files.manifestText, &pf), -1);
  EXPECT_EQ(std::memcmp(&pf, &before, sizeof pf), 0) << "a refusal leaves the output alone";

  // A sibling whose name merely starts with the root's name is outside too.
  const fs::path sibling = folder.root() / "Models-other";
  fs::create_directories(sibling);
  fs::rename(outside, sibling / "outside.onnx");
  // Removes the link and not its target. The name must be free again, since create_symlink fails
  // on an existing entry, even a link whose target has moved away.
  fs::remove(files.modelPath);
  fs::create_symlink(sibling / "outside.onnx", files.modelPath);
  // A root ending in "Models" is a plain text prefix of a path through "Models-other", so the
  // check has to respect the separator after the root's name.
  EXPECT_EQ(preflight(folder.modelRoot(), files.manifestText, &pf), -1);
}

// A FIFO at the model path must be refused at once, not waited on (nobody ever writes to it);
// each refusal names its reason.
TEST_F(Preflight, AFifoAtTheModelPathIsRefusedWithoutBlockingAndEveryRefusalSaysWhy) {
  const auto files = folder.add(nv::test::ModelVariant::Identity, 161, "named");
  const fs::path fifo = folder.modelRoot() / "fifo.onnx";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string text = replaced(files.manifestText, "named.onnx", "fifo.onnx");
  // Runs on a second thread so that a blocked open becomes a failure after five seconds and does
  // not hang the whole test program.
  auto result = std::async(std::launch::async, [&] {
    nv_model_preflight pf{};
    const char* why = nullptr;
    const int r = nv_model_preflight_manifest(folder.modelRoot().c_str(), text.data(), text.size(), &pf, &why);
    // The reason is copied into a string before the thread ends, and a null pointer is replaced
    // first because std::string cannot be built from null.
    return std::make_pair(r, std::string(why != nullptr ? why : "(none)"));
  });
  if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "the preflight blocks on a FIFO";
    // Release it: a writer that opens and closes the FIFO lets the blocked open return.
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    if (fd >= 0) ::close(fd);
  }
  const auto [r, why] = result.get();
  EXPECT_EQ(r, -1);
  EXPECT_EQ(why, "model file is not a regular file");

  std::string oneOff = files.sha256;
  oneOff[3] = oneOff[3] == '0' ? '1' : '0';
  // The first row is a success, for which the reason must be set to an empty string: said starts
  // as null, and EXPECT_STREQ does not treat null and "" as equal. The other rows each break one
  // thing, so that a single reason fits.
  const std::pair<std::string, const char*> cases[] = {
      {files.manifestText, ""},
      {"{}", "not a valid model manifest"},
      {replaced(files.manifestText, "named.onnx", "gone.onnx"), "model file not found"},
      {replaced(files.manifestText, files.sha256, oneOff), "model file's checksum does not match the manifest"},
  };
  for (const auto& [manifest, reason] : cases) {
    nv_model_preflight pf{};
    const char* said = nullptr;
    nv_model_preflight_manifest(folder.modelRoot().c_str(), manifest.data(), manifest.size(), &pf, &said);
    EXPECT_STREQ(said, reason);
  }
}

}  // namespace
