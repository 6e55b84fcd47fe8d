/*
 * Turns a parsed property list into a JobSpec, refusing the whole list at the first key that has a
 * wrong type or value. Small readers handle strings, booleans and durations; the keys with rules
 * of their own are handled inline. An absent key leaves the default from JobSpec in place, and
 * checks that span several keys come last, once everything has been read. The file loader wraps
 * the parser and adds the path the job came from.
 */
#include "Platform/Launchd/job_definition.h"

#include <cmath>

namespace nv::launchd {
namespace {

using nv::plist::Array;
using nv::plist::Dictionary;
using nv::plist::Value;

// Returns false so that a reader can report and leave in one statement. A caller that passes a
// null error still gets the failure, only without its text.
bool fail(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
  return false;
}

// An absent key counts as success and leaves *out untouched; only a present key of another type
// fails. The other two readers keep the same rule.
bool readString(const Dictionary& d, const char* key, std::string* out, std::string* error) {
  auto it = d.find(key);
  if (it == d.end()) return true;
  const std::string* s = it->second.get<std::string>();
  if (s == nullptr) return fail(error, std::string(key) + " must be a string");
  *out = *s;
  return true;
}

bool readBool(const Dictionary& d, const char* key, bool* out, std::string* error) {
  auto it = d.find(key);
  if (it == d.end()) return true;
  const bool* b = it->second.get<bool>();
  if (b == nullptr) return fail(error, std::string(key) + " must be a boolean");
  *out = *b;
  return true;
}

bool readSeconds(const Dictionary& d, const char* key, std::chrono::milliseconds* out,
                 std::string* error) {
  auto it = d.find(key);
  if (it == d.end()) return true;
  double seconds = 0;
  // A property list keeps integers and reals as separate types, so both are tried: 10 arrives as
  // an int64_t, 0.5 as a double.
  if (const int64_t* i = it->second.get<int64_t>()) {
    seconds = static_cast<double>(*i);
  } else if (const double* r = it->second.get<double>()) {
    seconds = *r;
  } else {
    return fail(error, std::string(key) + " must be a number");
  }
  // NaN compares false with both limits, so it needs the isfinite test. The upper limit of one day
  // also keeps the conversion to milliseconds far from overflow: 1.5 becomes 1500, and 86400
  // becomes 86400000.
  if (!std::isfinite(seconds) || seconds < 0 || seconds > 86400)
    return fail(error, std::string(key) + " out of range");
  *out = std::chrono::milliseconds(static_cast<int64_t>(std::llround(seconds * 1000)));
  return true;
}

}  // namespace

std::optional<JobSpec> parseJobSpec(const Value& root, std::string* error) {
  const Dictionary* d = root.get<Dictionary>();
  if (d == nullptr) {
    fail(error, "not a dictionary");
    return std::nullopt;
  }
  JobSpec job;
  // The chain stops at the first reader that fails, so the error names that key and no later one
  // overwrites it.
  if (!readString(*d, "Label", &job.label, error) ||
      !readString(*d, "Program", &job.program, error) ||
      !readString(*d, "BundleProgram", &job.bundleProgram, error) ||
      !readString(*d, "UserName", &job.userName, error) ||
      !readString(*d, "StandardOutPath", &job.standardOutPath, error) ||
      !readString(*d, "StandardErrorPath", &job.standardErrorPath, error) ||
      !readBool(*d, "RunAtLoad", &job.runAtLoad, error) ||
      !readSeconds(*d, "ThrottleInterval", &job.throttle, error) ||
      !readSeconds(*d, "ExitTimeOut", &job.exitTimeout, error)) {
    return std::nullopt;
  }
  if (auto it = d->find("RealtimePriority"); it != d->end()) {
    const int64_t* p = it->second.get<int64_t>();
    if (p == nullptr || *p < 0 || *p > 99) {
      fail(error, "RealtimePriority must be an integer from 0 to 99");
      return std::nullopt;
    }
    job.realtimePriority = static_cast<int>(*p);
  }
  if (auto it = d->find("KeepAlive"); it != d->end()) {
    // Only the plain boolean form; the conditional dictionary form is not supported here.
    const bool* b = it->second.get<bool>();
    if (b == nullptr) {
      fail(error, "KeepAlive must be a boolean");
      return std::nullopt;
    }
    job.keepAlive = *b;
  }
  if (auto it = d->find("ProgramArguments"); it != d->end()) {
    const Array* a = it->second.get<Array>();
    if (a == nullptr) {
      fail(error, "ProgramArguments must be an array");
      return std::nullopt;
    }
    for (const Value& v : *a) {
      const std::string* s = v.get<std::string>();
      if (s == nullptr) {
        fail(error, "ProgramArguments must hold strings");
        return std::nullopt;
      }
      job.arguments.push_back(*s);
    }
  }
  if (auto it = d->find("MachServices"); it != d->end()) {
    const Dictionary* m = it->second.get<Dictionary>();
    if (m == nullptr) {
      fail(error, "MachServices must be a dictionary");
      return std::nullopt;
    }
    for (const auto& [name, enabled] : *m) {
      // true, or a dictionary of options (none of which this manager uses).
      const bool* b = enabled.get<bool>();
      // Only an explicit false leaves a service out. With {"a": true, "b": false, "c": {}} the job
      // gets "a" and "c"; the name of a skipped entry is not checked.
      if (b != nullptr && !*b) continue;
      // An accepted name is always a single path component.
      if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        fail(error, "bad MachServices name \"" + name + "\"");
        return std::nullopt;
      }
      job.machServices.push_back(name);
    }
  }
  if (auto it = d->find("EnvironmentVariables"); it != d->end()) {
    const Dictionary* e = it->second.get<Dictionary>();
    if (e == nullptr) {
      fail(error, "EnvironmentVariables must be a dictionary");
      return std::nullopt;
    }
    for (const auto& [k, v] : *e) {
      const std::string* s = v.get<std::string>();
      // The environment is later handed over as "NAME=value" text, where an '=' inside the name
      // would move the point at which name and value are split.
      if (s == nullptr || k.empty() || k.find('=') != std::string::npos) {
        fail(error, "EnvironmentVariables must map names to strings");
        return std::nullopt;
      }
      job.environment[k] = *s;
    }
  }
  // A service is printed as its domain, a slash and its label, so a slash within the label would
  // make that form ambiguous.
  if (job.label.empty() || job.label.find('/') != std::string::npos) {
    fail(error, job.label.empty() ? "missing Label" : "Label must not contain '/'");
    return std::nullopt;
  }
  if (job.program.empty() && job.arguments.empty() && job.bundleProgram.empty()) {
    fail(error, "missing Program and ProgramArguments");
    return std::nullopt;
  }
  // Guarantees that a returned job has an argv[0]. Program "/bin/x" without ProgramArguments gives
  // {"/bin/x"}. With BundleProgram alone the entry is the path relative to the bundle, which
  // registeredSpec later replaces with the full path.
  if (job.arguments.empty())
    job.arguments.push_back(job.program.empty() ? job.bundleProgram : job.program);
  return job;
}

std::optional<JobSpec> loadJobSpec(const std::filesystem::path& path, std::string* error) {
  std::optional<nv::plist::Value> root = nv::plist::readFile(path);
  if (!root) {
    fail(error, "cannot read a property list at " + path.string());
    return std::nullopt;
  }
  std::optional<JobSpec> job = parseJobSpec(*root, error);
  // parseJobSpec has no path to record, so plistPath stays empty for a job parsed from a value
  // alone.
  if (job) job->plistPath = path;
  return job;
}

}  // namespace nv::launchd
