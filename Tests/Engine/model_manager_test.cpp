// Model manager: where it looks, what it counts, which model it picks, on real folders and the
// real runtime.
#include "Engine/ModelManager.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "test_models.h"

namespace {

namespace fs = std::filesystem;
using nv::engine::Bundle;
using nv::engine::Environment;
using nv::engine::ModelManager;
using nv::engine::ModelStatus;
using nv::test::ModelFolder;
using nv::test::ModelVariant;

// Points a ModelManager at real manifest and model folders and checks what it discovers, rejects,
// selects and loads. The fixture's folder supplies both roots through rootsEnv(), and tests place
// models, broken manifests or odd files there before they build a manager, because the constructor
// already does the first scan. reload() repeats that scan, so tests that change the folder
// afterwards call it and then read status() again. The last tests cover the defaults a manager can
// draw on: the main bundle, the working directory and the process environment.
class ModelManagerTest : public ::testing::Test {
 protected:
  ModelFolder folder;

  Environment rootsEnv() const {
    return {{"NUVRO_MANIFEST_ROOT", folder.manifestRoot().string()},
            {"NUVRO_MODEL_ROOT", folder.modelRoot().string()}};
  }
  // Adds a model and stores its manifest under the given file name instead of <id>.json.
  nv::test::FixtureFiles addAs(const std::string& fileName, ModelVariant variant, uint32_t bins,
                               const std::string& id) {
    // The id inside the manifest stays as given while the file name changes, which lets a test
    // tell selection by file name from selection by id.
    nv::test::FixtureFiles files = folder.add(variant, bins, id);
    fs::rename(files.manifestPath, folder.manifestRoot() / fileName);
    files.manifestPath = folder.manifestRoot() / fileName;
    return files;
  }
  void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary, so the file is flushed and closed when the statement ends. Binary
    // mode keeps the bytes exactly as the test gives them.
    std::ofstream(path, std::ios::binary) << text;
  }
};

// The complete picture of "no model": status fields, engine, manifest and path must agree. The
// roots are left out, because they stay set even when nothing is found.
void expectNothingSelected(const ModelManager& m) {
  const ModelStatus& s = m.status();
  EXPECT_EQ(s.selectedID, "");
  EXPECT_EQ(s.selectedSampleRateHz + s.selectedNFFT + s.selectedSpecBins + s.selectedHopSamples +
                s.selectedLookaheadFrames,
            0u);
  EXPECT_EQ(s.selectedWindow, "");
  EXPECT_EQ(s.backendState, "unloaded");
  EXPECT_FALSE(s.inferenceReady);
  EXPECT_EQ(m.inferenceEngine(), nullptr);
  EXPECT_FALSE(m.selectedManifest().has_value());
  EXPECT_EQ(m.selectedOnnxPath(), "");
}

TEST_F(ModelManagerTest, SelectsLoadsAndWarmsTheOnlyModel) {
  const auto files = folder.add(ModelVariant::Identity, 161, "dpdfnet2");
  // An empty bundle and "/" as working directory leave the environment as the only source that
  // leads to the fixture's folders.
  ModelManager manager(rootsEnv(), Bundle{}, "/");
  const ModelStatus& s = manager.status();
  EXPECT_EQ(s.manifestRoot, folder.manifestRoot().string());
  EXPECT_EQ(s.modelRoot, folder.modelRoot().string());
  EXPECT_EQ(s.discovered, 1);
  EXPECT_EQ(s.usable, 1);
  EXPECT_EQ(s.rejected, 0);
  EXPECT_EQ(s.selectedID, "dpdfnet2");
  EXPECT_EQ(s.selectedSampleRateHz, 16000u);
  // A real transform of 320 samples has 320 / 2 + 1 = 161 bins, which matches the next line.
  EXPECT_EQ(s.selectedNFFT, 320u);
  EXPECT_EQ(s.selectedSpecBins, 161u);
  EXPECT_EQ(s.selectedHopSamples, 160u);
  EXPECT_EQ(s.selectedLookaheadFrames, 2u);
  EXPECT_EQ(s.selectedWindow, "vorbis");
  EXPECT_EQ(s.backendState, "ready");
  EXPECT_TRUE(s.inferenceReady);
  ASSERT_NE(manager.inferenceEngine(), nullptr);
  // The manager warms the engine itself, so a caller gets it ready to run and needn't do this
  // again.
  EXPECT_EQ(nv_inference_get_stats(manager.inferenceEngine()).warmups, 1u);
  ASSERT_TRUE(manager.selectedManifest().has_value());
  EXPECT_STREQ(manager.selectedManifest()->id, "dpdfnet2");
  // The manager reports the resolved path, so the fixture's path has to be resolved as well; a
  // symlink on the way would otherwise make equal files look different.
  EXPECT_EQ(fs::path(manager.selectedOnnxPath()), fs::canonical(files.modelPath));
}

TEST_F(ModelManagerTest, CountsAndSelectsByFileNameOrder) {
  addAs("b.json", ModelVariant::Identity, 481, "model-b");
  auto a = addAs("a.json", ModelVariant::Identity, 161, "model-a");
  // Overwrites the 64 checksum digits in a.json and leaves the model file alone. The first
  // manifest by name is now one that has to be rejected.
  write(a.manifestPath, [&] {
    std::string t = a.manifestText;
    t.replace(t.find(a.sha256), 64, std::string(64, '0'));
    return t;
  }());
  addAs("d.json", ModelVariant::Identity, 161, "model-d");
  write(folder.manifestRoot() / "notes.txt", "not a manifest");
  write(folder.manifestRoot() / "x.JSON", "not counted: the suffix is case-sensitive");

  ModelManager manager(rootsEnv(), Bundle{}, "/");
  // Counted are a.json, b.json and d.json; a.json is rejected, the other two are usable.
  EXPECT_EQ(manager.status().discovered, 3);
  EXPECT_EQ(manager.status().usable, 2);
  EXPECT_EQ(manager.status().rejected, 1);
  // a.json comes first by name but was rejected, so the first usable one wins. The 481 bins below
  // confirm that it is b.json and not d.json.
  EXPECT_EQ(manager.status().selectedID, "model-b");
  EXPECT_EQ(manager.status().selectedSpecBins, 481u);

  // An upper-case first letter sorts before every lower-case one.
  addAs("Z.json", ModelVariant::Identity, 161, "model-z");
  // New files are noticed only on a reload; the status above stays as it was until then.
  manager.reload();
  EXPECT_EQ(manager.status().discovered, 4);
  // Names are compared by byte value: 'Z' is 0x5A and 'a' is 0x61.
  EXPECT_EQ(manager.status().selectedID, "model-z");
}

TEST_F(ModelManagerTest, UnloadableFirstChoiceIsKeptAndTheNextIsNotTried) {
  addAs("a.json", ModelVariant::ThreeInputs, 161, "broken");
  addAs("b.json", ModelVariant::Identity, 161, "fine");
  ModelManager manager(rootsEnv(), Bundle{}, "/");
  const ModelStatus& s = manager.status();
  // Usable means that the manifest and its file passed the checks made before loading. The model
  // with three inputs passes those and fails only when the engine loads it, so it still counts
  // here.
  EXPECT_EQ(s.usable, 2);
  EXPECT_EQ(s.selectedID, "broken");
  EXPECT_EQ(s.selectedSpecBins, 161u);
  EXPECT_EQ(s.backendState, "backend_unavailable");
  ASSERT_EQ(s.refusals.size(), 1u);
  EXPECT_NE(s.refusals[0].find("broken.onnx: ONNX Runtime could not load it"), std::string::npos) << s.refusals[0];
  EXPECT_FALSE(s.inferenceReady);
  // There is an engine object even though nothing loaded. Code that uses the manager has to look
  // at inferenceReady, not just at the pointer.
  ASSERT_NE(manager.inferenceEngine(), nullptr);
  EXPECT_FALSE(nv_inference_model_loaded(manager.inferenceEngine()));
}

TEST_F(ModelManagerTest, UnreadableAndUndecodableManifestsAreRejected) {
  folder.add(ModelVariant::Identity, 161, "good");
  // A folder whose name ends in .json is discovered like a file and then rejected.
  fs::create_directories(folder.manifestRoot() / "m.json");
  // The byte 0xE9 opens a three-byte UTF-8 sequence, but a plain quote follows, so the text isn't
  // valid UTF-8.
  write(folder.manifestRoot() / "latin1.json", std::string("{\"display_name\": \"Caf\xe9\"}"));
  write(folder.manifestRoot() / "empty.json", "");
  ModelManager manager(rootsEnv(), Bundle{}, "/");
  EXPECT_EQ(manager.status().discovered, 4);
  EXPECT_EQ(manager.status().usable, 1);
  // The folder, the Latin-1 file and the empty file are rejected one by one, and none of them
  // keeps "good" from being selected.
  EXPECT_EQ(manager.status().rejected, 3);
  EXPECT_EQ(manager.status().selectedID, "good");
}

// Manifests are small: a huge file or a FIFO in the manifest folder is refused without being read
// whole or waited on, and every refusal names its file and reason for the daemon's log.
TEST_F(ModelManagerTest, OversizedAndSpecialManifestsAreRefusedWithTheirReasons) {
  const nv::test::FixtureFiles good = folder.add(ModelVariant::Identity, 161, "good");
  const fs::path huge = folder.manifestRoot() / "huge.json";
  // Creates the empty file first, since resize_file can only change one that exists.
  std::ofstream(huge).close();
  fs::resize_file(huge, uint64_t{500} << 20);  // sparse: no disk, but 500 MB to a reader
  // Opening a FIFO for reading normally blocks until a writer appears. None ever does here, so a
  // manager that simply opened it would hang the test.
  ASSERT_EQ(::mkfifo((folder.manifestRoot() / "pipe.json").c_str(), 0600), 0);
  {
    std::string m = good.manifestText;
    m.replace(m.find(good.sha256), 64, std::string(64, '0'));
    write(folder.manifestRoot() / "sum.json", m);
  }
  ModelManager manager(rootsEnv(), Bundle{}, "/");
  const ModelStatus& s = manager.status();
  EXPECT_EQ(s.discovered, 4);
  EXPECT_EQ(s.rejected, 3);
  EXPECT_EQ(s.selectedID, "good");
  const std::string root = folder.manifestRoot().string();
  // The whole list is compared, so its order by file name and its wording are fixed too. Whoever
  // changes a refusal text has to change it here as well.
  EXPECT_EQ(s.refusals, (std::vector<std::string>{
                            root + "/huge.json: manifest is larger than 4 KiB",
                            root + "/pipe.json: manifest is not a regular file",
                            root + "/sum.json: model file's checksum does not match the manifest",
                        }));
}

TEST_F(ModelManagerTest, Utf8ManifestWithNonAsciiDisplayNameIsUsable) {
  nv::test::ManifestFields fields = nv::test::geometryFor(481);
  fields.id = "utf8";
  // Non-ASCII text is given both as a source character and as explicit bytes; together with the
  // Latin-1 case above it shows that the encoding decides, not the presence of high bytes.
  fields.displayName = "Débruiteur \xe2\x9c\x93";
  folder.add(nv::test::makeModel(ModelVariant::Identity, 481), fields, 481);
  ModelManager manager(rootsEnv(), Bundle{}, "/");
  EXPECT_EQ(manager.status().usable, 1);
  EXPECT_TRUE(manager.status().inferenceReady);
}

TEST_F(ModelManagerTest, MissingOrEmptyManifestRootFindsNothing) {
  {
    ModelManager manager(rootsEnv(), Bundle{}, "/");  // exists, empty
    EXPECT_EQ(manager.status().discovered, 0);
    expectNothingSelected(manager);
  }
  Environment env = {{"NUVRO_MANIFEST_ROOT", (folder.root() / "absent").string()},
                     {"NUVRO_MODEL_ROOT", folder.modelRoot().string()}};
  ModelManager manager(env, Bundle{}, "/");
  EXPECT_EQ(manager.status().discovered + manager.status().usable + manager.status().rejected, 0);
  // The root is reported even though it doesn't exist, so the status still shows where the manager
  // looked.
  EXPECT_EQ(manager.status().manifestRoot, (folder.root() / "absent").string());
  expectNothingSelected(manager);
}

TEST_F(ModelManagerTest, ListingFailureAfterASelectionClearsIt) {
  folder.add(ModelVariant::Identity, 161, "gone-later");
  ModelManager manager(rootsEnv(), Bundle{}, "/");
  ASSERT_TRUE(manager.status().inferenceReady);
  // Takes the folder away while a model is loaded. The reload has to drop the old engine and
  // selection and not keep them because the new scan failed.
  fs::remove_all(folder.manifestRoot());
  manager.reload();
  EXPECT_EQ(manager.status().discovered, 0);
  EXPECT_EQ(manager.status().manifestRoot, folder.manifestRoot().string()) << "roots stay";
  expectNothingSelected(manager);
}

TEST_F(ModelManagerTest, ReloadGivesTheSameStatusAndAFreshEngine) {
  folder.add(ModelVariant::RecurrentGain, 481, "again");
  ModelManager manager(rootsEnv(), Bundle{}, "/");
  // A copy, not a reference: status() returns a reference, and comparing that with itself after
  // the reload would prove nothing.
  const ModelStatus first = manager.status();
  std::vector<float> re(481, 1.0f), im(481, 0.0f), ore(481), oim(481);
  // Processes a frame and then resets, so the old engine has non-zero counters. Zeros after the
  // reload can then only come from a new engine.
  ASSERT_EQ(nv_inference_process_spectrum(manager.inferenceEngine(), re.data(), im.data(), ore.data(), oim.data(), 481), 0);
  manager.resetInferenceState();
  EXPECT_EQ(nv_inference_get_stats(manager.inferenceEngine()).resets, 1u);

  manager.reload();
  EXPECT_EQ(manager.status(), first);
  // The engine is fetched again because the reload replaced it; a pointer kept from before must
  // not be used.
  const nv_inference_stats stats = nv_inference_get_stats(manager.inferenceEngine());
  EXPECT_EQ(stats.calls, 0u);
  EXPECT_EQ(stats.resets, 0u);
  EXPECT_EQ(stats.warmups, 1u);
}

TEST_F(ModelManagerTest, ResetWithoutAnEngineDoesNothing) {
  // The manifest folder is empty, so the manager has no engine to reset.
  ModelManager manager(rootsEnv(), Bundle{}, "/");
  manager.resetInferenceState();
  EXPECT_EQ(manager.inferenceEngine(), nullptr);
}

// Root resolution, first rule that applies.
TEST_F(ModelManagerTest, RootsFromEnvironmentOnlyWhenBothAreSet) {
  const fs::path bundleRes = folder.root() / "App" / "Resources";
  fs::create_directories(bundleRes / "Manifests" / "DPDFNet");
  const Bundle bundle{bundleRes};

  // The bundle has a manifest folder as well, so this shows that the environment takes precedence.
  ModelManager both(rootsEnv(), bundle, "/cwd");
  EXPECT_EQ(both.status().manifestRoot, folder.manifestRoot().string());

  // One variable alone is ignored completely: the manifest root comes from the bundle too,
  // although it was the one that was set.
  ModelManager onlyOne({{"NUVRO_MANIFEST_ROOT", folder.manifestRoot().string()}}, bundle, "/cwd");
  EXPECT_EQ(onlyOne.status().manifestRoot, (bundleRes / "Manifests" / "DPDFNet").string());
  EXPECT_EQ(onlyOne.status().modelRoot, (bundleRes / "Models").string());

  // Set but empty still counts as set. The empty roots are taken as they are, with no fallback to
  // the bundle, and nothing is found.
  ModelManager empty({{"NUVRO_MANIFEST_ROOT", ""}, {"NUVRO_MODEL_ROOT", ""}}, bundle, "/cwd");
  EXPECT_EQ(empty.status().manifestRoot, "");
  EXPECT_EQ(empty.status().modelRoot, "");
  EXPECT_EQ(empty.status().discovered, 0);
  expectNothingSelected(empty);
}

TEST_F(ModelManagerTest, RootsFallBackFromBundleToWorkingDirectory) {
  const fs::path cwd = folder.root() / "work";
  const fs::path bundleRes = folder.root() / "App" / "Resources";
  fs::create_directories(bundleRes);  // resources, but no Manifests/DPDFNet in them

  // The bundle counts only if its manifest path exists. Both roots then move to the working
  // directory together, so manifests and models never come from different places.
  ModelManager noManifests({}, Bundle{bundleRes}, cwd.string());
  EXPECT_EQ(noManifests.status().manifestRoot, (cwd / "Resources" / "Manifests" / "DPDFNet").string());
  EXPECT_EQ(noManifests.status().modelRoot, (cwd / "Resources" / "Models").string());

  // This folder is created only after the first manager was built. Without it the model root was
  // Resources/Models; once it exists, ModelAssets is used instead.
  fs::create_directories(cwd / "Resources" / "ModelAssets");
  ModelManager assets({}, Bundle{}, cwd.string());
  EXPECT_EQ(assets.status().modelRoot, (cwd / "Resources" / "ModelAssets").string());

  // A file is "anything" at the bundle's manifest path too.
  fs::create_directories(bundleRes / "Manifests");
  std::ofstream(bundleRes / "Manifests" / "DPDFNet") << "";
  ModelManager fileThere({}, Bundle{bundleRes}, cwd.string());
  EXPECT_EQ(fileThere.status().manifestRoot, (bundleRes / "Manifests" / "DPDFNet").string());
  // Existence alone selects the bundle. The listing then fails because the path is a file, and the
  // manager doesn't go back to the working directory.
  EXPECT_EQ(fileThere.status().discovered, 0);
}

TEST_F(ModelManagerTest, BundleRootsFindTheBundledModel) {
  const fs::path bundleRes = folder.root();  // ModelFolder lays out Manifests/DPDFNet and Models
  folder.add(ModelVariant::Identity, 481, "bundled");
  ModelManager manager({}, Bundle{bundleRes}, "/nonexistent");
  EXPECT_EQ(manager.status().selectedID, "bundled");
  EXPECT_TRUE(manager.status().inferenceReady);
}

// The main bundle of a program inside Nuvro.app/Contents/MacOS is Nuvro.app/Contents/Resources.
// The test runs a copy of its own binary from such a layout, which reports what it found.
TEST(MainBundle, ResourcesBesideTheExecutablesFolder) {
  // In the copied binary the variable is set, so the test only prints its bundle and returns.
  // Without this branch the child would copy and start itself again without end.
  if (const char* probe = std::getenv("NUVRO_BUNDLE_PROBE"); probe != nullptr) {
    const Bundle bundle = Bundle::main();
    std::printf("BUNDLE=%s\n", bundle.resourcesPath ? bundle.resourcesPath->c_str() : "(none)");
    return;
  }
  ModelFolder scratch;
  const fs::path contents = scratch.root() / "Nuvro.app" / "Contents";
  fs::create_directories(contents / "MacOS");
  fs::create_directories(contents / "Resources");
  const fs::path copy = contents / "MacOS" / "probe";
  fs::copy_file(fs::read_symlink("/proc/self/exe"), copy);
  // The variable is set for the child alone and the filter limits it to this one test. Its error
  // output is merged in, so it appears in the failure messages below.
  const std::string command = "NUVRO_BUNDLE_PROBE=1 '" + copy.string() +
                              "' --gtest_filter=MainBundle.ResourcesBesideTheExecutablesFolder 2>&1";
  std::FILE* out = ::popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char buf[512];
  while (std::fgets(buf, sizeof buf, out) != nullptr) text += buf;
  EXPECT_EQ(::pclose(out), 0) << text;
  // The closing newline makes the whole path match, not just the beginning of a longer one. The
  // line is searched for because GoogleTest prints around it.
  EXPECT_NE(text.find("BUNDLE=" + (contents / "Resources").string() + "\n"), std::string::npos) << text;

  // Outside a bundle there is none, not even in a build tree: nothing compiled in stands for it.
  const fs::path loose = scratch.root() / "bin" / "probe";
  fs::create_directories(loose.parent_path());
  fs::copy_file(fs::read_symlink("/proc/self/exe"), loose);
  const std::string looseCommand = "NUVRO_BUNDLE_PROBE=1 '" + loose.string() +
                                   "' --gtest_filter=MainBundle.ResourcesBesideTheExecutablesFolder 2>&1";
  std::FILE* looseOut = ::popen(looseCommand.c_str(), "r");
  ASSERT_NE(looseOut, nullptr);
  // Cleared so that the output of the first run can't satisfy the checks of the second.
  text.clear();
  while (std::fgets(buf, sizeof buf, looseOut) != nullptr) text += buf;
  EXPECT_EQ(::pclose(looseOut), 0) << text;
  EXPECT_NE(text.find("BUNDLE=(none)\n"), std::string::npos) << text;
}

TEST(ModelManagerDefaults, WorkingDirectoryThatWasRemovedIsNoFailure) {
  // The working directory belongs to the whole process, so it is saved here and restored at the
  // end for the tests that follow.
  const fs::path before = fs::current_path();
  {
    ModelFolder scratch;
    const fs::path gone = scratch.root() / "gone";
    fs::create_directories(gone);
    ASSERT_EQ(::chdir(gone.c_str()), 0);
    // Linux lets a process remove the directory it stands in; asking for the current path then
    // fails. The expected answer is an empty string and not an exception.
    fs::remove(gone);
    EXPECT_EQ(nv::engine::currentDirectory(), "");
    EXPECT_NO_THROW({ ModelManager manager; });
  }
  ASSERT_EQ(::chdir(before.c_str()), 0);
}

TEST(ProcessEnvironment, ReadsTheEnvironment) {
  ::setenv("NUVRO_MODEL_MANAGER_TEST_VAR", "a=b", 1);
  const Environment env = nv::engine::processEnvironment();
  // ASSERT stops the test here if the entry is missing, because at() below would throw.
  ASSERT_TRUE(env.contains("NUVRO_MODEL_MANAGER_TEST_VAR"));
  // The value itself contains an equals sign, so an entry must be split at the first one only.
  EXPECT_EQ(env.at("NUVRO_MODEL_MANAGER_TEST_VAR"), "a=b");
  ::unsetenv("NUVRO_MODEL_MANAGER_TEST_VAR");
}

}  // namespace
