// The app's own login item. On this desktop it is an XDG autostart entry: a file
// "com.nuvro.app.desktop" in $XDG_CONFIG_HOME/autostart (~/.config/autostart when unset) that
// starts the app at login. Status reads the file fresh every time, so a change made in the
// desktop's own settings shows at the next read.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace nv::shell {

enum class LoginItemStatus { Enabled, NotRegistered, RequiresApproval, NotFound };

class LoginItemService {
 public:
  virtual ~LoginItemService() = default;
  virtual LoginItemStatus status() const = 0;
  // Each returns the error's description on failure, nothing on success.
  virtual std::optional<std::string> registerItem() = 0;
  virtual std::optional<std::string> unregisterItem() = 0;
};

class XdgLoginItem final : public LoginItemService {
 public:
  // `entry`: the autostart file; `program`: the executable it starts.
  XdgLoginItem(std::filesystem::path entry, std::filesystem::path program);
  // The default entry path for the current user.
  static std::filesystem::path defaultEntry();

  LoginItemStatus status() const override;
  std::optional<std::string> registerItem() override;
  std::optional<std::string> unregisterItem() override;

 private:
  std::filesystem::path entry_;
  std::filesystem::path program_;
};

}  // namespace nv::shell
