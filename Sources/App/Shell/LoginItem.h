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

// The app's entry in the desktop's applications menu: "com.nuvro.app.desktop" in
// $XDG_DATA_HOME/applications (~/.local/share/applications when unset). The app writes it at
// each launch (so it names the program where the app now is) and the uninstall removes it.
std::filesystem::path applicationsMenuEntry();
// Each returns the error's description on failure, nothing on success.
std::optional<std::string> installApplicationsMenuEntry(const std::filesystem::path& entry,
                                                        const std::filesystem::path& program);
std::optional<std::string> removeApplicationsMenuEntry(const std::filesystem::path& entry);

}  // namespace nv::shell
