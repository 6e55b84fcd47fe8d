// The installer package: one uncompressed tar archive (libarchive) whose members are, in order,
//   manifest.json        the package manifest, a JSON object: "identifier" (the package id, a
//                        code identifier), "version", "install_location" (absolute, default
//                        "/"), and whatever else the maker records (a driver version, ...)
//   Scripts/<name>       optional scripts; "preinstall" runs before the payload is written,
//                        "postinstall" after it; other files are there for them to use
//   Payload              a gzip-compressed tar of the files, relative to the install location
//   Signature            optional, last: a CMS signature (code signing layer) over the code
//                        directory of the package, identifier = the package id, sha256 and size
//                        = packageDigest() of the members before it
// Any other member, a duplicate, a member that is not a regular file, or anything after the
// signature makes the package malformed. Any thread; nothing here keeps state.
#pragma once

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/CodeSign/signature.h"

namespace nv::package {

inline constexpr std::string_view kManifestMember = "manifest.json";
inline constexpr std::string_view kScriptsPrefix = "Scripts/";
inline constexpr std::string_view kPayloadMember = "Payload";
inline constexpr std::string_view kSignatureMember = "Signature";

// Packages larger than this are refused unread.
inline constexpr uint64_t kMaxPackageBytes = 512ull * 1024 * 1024;

struct Manifest {
  std::string identifier;
  std::string version;
  std::string installLocation = "/";
  nlohmann::json document;  // the whole object as read
};

// A package read whole into memory.
struct Package {
  std::string manifestText;
  Manifest manifest;
  std::map<std::string, std::string> scripts;  // name -> bytes
  std::string payload;                         // the gzip-compressed tar
  std::string signature;                       // DER; empty when unsigned
  nv::codesign::CodeDirectory digest;          // of the members before the signature
};

// Parses and checks a manifest text. Nothing (and *error) when it is not a JSON object with a
// valid identifier, a non-empty version and an absolute install location without "..".
std::optional<Manifest> parseManifest(std::string_view text, std::string* error);

// Reads the package at path. Nothing (and *error, one line) when it is missing, too large or
// malformed.
std::optional<Package> readPackage(const std::filesystem::path& path, std::string* error);

// What goes into a package.
struct PackageSource {
  std::filesystem::path root;     // payload tree (directories, regular files, symbolic links)
  std::filesystem::path scripts;  // folder of scripts (regular files); empty: none
  nlohmann::json manifest;        // object; identifier, version, install_location filled in
};

// Writes the package to out (atomically), signed by identity when it has a certificate. The
// manifest text written is manifestText (when given, set to it). False and *error on failure.
bool writePackage(const PackageSource& source, const nv::codesign::Identity* identity,
                  const std::filesystem::path& out, std::string* manifestText,
                  std::string* error);

// The digest a package's signature covers, over members in their order (the signature itself
// not among them), for the package id.
nv::codesign::CodeDirectory packageDigest(
    const std::vector<std::pair<std::string, std::string>>& members, const std::string& identifier);

// Lower-level: a package from members already built (tests craft malformed ones with it).
// members are written in the order given.
bool writeArchive(const std::vector<std::pair<std::string, std::string>>& members,
                  const std::filesystem::path& out, std::string* error);

// A gzip-compressed tar of the tree at root (sorted, owner root, modes kept).
std::optional<std::string> archiveTree(const std::filesystem::path& root, std::string* error);

}  // namespace nv::package
