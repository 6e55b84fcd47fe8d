// Pieces of an audio system in a temporary root that both the tests and the latency benchmark
// set up: a plug-in bundle around a shared object, and the server process. No test framework here.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace nv::audio::test {

// <sysroot>/Library/Audio/Plug-Ins/HAL/<name>.driver with an Info.plist naming the factory
// "TestDriverEntryPoint" for the AudioServerPlugIn type and a copy of sharedObject. Returns the
// copied binary (unsigned).
std::filesystem::path writePlugInBundle(const std::string& name, const std::string& sharedObject,
                                        const std::string& bundleIdentifier);

// Starts the server executable with standard error appended to logPath. -1 on failure.
pid_t spawnServer(const std::string& executable, const std::string& logPath);

// SIGTERM and wait: the exit status (128 + signal when killed by one).
int terminateServer(pid_t pid);

}  // namespace nv::audio::test
