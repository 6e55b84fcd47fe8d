// Fixtures of the update tests: app bundles on disk, archives of them (well formed or crafted
// entry by entry) and reading files back.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace nv::test {

// Makes <folder>/Nuvro.app with Info.plist (identifier, version, short version (empty: the
// version), executable
// "nuvro-app"), an executable Contents/MacOS/nuvro-app whose text is `marker`, and a link
// Contents/Current -> MacOS. Returns the bundle path.
std::filesystem::path makeAppBundle(const std::filesystem::path& folder, const std::string& version,
                                    const std::string& marker,
                                    const std::string& identifier = "com.nuvro.app",
                                    const std::string& shortVersion = "");

// The bytes of a gzip tar of `bundle` (entries "Nuvro.app/...").
std::string archiveOf(const std::filesystem::path& bundle);

struct RawEntry {
  enum class Kind { file, directory, symlink, hardlink, fifo };
  Kind kind = Kind::file;
  std::string name;
  std::string data;  // file contents, or the link target
};

// A tar archive with exactly these entries, in order.
std::string rawTar(const std::vector<RawEntry>& entries);

std::string readText(const std::filesystem::path& path);

}  // namespace nv::test
