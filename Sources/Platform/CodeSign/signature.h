// Signatures of code. A signature is a CMS SignedData (DER) whose signed content is a small
// code directory naming the code's identifier and the SHA-256 of its bytes, and which carries
// the signer's certificate and the certificates above it. For an executable it is kept beside
// the file as "<file>.sig"; packages embed the same bytes.
//
// Code directory text (UTF-8, exactly these lines in this order):
//   nuvro-code-directory 1
//   identifier <identifier>
//   sha256 <64 lower-case hex digits>
//   size <decimal byte count>
// Any thread; nothing here keeps state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/CodeSign/ossl.h"
#include "Platform/CodeSign/pki.h"
#include "Platform/CodeSign/status.h"

namespace nv::codesign {

struct CodeDirectory {
  std::string identifier;
  std::string sha256;  // lower-case hex
  uint64_t size = 0;
};

// "<file>.sig"
std::filesystem::path signaturePathFor(const std::filesystem::path& file);

// An identifier is 1..255 characters from [A-Za-z0-9.-_+].
bool isValidIdentifier(std::string_view identifier);

std::string encodeCodeDirectory(const CodeDirectory& cd);
// Nothing when the text is not exactly the form above.
std::optional<CodeDirectory> decodeCodeDirectory(std::string_view text);

// SHA-256 and size of everything readable from fd (read from offset 0 with pread, so the
// descriptor's position is untouched) or from a path. False on read error.
bool digestDescriptor(int fd, CodeDirectory* out);
bool digestFile(const std::filesystem::path& path, CodeDirectory* out);

// Bytes hashed by digestDescriptor in this process so far (a check's cost; diagnostics and tests).
uint64_t digestedByteCount();

// The DER signature over cd, by identity. Nothing if the identity is incomplete or CMS fails.
std::optional<std::string> signCodeDirectory(const Identity& identity, const CodeDirectory& cd);

// Signs file as identifier: writes <file>.sig atomically (mode 0644), replacing an old one.
// False with *error set when the identifier is invalid, the file unreadable or signing fails.
bool signFile(const std::filesystem::path& file, std::string_view identifier,
              const Identity& identity, std::string* error);

struct SignatureContents {
  CodeDirectory directory;
  CertPtr signer;                     // the one signer's certificate
  std::vector<CertPtr> certificates;  // every certificate carried, signer included
};

// Checks that der is a CMS signature made by the one certificate it names as signer over a
// well-formed code directory. Says nothing about trust (see TrustStore::evaluate).
// kStatusOk and *out filled; else kStatusBadObjectFormat (not CMS, no or several signers, bad
// directory) or kStatusSignatureFailed (the signature does not match its content), *error set.
OSStatus openSignature(std::string_view der, SignatureContents* out, std::string* error);

}  // namespace nv::codesign
