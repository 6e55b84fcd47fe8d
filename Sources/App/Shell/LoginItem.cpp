/*
 * Writes, reads and removes two desktop entry files: the autostart entry that serves as the login
 * item, and the entry in the applications menu. Both go through writeEntry() and removeEntry(),
 * which report an error as text and success as nothing. No registration state is held in memory:
 * the file itself is the state, and status() derives its answer from it.
 */
#include "App/Shell/LoginItem.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "Platform/SysRoot/sysroot.h"

namespace nv::shell {
namespace {

// Desktop entry values escape backslashes, and Exec quotes its argument.
std::string quotedExec(const std::filesystem::path& program) {
  std::string out = "\"";
  for (char c : program.string()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Writes a desktop entry through a temporary file and a rename, so a reader never sees half.
std::optional<std::string> writeEntry(const std::filesystem::path& entry, const std::string& text) {
  std::error_code ec;
  std::filesystem::create_directories(entry.parent_path(), ec);
  if (ec) return ec.message();
  // The temporary file sits beside the entry, so the rename stays inside one directory and can
  // replace an older entry in a single step.
  const std::filesystem::path temp = entry.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << text;
    // Closing flushes the buffer, so a failure such as a full disk shows in the stream state
    // tested next; testing before the close could miss it.
    out.close();
    if (!out) {
      std::filesystem::remove(temp, ec);
      return "cannot write " + temp.string();
    }
  }
  std::filesystem::rename(temp, entry, ec);
  if (ec) return ec.message();
  return std::nullopt;
}

std::optional<std::string> removeEntry(const std::filesystem::path& entry) {
  std::error_code ec;
  // remove() returns false without an error when the file does not exist, so removing an absent
  // entry counts as success.
  if (!std::filesystem::remove(entry, ec) && ec) return ec.message();
  return std::nullopt;
}

}  // namespace

std::filesystem::path applicationsMenuEntry() {
  const char* data = std::getenv("XDG_DATA_HOME");
  // An unset, empty or relative value falls back to the home folder. With XDG_DATA_HOME=/data the
  // result is /data/applications/com.nuvro.app.desktop.
  std::filesystem::path base = (data != nullptr && data[0] == '/')
                                   ? std::filesystem::path(data)
                                   : nv::sysroot::home() / ".local" / "share";
  return base / "applications" / "com.nuvro.app.desktop";
}

std::optional<std::string> installApplicationsMenuEntry(const std::filesystem::path& entry,
                                                        const std::filesystem::path& program) {
  return writeEntry(entry,
                    "[Desktop Entry]\nType=Application\nName=Nuvro\nGenericName=Noise "
                    "Removal\nComment=Removes background noise from your microphone\nExec=" +
                        quotedExec(program) +
                        "\nIcon=audio-input-microphone\nCategories=AudioVideo;Audio;\n"
                        "Terminal=false\nStartupNotify=false\n");
}

std::optional<std::string> removeApplicationsMenuEntry(const std::filesystem::path& entry) {
  return removeEntry(entry);
}

XdgLoginItem::XdgLoginItem(std::filesystem::path entry, std::filesystem::path program)
    : entry_(std::move(entry)), program_(std::move(program)) {}

std::filesystem::path XdgLoginItem::defaultEntry() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path base = (config != nullptr && config[0] == '/')
                                   ? std::filesystem::path(config)
                                   : nv::sysroot::home() / ".config";
  return base / "autostart" / "com.nuvro.app.desktop";
}

LoginItemStatus XdgLoginItem::status() const {
  std::ifstream in(entry_);
  // A file that cannot be opened counts the same as one that is absent.
  if (!in) return LoginItemStatus::NotRegistered;
  std::string line;
  while (std::getline(in, line)) {
    // A desktop that turns an entry off keeps the file and marks it hidden or disabled.
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") {
      return LoginItemStatus::NotRegistered;
    }
  }
  return LoginItemStatus::Enabled;
}

// Replaces the whole file, so registering again also drops a Hidden=true line that made status()
// report NotRegistered.
std::optional<std::string> XdgLoginItem::registerItem() {
  return writeEntry(entry_,
                    "[Desktop Entry]\nType=Application\nName=Nuvro\nExec=" + quotedExec(program_) +
                        "\nX-GNOME-Autostart-enabled=true\nNoDisplay=true\n");
}

std::optional<std::string> XdgLoginItem::unregisterItem() { return removeEntry(entry_); }

}  // namespace nv::shell
