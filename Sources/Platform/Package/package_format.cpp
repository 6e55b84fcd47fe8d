/*
 * Turns a payload folder, a manifest and optional scripts into one tar package, and reads such a
 * package back into memory. On the way out the payload tree becomes a gzip tar held as a single
 * member, the digest is taken over the members so far, and the signature goes in last. Reading
 * checks the layout, rebuilds the same member list and computes the same digest, but only stores
 * the signature; judging it is left to the caller. Member order therefore matters on both sides,
 * and whole archives are held in memory rather than streamed.
 */
#include "Platform/Package/package_format.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include "Platform/CodeSign/ossl.h"

namespace nv::package {
namespace {

namespace fs = std::filesystem;
using Members = std::vector<std::pair<std::string, std::string>>;

// Deleters for libarchive handles, so that the many early returns below release them.
struct ReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using ReadArchive = std::unique_ptr<archive, ReadFree>;
using WriteArchive = std::unique_ptr<archive, WriteFree>;
using Entry = std::unique_ptr<archive_entry, EntryFree>;

// Returns false so that bool functions can write "return fail(...)"; those returning an optional
// call it and then return nullopt. A null error pointer drops the text.
bool fail(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
  return false;
}

// libarchive returns null when it has recorded no message, and building a std::string from null is
// undefined.
std::string archiveError(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "archive error";
}

// SHA-256 over every member as name, NUL, decimal size, NUL, bytes: a member renamed, moved,
// cut or added changes it.
}  // namespace

// Both writePackage and readPackage call this with the members in archive order and without the
// signature, which is what makes their digests comparable. The size in the result counts member
// bytes only, not the names and lengths hashed with them.
nv::codesign::CodeDirectory packageDigest(const Members& members, const std::string& identifier) {
  nv::codesign::CodeDirectory cd;
  cd.identifier = identifier;
  std::unique_ptr<EVP_MD_CTX, nv::codesign::OsslFree<&EVP_MD_CTX_free>> ctx(EVP_MD_CTX_new());
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  for (const auto& [name, bytes] : members) {
    // The NULs are appended as chars; as string literals they would add nothing. A member "a"
    // holding "xyz" is hashed as a, NUL, 3, NUL, xyz, so bytes cannot shift between a name and its
    // data unnoticed.
    std::string head = name + '\0' + std::to_string(bytes.size()) + '\0';
    EVP_DigestUpdate(ctx.get(), head.data(), head.size());
    EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size());
    cd.size += bytes.size();
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdSize = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &mdSize);
  cd.sha256 = nv::codesign::toHex(md, mdSize);
  return cd;
}

namespace {

// Accepts a single path component only, because the installer joins this name to its scratch
// folder to create the file.
bool isScriptName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// Compares whole components, so "/a/..b" passes and "/a/../b" does not. For "/opt/.." the pieces
// are "", "opt" and "..", the last found with start 5 and end 7.
bool hasDotDot(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// Writes one header and, for a regular file, its data. Ownership is fixed to root and wheel, so
// the result does not depend on who built the package.
bool addEntry(archive* a, const std::string& name, mode_t type, mode_t perm, time_t mtime,
              const std::string& data, const std::string& linkTarget, std::string* error) {
  Entry entry(archive_entry_new());
  archive_entry_set_pathname(entry.get(), name.c_str());
  archive_entry_set_filetype(entry.get(), type);
  archive_entry_set_perm(entry.get(), perm);
  archive_entry_set_uid(entry.get(), 0);
  archive_entry_set_gid(entry.get(), 0);
  archive_entry_set_uname(entry.get(), "root");
  archive_entry_set_gname(entry.get(), "wheel");
  archive_entry_set_mtime(entry.get(), mtime, 0);
  if (type == AE_IFLNK) archive_entry_set_symlink(entry.get(), linkTarget.c_str());
  // The header announces how many bytes follow and is written first, so the size must be set by
  // now; folders and links have no body.
  archive_entry_set_size(entry.get(), type == AE_IFREG ? static_cast<la_int64_t>(data.size()) : 0);
  if (archive_write_header(a, entry.get()) != ARCHIVE_OK) {
    return fail(error, name + ": " + archiveError(a));
  }
  if (type == AE_IFREG && !data.empty() &&
      archive_write_data(a, data.data(), data.size()) != static_cast<la_ssize_t>(data.size())) {
    return fail(error, name + ": " + archiveError(a));
  }
  return true;
}

int closeMemory(archive*, void*) { return ARCHIVE_OK; }
// The user pointer is the string given to archive_write_open. Returning the full size tells
// libarchive the block was taken whole.
la_ssize_t appendMemory(archive*, void* user, const void* buf, size_t size) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(buf), size);
  return static_cast<la_ssize_t>(size);
}

bool readWholeFile(const fs::path& path, std::string* out, std::string* error) {
  if (!nv::codesign::readFile(path, out, kMaxPackageBytes)) {
    return fail(error, path.string() + ": cannot read");
  }
  return true;
}

}  // namespace

std::optional<Manifest> parseManifest(std::string_view text, std::string* error) {
  // With exceptions off, malformed text yields a discarded value, which the object test below
  // rejects along with arrays and plain values.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  auto bad = [error](std::string why) -> std::optional<Manifest> {
    fail(error, "manifest: " + std::move(why));
    return std::nullopt;
  };
  if (!doc.is_object()) return bad("not a JSON object");
  Manifest m;
  // The order of the tests matters: get<std::string>() throws on a value of another type, so
  // presence and type are settled first.
  if (!doc.contains("identifier") || !doc["identifier"].is_string() ||
      !nv::codesign::isValidIdentifier(doc["identifier"].get<std::string>())) {
    return bad("no valid \"identifier\"");
  }
  if (!doc.contains("version") || !doc["version"].is_string() ||
      doc["version"].get<std::string>().empty()) {
    return bad("no \"version\"");
  }
  m.identifier = doc["identifier"].get<std::string>();
  m.version = doc["version"].get<std::string>();
  if (doc.contains("install_location")) {
    if (!doc["install_location"].is_string()) return bad("\"install_location\" is not a string");
    m.installLocation = doc["install_location"].get<std::string>();
  }
  // Applies to the default location too when the manifest names none. The empty test comes first
  // because front() needs at least one character.
  if (m.installLocation.empty() || m.installLocation.front() != '/' ||
      hasDotDot(m.installLocation)) {
    return bad("\"install_location\" must be an absolute path without \"..\"");
  }
  // Moved only now, since every field above is read from doc.
  m.document = std::move(doc);
  return m;
}

std::optional<Package> readPackage(const fs::path& path, std::string* error) {
  std::string bytes;
  if (!readWholeFile(path, &bytes, error)) return std::nullopt;
  ReadArchive a(archive_read_new());
  // Only plain tar is enabled, with no decompression filter, so a compressed outer archive is not
  // recognised. The payload's own gzip layer is not opened here.
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    fail(error, "not a package archive: " + archiveError(a.get()));
    return std::nullopt;
  }
  Package pkg;
  Members signedMembers;
  std::set<std::string> seen;
  bool haveManifest = false;
  bool havePayload = false;
  bool haveSignature = false;
  archive_entry* entry = nullptr;
  int rc = ARCHIVE_OK;
  while ((rc = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK) {
    std::string name = archive_entry_pathname(entry) != nullptr ? archive_entry_pathname(entry) : "";
    // The signature must be the last member, so that everything the digest covers precedes it.
    // This also refuses a second signature.
    if (haveSignature) {
      fail(error, "malformed package: member \"" + name + "\" after the signature");
      return std::nullopt;
    }
    // A repeated name would be hashed twice while the package kept just the later bytes, so what
    // is used and what is signed would no longer match one to one.
    if (archive_entry_filetype(entry) != AE_IFREG || !seen.insert(name).second) {
      fail(error, "malformed package: member \"" + name + "\" repeated or not a file");
      return std::nullopt;
    }
    std::string data;
    la_int64_t size = archive_entry_size(entry);
    // The size comes from the header, so it is bounded before memory is allocated for it. The
    // negative test must precede the cast, which would turn -1 into a huge value.
    if (size < 0 || static_cast<uint64_t>(size) > kMaxPackageBytes) {
      fail(error, "malformed package: member \"" + name + "\" too large");
      return std::nullopt;
    }
    data.resize(static_cast<size_t>(size));
    if (size > 0 && archive_read_data(a.get(), data.data(), data.size()) != size) {
      fail(error, "malformed package: member \"" + name + "\" truncated");
      return std::nullopt;
    }
    // Skips signedMembers: a signature cannot cover itself, and writePackage likewise takes the
    // digest before adding it.
    if (name == kSignatureMember) {
      pkg.signature = std::move(data);
      haveSignature = true;
      continue;
    }
    if (name == kManifestMember) {
      // Copied, not moved, here and in the branches below, because the same bytes still go into
      // signedMembers.
      pkg.manifestText = data;
      haveManifest = true;
    } else if (name == kPayloadMember) {
      pkg.payload = data;
      havePayload = true;
    } else if (name.rfind(kScriptsPrefix, 0) == 0 &&
               isScriptName(std::string_view(name).substr(kScriptsPrefix.size()))) {
      // Keyed by the bare file name, which is how the installer looks up "preinstall" and
      // "postinstall".
      pkg.scripts[name.substr(kScriptsPrefix.size())] = data;
    } else {
      fail(error, "malformed package: unknown member \"" + name + "\"");
      return std::nullopt;
    }
    signedMembers.emplace_back(std::move(name), std::move(data));
  }
  // The loop stops on any result other than ARCHIVE_OK, warnings included; only a proper end of
  // archive is accepted.
  if (rc != ARCHIVE_EOF) {
    fail(error, "malformed package: " + archiveError(a.get()));
    return std::nullopt;
  }
  // A signature is not required: an unsigned package is still returned, and the caller decides
  // what to do with it.
  if (!haveManifest || !havePayload) {
    fail(error, "malformed package: no manifest or no payload");
    return std::nullopt;
  }
  std::optional<Manifest> manifest = parseManifest(pkg.manifestText, error);
  if (!manifest) return std::nullopt;
  pkg.manifest = std::move(*manifest);
  pkg.digest = packageDigest(signedMembers, pkg.manifest.identifier);
  return pkg;
}

bool writeArchive(const Members& members, const fs::path& out, std::string* error) {
  // Declared before the archive so that it outlives it: freeing an archive that is still open can
  // flush more blocks into this string.
  std::string bytes;
  WriteArchive a(archive_write_new());
  archive_write_set_format_pax_restricted(a.get());
  // Leaves the last block unpadded; otherwise libarchive fills it up to its full block size.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  if (archive_write_open(a.get(), &bytes, nullptr, appendMemory, closeMemory) != ARCHIVE_OK) {
    return fail(error, archiveError(a.get()));
  }
  const time_t now = ::time(nullptr);
  for (const auto& [name, data] : members) {
    // These modes are only recorded in the archive: readPackage ignores them, and the installer
    // unpacks scripts with 0700.
    mode_t perm = name.rfind(kScriptsPrefix, 0) == 0 ? 0755 : 0644;
    if (!addEntry(a.get(), name, AE_IFREG, perm, now, data, {}, error)) return false;
  }
  // Closing writes the end marker and flushes what is buffered, so bytes is complete only after
  // this. The output path is not touched before then.
  if (archive_write_close(a.get()) != ARCHIVE_OK) return fail(error, archiveError(a.get()));
  std::error_code ec;
  if (!out.parent_path().empty()) fs::create_directories(out.parent_path(), ec);
  if (!nv::codesign::writeFileAtomic(out, bytes)) return fail(error, out.string() + ": cannot write");
  return true;
}

// Packs everything below root, but not root itself, into a gzip tar. The tree is listed completely
// first and then archived in sorted order.
std::optional<std::string> archiveTree(const fs::path& root, std::string* error) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    fail(error, root.string() + ": not a folder");
    return std::nullopt;
  }
  std::vector<fs::path> paths;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    paths.push_back(it->path());
  }
  // A failed step also ends the loop, so without this test a partly listed tree would be packed as
  // if it were whole.
  if (ec) {
    fail(error, root.string() + ": " + ec.message());
    return std::nullopt;
  }
  // Directory iteration order is unspecified; sorting fixes it. Paths compare component by
  // component, so a folder comes before its contents.
  std::sort(paths.begin(), paths.end());
  std::string bytes;
  WriteArchive a(archive_write_new());
  archive_write_set_format_pax_restricted(a.get());
  archive_write_add_filter_gzip(a.get());
  archive_write_set_bytes_in_last_block(a.get(), 1);
  if (archive_write_open(a.get(), &bytes, nullptr, appendMemory, closeMemory) != ARCHIVE_OK) {
    fail(error, archiveError(a.get()));
    return std::nullopt;
  }
  for (const fs::path& p : paths) {
    struct stat st {};
    // lstat describes a link itself, so links are stored as links instead of as copies of their
    // targets.
    if (::lstat(p.c_str(), &st) != 0) {
      fail(error, p.string() + ": cannot read");
      return std::nullopt;
    }
    // Names are relative to root, so with root "/b/root" the file "/b/root/usr/bin/x" is stored as
    // "usr/bin/x" and can be extracted below any install location.
    std::string name = p.lexically_relative(root).generic_string();
    std::string data;
    std::string link;
    mode_t type = 0;
    if (S_ISDIR(st.st_mode)) {
      type = AE_IFDIR;
    } else if (S_ISREG(st.st_mode)) {
      type = AE_IFREG;
      if (!readWholeFile(p, &data, error)) return std::nullopt;
    } else if (S_ISLNK(st.st_mode)) {
      type = AE_IFLNK;
      link = fs::read_symlink(p, ec).string();
    } else {
      fail(error, p.string() + ": neither file, folder nor link");
      return std::nullopt;
    }
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits:
    // 0100755 becomes 0755.
    if (!addEntry(a.get(), name, type, st.st_mode & 07777, st.st_mtime, data, link, error)) {
      return std::nullopt;
    }
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK) {
    fail(error, archiveError(a.get()));
    return std::nullopt;
  }
  return bytes;
}

bool writePackage(const PackageSource& source, const nv::codesign::Identity* identity,
                  const fs::path& out, std::string* manifestText, std::string* error) {
  if (!source.manifest.is_object()) return fail(error, "manifest: not a JSON object");
  std::string text = source.manifest.dump(2) + "\n";
  // The exact text to be stored goes through the reader's own parser, so a manifest that
  // readPackage would refuse fails before the payload is archived.
  std::optional<Manifest> manifest = parseManifest(text, error);
  if (!manifest) return false;
  std::optional<std::string> payload = archiveTree(source.root, error);
  if (!payload) return false;
  Members members;
  members.emplace_back(std::string(kManifestMember), text);
  if (!source.scripts.empty()) {
    std::error_code ec;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(source.scripts, ec)) {
      // Takes regular files directly in the scripts folder; subfolders are passed over without an
      // error.
      if (e.is_regular_file(ec)) files.push_back(e.path());
    }
    if (ec) return fail(error, source.scripts.string() + ": " + ec.message());
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) {
      std::string data;
      if (!readWholeFile(f, &data, error)) return false;
      members.emplace_back(std::string(kScriptsPrefix) + f.filename().string(), std::move(data));
    }
  }
  members.emplace_back(std::string(kPayloadMember), std::move(*payload));
  // Without an identity or its certificate the package is still written, just unsigned.
  if (identity != nullptr && identity->cert) {
    // At this point members holds the manifest, scripts and payload in their final order, the same
    // list readPackage hashes.
    std::optional<std::string> der =
        nv::codesign::signCodeDirectory(*identity, packageDigest(members, manifest->identifier));
    if (!der) return fail(error, "signing failed (incomplete identity?)");
    members.emplace_back(std::string(kSignatureMember), std::move(*der));
  }
  if (!writeArchive(members, out, error)) return false;
  // Set only on success; the archived member has its own copy, so the text can be moved out.
  if (manifestText != nullptr) *manifestText = std::move(text);
  return true;
}

}  // namespace nv::package
