// Writing a package's payload into its target: a gzip-compressed tar extracted with libarchive's
// secure-extraction flags (no absolute names, no "..", nothing through a symbolic link). Every
// entry is checked before the first byte is written, so a payload that tries to leave the target
// writes nothing at all: an absolute name, a ".." component, a hard link or device, or an entry
// below a symbolic link of the same payload. Runs in one thread (it changes the working folder
// while it extracts and puts it back).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nv::package {

// The payload's entry names (normalised: no "./" prefix, no trailing '/'), in archive order,
// when every entry is acceptable; false and *error naming the first bad entry otherwise.
bool listPayload(std::string_view payload, std::vector<std::string>* names, std::string* error);


// Installing a payload as whole components, so that no failure (a full disk, a kill) ever leaves
// a part of one in place. A component is each file or link outside a bundle, and each bundle
// folder (a folder whose name has an extension, such as Nuvro.driver) with everything in it;
// other folders are plain folders, created where missing.
struct Component {
  std::string name;     // relative to the target, as in the payload
  uint64_t bytes = 0;   // data of its files
  std::filesystem::path staged;  // the hidden name beside it, in the same folder
  std::filesystem::path final;   // where it goes
};

// The components of a payload checked as listPayload does, placed below target, each staged
// under besideName(its leaf, token). False and *error on a bad payload.
bool payloadComponents(std::string_view payload, const std::filesystem::path& target,
                       const std::string& token, std::vector<Component>* components,
                       std::string* error);

// Extracts every component to its staged name (plain folders where they belong) below target
// (an existing folder); files are owned by the extracting user with the payload's permission
// bits. Nothing is at a
// final name afterwards that was not there before. On failure every staged component is removed,
// and *error names the entry; *errnum is the error of the write that failed (0 when none did).
bool extractStaged(std::string_view payload, const std::filesystem::path& target,
                   const std::vector<Component>& components, std::string* error, int* errnum);

// Puts each staged component in place by one rename (a folder or a file already there is
// exchanged with it, then the old one removed). False and *error at the first that fails; the
// ones after it stay staged and are removed.
bool placeStaged(const std::vector<Component>& components, std::string* error);

// Removes whatever is at the staged names.
void removeStaged(const std::vector<Component>& components);

// ".<leaf>.installing-<token>": the name an installer writes a component under beside its place.
std::string besideName(const std::string& leaf, const std::string& token);
// The token of such a name for this leaf; nothing when the name is not one.
std::optional<std::string> besideToken(std::string_view name, std::string_view leaf);

}  // namespace nv::package
