// A job definition as the service manager reads it from a launchd property list.
//
// Keys understood: Label, Program, ProgramArguments, BundleProgram (a path inside the app bundle,
// for plists registered through AppService), KeepAlive (boolean), RunAtLoad, MachServices
// (dictionary name -> true), UserName, EnvironmentVariables, StandardOutPath, StandardErrorPath,
// ThrottleInterval (seconds, integer or real; default 10), ExitTimeOut (seconds between the
// stop signal and SIGKILL; default 20) and RealtimePriority (0-99, default 0: the highest
// real-time priority the job's threads may take, its RLIMIT_RTPRIO, or CAP_SYS_NICE where the
// limit cannot be raised: where the original platform lets any process give a thread a
// time-constraint policy, this host lets an ordinary account do so only when its job definition
// grants it). Other keys are ignored, as launchd ignores what it does not
// know.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Preferences/plist_value.h"

namespace nv::launchd {

struct JobSpec {
  std::string label;
  std::string program;                 // as written; empty when ProgramArguments[0] is the program
  std::vector<std::string> arguments;  // argv, argv[0] included
  std::string bundleProgram;           // relative to the bundle; only for registered app services
  bool keepAlive = false;
  bool runAtLoad = false;
  std::vector<std::string> machServices;
  std::string userName;
  std::map<std::string, std::string> environment;
  std::string standardOutPath;
  std::string standardErrorPath;
  std::chrono::milliseconds throttle{10000};
  std::chrono::milliseconds exitTimeout{20000};
  int realtimePriority = 0;
  std::filesystem::path plistPath;  // where it was read from

  // The executable to start: Program, else the first argument.
  std::string executable() const {
    return program.empty() && !arguments.empty() ? arguments.front() : program;
  }
};

// Builds a job from a parsed property list. nullopt with *error set ("missing Label", ...) when
// the list is not a dictionary, lacks a Label or anything to run, or a known key has the wrong
// type. Any thread.
std::optional<JobSpec> parseJobSpec(const nv::plist::Value& root, std::string* error);

// Reads and parses a plist file. nullopt with *error set when it is missing or malformed.
std::optional<JobSpec> loadJobSpec(const std::filesystem::path& path, std::string* error);

}  // namespace nv::launchd
