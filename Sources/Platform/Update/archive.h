// Update archives (tar, optionally gzip- or xz-compressed, or zip) unpacked with libarchive
// under strict rules: every entry stays inside the destination. Refused: absolute paths, ".."
// components, hard links, devices, FIFOs and sockets, symbolic links that are absolute or climb
// out of the destination, entries written through a symbolic link, duplicate entries, and more
// than the size cap in total. Modes keep only the permission bits (no set-id, no group or world
// write).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace nv::update {

inline constexpr uint64_t kMaxExtractedBytes = 1024ull * 1024 * 1024;

// Unpacks the archive held in `bytes` into `destination`, an existing empty folder. On any
// refusal or error returns false with *error and leaves `destination` empty again.
bool extractArchiveSafely(std::string_view bytes, const std::filesystem::path& destination,
                          std::string* error, uint64_t maxTotalBytes = kMaxExtractedBytes);

// Writes a gzip-compressed tar of `source` (a folder or a single bundle) to `archive`, with
// entry names relative to source's parent (so "Nuvro.app/Contents/..."). Symbolic links are
// stored as links. false with *error on any I/O error.
bool createArchive(const std::filesystem::path& source, const std::filesystem::path& archive,
                   std::string* error);

}  // namespace nv::update
