/*
 * Makes a temporary folder with a root and a home in it, points NUVRO_SYSROOT and HOME there while
 * the object lives, then puts the earlier values back and deletes the folder. writeSystemFile
 * finds its place through sysroot::resolve, so it belongs within that lifetime.
 */
#include "temp_sysroot.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "Platform/SysRoot/sysroot.h"

namespace nv::test {
namespace {

// had tells an unset variable from an empty one, so that restoreEnv can unset it again.
void saveEnv(const char* name, std::string& value, bool& had) {
  const char* v = std::getenv(name);
  had = v != nullptr;
  if (had) value = v;
}

void restoreEnv(const char* name, const std::string& value, bool had) {
  if (had) {
    setenv(name, value.c_str(), 1);
  } else {
    unsetenv(name);
  }
}

}  // namespace

TempSysRoot::TempSysRoot() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "nuvro-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in tmpl itself.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  base_ = tmpl;
  root_ = base_ / "root";
  home_ = base_ / "home";
  std::filesystem::create_directories(root_);
  std::filesystem::create_directories(home_);
  // Both values must be saved before the setenv calls replace them.
  saveEnv("NUVRO_SYSROOT", savedRoot_, hadRoot_);
  saveEnv("HOME", savedHome_, hadHome_);
  setenv("NUVRO_SYSROOT", root_.c_str(), 1);
  setenv("HOME", home_.c_str(), 1);
}

TempSysRoot::~TempSysRoot() {
  restoreEnv("NUVRO_SYSROOT", savedRoot_, hadRoot_);
  restoreEnv("HOME", savedHome_, hadHome_);
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(base_, ec);
}

std::filesystem::path TempSysRoot::writeSystemFile(const std::string& systemPath,
                                                   const std::string& text) {
  std::filesystem::path p = nv::sysroot::resolve(systemPath);
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  return p;
}

}  // namespace nv::test
