// Ed25519 signatures of update archives, with keys and signatures as base64 text (the raw
// 32-byte seed or public key, the raw 64-byte signature), the form feeds and settings carry.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nv::update {

struct Ed25519KeyPair {
  std::string privateKey;  // base64 of the 32-byte seed; never stored beside the project
  std::string publicKey;   // base64 of the 32-byte public key
};

// A fresh key pair from the system's random source. Any thread.
std::optional<Ed25519KeyPair> generateEd25519KeyPair();

// The base64 signature of `message` under the base64 private key; empty when the key is not
// a valid seed. Any thread.
std::optional<std::string> signEd25519(std::string_view privateKeyB64, std::string_view message);

// True only when the public key and signature both decode to their exact sizes and the
// signature verifies `message`. Any thread.
bool verifyEd25519(std::string_view publicKeyB64, std::string_view signatureB64,
                   std::string_view message);

// Standard base64 with padding. decode accepts surrounding white space only; any other
// character outside the alphabet, or wrong padding, gives no value.
std::string base64Encode(std::string_view bytes);
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace nv::update
