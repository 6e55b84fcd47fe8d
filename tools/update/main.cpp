// nuvro-update-release: the release side of software updates. Makes an Ed25519 key pair (the
// private key goes to a file of the releaser's, never into the project), packs an app bundle,
// signs an archive and writes a one-release update feed for it.
#include <CLI/CLI.hpp>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/Update/appcast.h"
#include "Platform/Update/archive.h"
#include "Platform/Update/ed25519.h"

namespace up = nv::update;
namespace fs = std::filesystem;

namespace {

// Holds the whole file in memory, byte for byte. An empty file yields an empty string and true.
bool readWhole(const fs::path& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *out = s.str();
  return true;
}

// Replaces any existing file. perms becomes the full mode instead of being added to the current
// one, so the umask does not decide the result. false can also mean that the contents were written
// but the mode could not be set.
bool writeWhole(const fs::path& path, const std::string& data, fs::perms perms) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out || !(out << data)) return false;
  }
  std::error_code ec;
  fs::permissions(path, perms, ec);
  return !ec;
}

// Prints its own reason for each failure, so the caller only has to exit. The signature covers the
// archive's complete bytes, so any later change to the archive, even repacking the same bundle,
// needs a new one.
std::optional<std::string> signatureOf(const std::string& keyFile, const std::string& archive) {
  std::string key;
  std::string bytes;
  if (!readWhole(keyFile, &key)) {
    std::cerr << keyFile << ": cannot be read\n";
    return std::nullopt;
  }
  if (!readWhole(archive, &bytes)) {
    std::cerr << archive << ": cannot be read\n";
    return std::nullopt;
  }
  // The key text is passed on as read, including the newline that keygen puts at its end.
  auto sig = up::signEd25519(key, bytes);
  if (!sig) std::cerr << keyFile << ": not an Ed25519 private key\n";
  return sig;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Release tooling for Nuvro's software updates"};
  // Exactly one subcommand is accepted; the code after parsing relies on this when it treats
  // whatever is not keygen, archive or sign as feed.
  app.require_subcommand(1);

  std::string keyOut;
  auto* keygen = app.add_subcommand("keygen", "make a key pair; prints the public key");
  keygen->add_option("--private-key", keyOut, "file for the private key (written 0600)")
      ->required();

  std::string bundle;
  std::string archiveOut;
  auto* pack = app.add_subcommand("archive", "pack an app bundle into a .tar.gz");
  pack->add_option("bundle", bundle)->required()->check(CLI::ExistingDirectory);
  pack->add_option("archive", archiveOut)->required();

  // Shared by sign and feed. Only one of them can run, so both may bind their options to the same
  // variables.
  std::string keyFile;
  std::string archive;
  auto* sign = app.add_subcommand("sign", "print the base64 signature of an archive");
  sign->add_option("--private-key", keyFile)->required()->check(CLI::ExistingFile);
  sign->add_option("archive", archive)->required()->check(CLI::ExistingFile);

  // The feed options write straight into this entry, and the rest is filled in after signing.
  // Optional fields that are not given keep their defaults.
  up::FeedEntry entry;
  std::string feedOut;
  std::string title = "Nuvro";
  std::vector<std::string> elements;
  auto* feed = app.add_subcommand("feed", "write a feed offering one signed archive");
  feed->add_option("--private-key", keyFile)->required()->check(CLI::ExistingFile);
  feed->add_option("--archive", archive)->required()->check(CLI::ExistingFile);
  feed->add_option("--url", entry.enclosure.url, "where the archive will be served")->required();
  feed->add_option("--version", entry.version, "machine version (a whole number)")->required();
  feed->add_option("--display-version", entry.displayVersion);
  feed->add_option("--minimum-system", entry.minimumSystemVersion);
  feed->add_option("--maximum-system", entry.maximumSystemVersion);
  feed->add_option("--element", elements, "extra item element NAME=TEXT (repeatable)");
  feed->add_option("--title", title);
  feed->add_option("--out", feedOut)->required();

  // Returns from main by itself on a parse error or a help request, so the code below sees only
  // complete arguments.
  CLI11_PARSE(app, argc, argv);

  if (*keygen) {
    const auto pair = up::generateEd25519KeyPair();
    // The public key is printed only after the private key has been written; otherwise a public
    // key could be handed out whose private half is lost.
    if (!pair || !writeWhole(keyOut, pair->privateKey + "\n",
                             fs::perms::owner_read | fs::perms::owner_write)) {
      std::cerr << keyOut << ": the key could not be written\n";
      return 1;
    }
    // Results go to standard output and messages to standard error, so a script can capture the
    // key alone.
    std::cout << pair->publicKey << "\n";
    return 0;
  }
  if (*pack) {
    std::string error;
    if (!up::createArchive(bundle, archiveOut, &error)) {
      std::cerr << archiveOut << ": " << error << "\n";
      return 1;
    }
    return 0;
  }
  // Both remaining subcommands need the signature: sign prints it, feed puts it into the entry.
  const auto sig = signatureOf(keyFile, archive);
  if (!sig) return 1;
  if (*sign) {
    std::cout << *sig << "\n";
    return 0;
  }
  for (const auto& e : elements) {
    // Split at the first equals sign: a=b=c gives the name a and the text b=c, and a= gives an
    // empty text. A missing name is refused with exit code 2, which sets it apart from the
    // failures that return 1.
    const auto eq = e.find('=');
    if (eq == std::string::npos || eq == 0) {
      std::cerr << "--element " << e << ": expected NAME=TEXT\n";
      return 2;
    }
    entry.elements.emplace_back(e.substr(0, eq), e.substr(eq + 1));
  }
  // Must come before the title is built: version 120 without a display version gives the title
  // Nuvro 120.
  if (entry.displayVersion.empty()) entry.displayVersion = entry.version;
  entry.title = title + " " + entry.displayVersion;
  entry.enclosure.edSignature = *sig;
  entry.enclosure.type = "application/x-gtar";
  // The archive must not change after it was signed above, or the length and the signature would
  // describe different contents.
  entry.enclosure.length = fs::file_size(archive);
  // Readable by everyone, since a feed is meant to be served, unlike the private key, which only
  // its owner may read.
  if (!writeWhole(feedOut, up::writeAppcast(title, {entry}),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                      fs::perms::others_read)) {
    std::cerr << feedOut << ": cannot be written\n";
    return 1;
  }
  return 0;
}
