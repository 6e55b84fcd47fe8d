/*
 * Works out the trust values in force: each function asks lookup() for an override and otherwise
 * builds a default. The default daemon and app requirements take in teamId(), so overriding the
 * team changes both unless they are overridden themselves. Default fingerprints come from the
 * certificates in the trust store, loaded anew on each such call.
 */
#include "Platform/CodeSign/settings.h"

#include <cctype>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>

#include "Platform/CodeSign/ossl.h"
#include "Platform/CodeSign/trust_store.h"
#include "Platform/SysRoot/sysroot.h"

namespace nv::codesign::settings {
namespace {

// Settings are a handful of short strings; a larger file is not ours.
constexpr size_t kMaxSettingsFile = 64 * 1024;

}  // namespace

// An empty value counts as unset at both levels: an empty variable falls through to the file, and
// an empty string in the file gives nothing, so the caller's default applies.
std::optional<std::string> lookup(const char* envName, const char* key) {
  const char* env = std::getenv(envName);
  if (env != nullptr && *env != '\0') return std::string(env);
  std::string text;
  if (!readFile(settingsFile(), &text, kMaxSettingsFile)) return std::nullopt;
  // With exceptions turned off, malformed JSON yields a discarded value, which is not an object
  // and so is caught by the next check.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return it->get<std::string>();
}

// Turns ab:cd 0f into ABCD0F. Text without any hexadecimal digit gives an empty string.
std::string normaliseFingerprint(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c)) != 0) {
      out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
  }
  return out;
}

std::filesystem::path settingsFile() {
  return nv::sysroot::resolve("/etc/nuvro-trust/settings.json");
}

std::string teamId() {
  return lookup("NUVRO_TEAM_ID", "team_id").value_or(std::string(kDefaultTeamId));
}

std::string daemonRequirement() {
  if (auto v = lookup("NUVRO_DAEMON_REQUIREMENT", "daemon_requirement")) return *v;
  return "anchor apple generic and identifier \"" + std::string(kDaemonIdentifier) +
         "\" and certificate leaf[subject.OU] = \"" + teamId() + "\"";
}

// The parentheses in the default matter: "and" binds tighter than "or", so without them the anchor
// would apply to the first identifier alone and the other two would match under any anchor.
std::string audioServerRequirement() {
  if (auto v = lookup("NUVRO_AUDIO_SERVER_REQUIREMENT", "audio_server_requirement")) return *v;
  return "anchor apple and (identifier \"com.apple.audio.coreaudiod\" or identifier "
         "\"com.apple.audio.Core-Audio-Driver-Service\" or identifier "
         "\"com.apple.audio.Core-Audio-Driver-Service.helper\")";
}

std::string appRequirement() {
  if (auto v = lookup("NUVRO_APP_REQUIREMENT", "app_requirement")) return *v;
  return "identifier \"" + std::string(kAppIdentifier) +
         "\" and anchor apple generic and certificate leaf[subject.OU] = \"" + teamId() + "\"";
}

// A setting replaces the installed authorities rather than adding to them, even if it holds no
// usable entry. The value "aa:bb,,CC" gives AABB and CC; the empty piece between the commas is
// dropped.
std::vector<std::string> developerAuthorityFingerprints() {
  std::vector<std::string> out;
  if (auto v = lookup("NUVRO_DEVELOPER_CA_FINGERPRINTS", "developer_ca_fingerprints")) {
    std::string_view rest = *v;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string one = normaliseFingerprint(rest.substr(0, comma));
      if (!one.empty()) out.push_back(std::move(one));
      // Without a comma the piece above took all that was left, so the rest becomes empty and the
      // loop ends.
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    return out;
  }
  TrustStore store = TrustStore::load();
  for (const CertPtr& cert : store.authorities()) {
    if (authorityKind(cert.get()) == AuthorityKind::Developer) {
      out.push_back(fingerprintSha256(cert.get()));
    }
  }
  return out;
}

std::string platformRootFingerprint() {
  if (auto v = lookup("NUVRO_PLATFORM_ROOT_FINGERPRINT", "platform_root_fingerprint")) {
    return normaliseFingerprint(*v);
  }
  TrustStore store = TrustStore::load();
  return store.platformRoots().empty() ? std::string()
                                       : fingerprintSha256(store.platformRoots().front().get());
}

}  // namespace nv::codesign::settings
