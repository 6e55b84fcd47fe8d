// The texts worded by the helper's registration state, and the repair of an approved helper that
// launchd has no job for, run before every privileged operation.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "App/Model/HelperRegistration.h"
#include "App/System/HelperReplies.h"

namespace nv::app {

// The operation that needed the helper, for wording only.
enum class HelperOp { installOrRepair, systemUpdate };
const char* helperOpNoun(HelperOp op);  // "Install", "Update"
const char* helperOpVerb(HelperOp op);  // "install", "update"

// One status sentence per registration state (the system-update banner of an unusable helper).
std::string nuvroHelperRegMessage(HelperRegState state);
// The text of a privileged call that got no usable answer, by the state read at that moment.
std::string nuvroHelperUnreachableMessage(HelperRegState state, HelperOp op,
                                          const SupportPages& pages = SupportPages::standard());

// Schedules `work` once after `seconds`.
using AfterDelay = std::function<void(double seconds, std::function<void()> work)>;

// Registers at once (a failure is logged and ends it with done), then checks isLoaded at once
// and up to `checks` times in all, `interval` seconds apart; done runs exactly once at the end,
// whether or not the job appeared.
void nuvroLoadApprovedHelper(HelperOperation registerHelper, std::function<bool()> isLoaded,
                             AfterDelay after, std::function<void(const std::string&)> log,
                             std::function<void()> done, int checks = 10, double interval = 0.3);

// Runs `continuation` exactly once: at once unless the helper is registered and launchd has no
// job for it, in which case after nuvroLoadApprovedHelper. The launchd job is queried only when
// the state is registered. Main thread; `after` schedules on it.
void loadHelperIfApproved(const std::shared_ptr<HelperRegistration>& registration, AfterDelay after,
                          std::function<void()> continuation);

}  // namespace nv::app
