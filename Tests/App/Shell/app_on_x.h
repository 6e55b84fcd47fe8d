// nuvro-app run for real against a DaemonStack: an X server of its own (Xvfb on a free display,
// access control off so the console user's app may draw; NUVRO_APP_DISPLAY names another one) and the app, installed and signed by
// the caller, started as the console user with arguments. Shared by the shell's system test and
// the app's footprint benchmark.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"

namespace nv::test {

class AppOnX {
 public:
  // Starts Xvfb. `installed`: the app in the system root; `home`: the console user's home;
  // `scratch`: a folder handed to the console user. ok() says whether that worked.
  AppOnX(std::filesystem::path installed, std::filesystem::path home,
         std::filesystem::path scratch);
  ~AppOnX();
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // Starts the app as the console user with `args`, HOME the user's home.
  void start(const std::vector<std::string>& args);
  ChildProcess& app() { return *app_; }
  // Reads standard output until a line equal to `line` (or starting with it when `prefix`);
  // returns that line. Every line read is kept for history().
  std::optional<std::string> expect(const std::string& line, std::chrono::milliseconds timeout,
                                    bool prefix = false);
  std::string history() const;

 private:
  std::filesystem::path installed_;
  std::filesystem::path home_;
  std::filesystem::path scratch_;
  std::unique_ptr<ChildProcess> xvfb_;
  std::unique_ptr<ChildProcess> app_;
  std::string display_;
  std::string error_;
  std::string seen_;
};

}  // namespace nv::test
