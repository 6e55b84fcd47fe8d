// A fresh temporary system root and home for one test, removed afterwards. Each test case runs
// in its own process under ctest, so setting NUVRO_SYSROOT and HOME here touches no other case.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace nv::test {

class TempSysRoot {
 public:
  TempSysRoot();
  ~TempSysRoot();
  TempSysRoot(const TempSysRoot&) = delete;
  TempSysRoot& operator=(const TempSysRoot&) = delete;

  const std::filesystem::path& base() const { return base_; }
  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& home() const { return home_; }

  // Writes a file below the root (system path such as "/etc/nuvro-audio/devices.json").
  std::filesystem::path writeSystemFile(const std::string& systemPath, const std::string& text);

 private:
  std::filesystem::path base_;
  std::filesystem::path root_;
  std::filesystem::path home_;
  std::string savedRoot_;
  std::string savedHome_;
  bool hadRoot_ = false;
  bool hadHome_ = false;
};

// A GoogleTest fixture giving every case its own system root and home.
class SysRootTest : public ::testing::Test {
 protected:
  TempSysRoot sys;
};

}  // namespace nv::test
