/*
 * Builds result values through one factory per outcome and writes them out as JSON text piece by
 * piece, which is what fixes the member order. A factory fills only the fields its outcome uses
 * and leaves the others at their defaults; the serializer then switches on the code and reads just
 * those fields. Free text goes through jsonString on its way out, while numbers and fixed codes
 * are appended directly.
 */
#include "Helper/helper_results.h"

#include <array>
#include <nlohmann/json.hpp>

#include "Helper/NuvroHelperXPC.h"

namespace nv::helper {

namespace {
// Indexed by the enumerator's numeric value, so the order must match NuvroPkgDistrust: wrongTeam
// is 4 and reads "wrong_team". A reason added to the enum needs its text here at the same
// position, and the array size raised.
constexpr std::array<std::string_view, 8> kDistrustRaw = {
    "unreadable",       "unsigned",          "not_notarized",     "not_developer_id",
    "wrong_team",       "chain_truncated",   "unknown_authority", "staging_failed"};
}  // namespace

std::string_view distrustRawValue(NuvroPkgDistrust reason) {
  return kDistrustRaw[static_cast<size_t>(reason)];
}

// The index of the matching text is the enumerator, which makes this the inverse of
// distrustRawValue. The comparison is exact, letter case included.
std::optional<NuvroPkgDistrust> distrustFromRawValue(std::string_view raw) {
  for (size_t i = 0; i < kDistrustRaw.size(); ++i) {
    if (kDistrustRaw[i] == raw) return static_cast<NuvroPkgDistrust>(i);
  }
  return std::nullopt;
}

InstallResult InstallResult::downgrade(std::string installed, std::string incoming) {
  InstallResult r;
  r.code = Code::downgrade;
  r.installed = std::move(installed);
  r.incoming = std::move(incoming);
  return r;
}
InstallResult InstallResult::ok(std::vector<std::string> changed) {
  InstallResult r;
  r.code = Code::ok;
  r.changed = std::move(changed);
  return r;
}
InstallResult InstallResult::installFailed(std::string logPath) {
  InstallResult r;
  r.code = Code::installFailed;
  r.logPath = std::move(logPath);
  return r;
}
InstallResult InstallResult::rolledBack(std::string logPath) {
  InstallResult r;
  r.code = Code::rolledBack;
  r.logPath = std::move(logPath);
  return r;
}
InstallResult InstallResult::untrustedPackage(NuvroPkgDistrust reason) {
  InstallResult r;
  r.code = Code::untrustedPackage;
  r.reason = reason;
  return r;
}
InstallResult InstallResult::audioActive() {
  InstallResult r;
  r.code = Code::audioActive;
  return r;
}

InstallResult InstallResult::diskFull(std::string folder, std::string logPath) {
  InstallResult r;
  r.code = Code::diskFull;
  r.folder = std::move(folder);
  r.logPath = std::move(logPath);
  return r;
}

// The replace handler puts U+FFFD where the bytes are not valid UTF-8; with the library's default
// handler dump would throw instead.
std::string jsonString(std::string_view text) {
  // nlohmann writes the short escapes and \u00XX for the other control characters, leaves the
  // solidus and well-formed UTF-8 as they are.
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string nuvroPingReplyJSON(int64_t buildABI) {
  return R"({"ok":true,"helper_version":)" + std::to_string(kNuvroHelperXPCVersion) +
         R"(,"build_abi":)" + std::to_string(buildABI) + "}";
}

// An empty list gives {"uids":[]}; 501 and 502 give {"uids":[501,502]}.
std::string nuvroGuiDomainsJSON(const std::vector<int64_t>& uids) {
  std::string out = R"({"uids":[)";
  for (size_t i = 0; i < uids.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(uids[i]);
  }
  return out + "]}";
}

std::string nuvroUninstallResultJSON(const UninstallResult& result) {
  switch (result.code) {
    case UninstallResult::Code::ok:
      return R"({"code":"ok","gui_app_path":)" + jsonString(result.path) + "}";
    case UninstallResult::Code::incomplete:
      return R"({"code":"incomplete","log_path":)" + jsonString(result.path) + "}";
    case UninstallResult::Code::audioActive: return R"({"code":"audio_active"})";
  }
  // Reached only if code holds a value outside the enum, since each case above returns. Having no
  // default label lets the compiler warn when a new outcome is not handled.
  return R"({"code":"audio_active"})";
}

std::string nuvroInstallResultJSON(const InstallResult& result) {
  using C = InstallResult::Code;
  switch (result.code) {
    case C::downgrade:
      return R"({"code":"downgrade","installed":)" + jsonString(result.installed) +
             R"(,"incoming":)" + jsonString(result.incoming) + "}";
    // The braces end the scope of out here; without them the later case labels would jump past its
    // initialization, which C++ does not allow.
    case C::ok: {
      std::string out = R"({"code":"ok","changed":[)";
      for (size_t i = 0; i < result.changed.size(); ++i) {
        if (i > 0) out += ',';
        out += jsonString(result.changed[i]);
      }
      return out + "]}";
    }
    case C::installFailed:
      return R"({"code":"install_failed","log_path":)" + jsonString(result.logPath) + "}";
    case C::rolledBack:
      return R"({"code":"rolled_back","log_path":)" + jsonString(result.logPath) + "}";
    case C::untrustedPackage:
      return R"({"code":"untrusted_package","reason":)" +
             jsonString(distrustRawValue(result.reason)) + "}";
    case C::audioActive: return R"({"code":"audio_active"})";
    case C::diskFull:
      return R"({"code":"disk_full","folder":)" + jsonString(result.folder) + R"(,"log_path":)" +
             jsonString(result.logPath) + "}";
  }
  return R"({"code":"audio_active"})";
}

}  // namespace nv::helper
