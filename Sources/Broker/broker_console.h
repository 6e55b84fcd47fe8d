// The console user as the broker sees it: read on demand, and a watch that runs a block on the
// broker's events queue whenever the console user changes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "Platform/Console/ConsoleWatcher.h"
#include "Platform/Dispatch/Queue.h"

// true and *uid set when a user is at the console; false for nobody (no user, the login window,
// or a name without an account). Any thread.
bool nv_console_read(uint32_t* uid);

// Starts watching the console user; each change submits `block` to `queue`. The watch lives as
// long as *watch. false (nothing running) if the watch cannot be started. Any thread.
bool nv_console_watch(const std::shared_ptr<nv::dispatch::Queue>& queue,
                      std::function<void()> block,
                      std::unique_ptr<nv::console::ConsoleWatcher>* watch);

// true when euid is the audio server's account: "_coreaudiod" exists, is not root, and is euid.
// Any thread.
bool nv_coreaudio_host_uid_ok(uint32_t euid);
