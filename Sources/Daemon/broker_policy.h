// When the daemon tries to take the broker's rings: at every evaluation while it is the console
// session, not refused and not in a broker restart; otherwise through a paced probe that backs
// off from every 8 polls (2 s) to every 120 polls (30 s) while probes keep failing. And how the
// broker's two refusal texts are recognised. Pure; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace nv::daemon {

inline constexpr int64_t kBrokerProbeTicks = 8;
inline constexpr int64_t kBrokerProbeMaxTicks = 120;

bool nuvroShouldReattach(bool consoleActive, bool refusedByBroker, bool attached, bool quiescing);

// Polls between probes for an attempt count: 8 at 0 or less, 8 << attempt up to 120, 120 from 8.
int64_t nuvroBrokerProbeIntervalTicks(int64_t attempt);

// After `failures` attaches in a row that failed without a refusal (no broker, a broken reply):
// the wait before the next try, 0.25 s doubling up to 10 s. After a timeout (a broker that
// accepts and never answers holds the controller's queue for the whole reply bound, 3 s) at
// least 30 s, so commands are rarely held up behind it.
inline constexpr std::chrono::milliseconds kAttachRetryFirst{250};
inline constexpr std::chrono::milliseconds kAttachRetryMax{10000};
inline constexpr std::chrono::milliseconds kAttachRetryAfterTimeout{30000};
std::chrono::milliseconds nuvroAttachRetryDelay(int64_t failures, bool timedOut);

// The whole text, case-sensitive: "not_console_user" / "broker_restarting".
bool nuvroIsNonConsoleRefusal(std::optional<std::string_view> text);
bool nuvroIsConsoleRestartReply(std::optional<std::string_view> text);

struct NuvroBrokerProbe {
  int64_t ticks = 0;     // polls since the last probe or reset
  int64_t attempts = 0;  // probes in a row that did not attach

  // Whether to probe now. Resets and answers false while attached, quiescing, or when no probe
  // is wanted (on the console and not refused).
  bool tick(bool consoleActive, bool refusedByBroker, bool attached, bool quiescing);
  void reset() { ticks = 0, attempts = 0; }
  void probed(bool attached) { attempts = attached ? 0 : attempts + 1; }
  void refused() { ticks = 0; }
};

}  // namespace nv::daemon
