// How one update cycle ends: what the client decided about the feed (CycleOutcome), how the
// cycle's closing error is classified (CycleError), and the rule that turns both into the next
// UpdateState. Pure values and functions.
#pragma once

#include <optional>
#include <string>

#include "App/Update/UpdateState.h"
#include "Platform/Update/updater.h"

namespace nv::app {

struct CycleOutcome {
  enum class Kind { normal, malformed };
  Kind kind = Kind::normal;
  std::string raw;  // malformed: the offending key and value, e.g. "nuvro:system-update=yes"

  static CycleOutcome normal() { return {}; }
  static CycleOutcome malformed(std::string raw) { return {Kind::malformed, std::move(raw)}; }
  bool operator==(const CycleOutcome&) const = default;
};

struct CycleError {
  enum class Kind { none, benign, other };
  Kind kind = Kind::none;
  std::string message;  // other: the error's localized description

  static CycleError none() { return {}; }
  static CycleError benign() { return {Kind::benign, {}}; }
  static CycleError other(std::string text) { return {Kind::other, std::move(text)}; }
  bool operator==(const CycleError&) const = default;
};

// The error with which the client refuses an item whose flags are malformed.
struct MalformedUpdateError {
  std::string raw;
  // "Malformed update metadata (" + raw + ")."
  std::string errorDescription() const;
  // As the framework receives it (the app's own error domain).
  update::UpdateError asUpdateError() const;
};

inline constexpr const char* kAppUpdateErrorDomain = "com.nuvro.app.update";

// none without an error; benign for the framework's no-update-found and
// installation-cancelled errors; other with the description for anything else.
CycleError classifyCycleError(const std::optional<update::UpdateError>& error);

// The state after a cycle ends; no value leaves the state as it is. `stagedVersion` is the
// display version of an update staged to install on quit, if any: while one is staged a cycle
// that ends quietly or benignly shows it as ready again, rather than idle, so the user is still
// told that it installs on quit.
std::optional<UpdateState> nuvroTerminalState(const UpdateState& current,
                                              const CycleOutcome& outcome, const CycleError& error,
                                              const std::optional<std::string>& stagedVersion);

}  // namespace nv::app
