// Writing a package's payload into its target: a gzip-compressed tar extracted with libarchive's
// secure-extraction flags (no absolute names, no "..", nothing through a symbolic link). Every
// entry is checked before the first byte is written, so a payload that tries to leave the target
// writes nothing at all: an absolute name, a ".." component, a hard link or device, or an entry
// below a symbolic link of the same payload. Runs in one thread (it changes the working folder
// while it extracts and puts it back).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace nv::package {

// The payload's entry names (normalised: no "./" prefix, no trailing '/'), in archive order,
// when every entry is acceptable; false and *error naming the first bad entry otherwise.
bool listPayload(std::string_view payload, std::vector<std::string>* names, std::string* error);

// Checks as listPayload, then extracts into target (an existing folder). Files are owned by the
// extracting user with the payload's permission bits. False and *error on any failure.
bool extractPayload(std::string_view payload, const std::filesystem::path& target,
                    std::vector<std::string>* names, std::string* error);

}  // namespace nv::package
