// The login item as an XDG autostart entry, and the bundle's version string from its Info.plist.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "App/Shell/AppBundle.h"
#include "App/Shell/LoginItem.h"
#include "temp_sysroot.h"

namespace nv::shell {
namespace {

namespace fs = std::filesystem;

// A file that can't be opened gives an empty string, not an error, so a missing entry shows up as
// a failed text check in the caller.
std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class LoginItemTest : public nv::test::SysRootTest {};

TEST_F(LoginItemTest, RegisterWritesAnAutostartEntryAndUnregisterRemovesIt) {
  ::unsetenv("XDG_CONFIG_HOME");
  // defaultEntry() looks at the environment on each call, so the variable has to be cleared first;
  // a value left by the caller's shell would move the path away from the home folder.
  const fs::path entry = XdgLoginItem::defaultEntry();
  EXPECT_EQ(entry, sys.home() / ".config/autostart/com.nuvro.app.desktop");
  // The quotes inside the bundle's name are there to exercise the escaping of the Exec line
  // checked below.
  XdgLoginItem item(entry, "/Applications/Nuvro \"beta\".app/Contents/MacOS/nuvro-app");
  EXPECT_EQ(item.status(), LoginItemStatus::NotRegistered);
  EXPECT_EQ(item.unregisterItem(), std::nullopt);  // nothing to remove is not a failure

  ASSERT_EQ(item.registerItem(), std::nullopt);
  EXPECT_EQ(item.status(), LoginItemStatus::Enabled);
  const std::string text = read(entry);
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
  // The path is quoted with its quotes escaped, so it cannot split into extra arguments.
  EXPECT_NE(text.find("Exec=\"/Applications/Nuvro \\\"beta\\\".app/Contents/MacOS/nuvro-app\"\n"),
            std::string::npos)
      << text;
  // A finished registration leaves no ".tmp" sibling beside the entry.
  EXPECT_FALSE(fs::exists(entry.string() + ".tmp"));

  ASSERT_EQ(item.unregisterItem(), std::nullopt);
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(item.status(), LoginItemStatus::NotRegistered);
}

// The applications-menu entry: in the data home's applications folder, shown in menus (no
// NoDisplay), starting the app where it is; a second write replaces it; removal is quiet when
// it is already gone.
TEST_F(LoginItemTest, ApplicationsMenuEntryIsWrittenWhereMenusReadItAndRemoved) {
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(applicationsMenuEntry(),
            sys.home() / ".local/share/applications/com.nuvro.app.desktop");
  ::setenv("XDG_DATA_HOME", (sys.base() / "data").c_str(), 1);
  // The path is taken while the variable is set and the variable is cleared before any check, so a
  // failed check can't leave it behind for later tests in this process.
  const fs::path entry = applicationsMenuEntry();
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(entry, sys.base() / "data/applications/com.nuvro.app.desktop");

  ASSERT_EQ(installApplicationsMenuEntry(entry, "/Applications/Old.app/Contents/MacOS/nuvro-app"),
            std::nullopt);
  ASSERT_EQ(installApplicationsMenuEntry(entry, "/Applications/Nuvro.app/Contents/MacOS/nuvro-app"),
            std::nullopt);
  const std::string text = read(entry);
  // rfind with position 0 can match only at the very start, so this pins the header to the first
  // byte; find would accept it anywhere.
  EXPECT_EQ(text.rfind("[Desktop Entry]\nType=Application\nName=Nuvro\n", 0), 0u) << text;
  EXPECT_NE(text.find("Exec=\"/Applications/Nuvro.app/Contents/MacOS/nuvro-app\"\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("Old.app"), std::string::npos);
  EXPECT_EQ(text.find("NoDisplay"), std::string::npos) << "it must show in the menu";
  EXPECT_NE(text.find("Categories="), std::string::npos);

  EXPECT_EQ(removeApplicationsMenuEntry(entry), std::nullopt);
  EXPECT_FALSE(fs::exists(entry));
  // The second removal finds no file and still reports success, as unregisterItem() does for the
  // login item.
  EXPECT_EQ(removeApplicationsMenuEntry(entry), std::nullopt);
}

TEST_F(LoginItemTest, AnEntryTurnedOffByTheDesktopReadsAsOff) {
  const fs::path entry = sys.base() / "autostart/com.nuvro.app.desktop";
  XdgLoginItem item(entry, "/bin/true");
  // Registering first puts the entry's folder in place: the ofstream below creates files but no
  // directories.
  ASSERT_EQ(item.registerItem(), std::nullopt);
  for (const char* off : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
    // The temporary stream closes at the end of this statement, so status() reads the complete
    // text. The file exists in both rounds; only the extra key turns it off, which shows that
    // status() looks at the content and not just at the file's presence.
    std::ofstream(entry) << "[Desktop Entry]\nType=Application\nExec=/bin/true\n" << off << "\n";
    EXPECT_EQ(item.status(), LoginItemStatus::NotRegistered) << off;
  }
}

TEST_F(LoginItemTest, ConfigHomeFromTheEnvironmentAndAFailedRegisterReported) {
  ::setenv("XDG_CONFIG_HOME", (sys.base() / "cfg").c_str(), 1);
  EXPECT_EQ(XdgLoginItem::defaultEntry(), sys.base() / "cfg/autostart/com.nuvro.app.desktop");
  ::setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
  // A relative value is treated as if the variable were unset, so the path falls back to .config
  // in the home folder.
  EXPECT_EQ(XdgLoginItem::defaultEntry(), sys.home() / ".config/autostart/com.nuvro.app.desktop");
  ::unsetenv("XDG_CONFIG_HOME");

  // A file where the folder should be: register fails with a description, status stays off.
  std::ofstream(sys.base() / "blocked") << "x";
  // "blocked" is a regular file, so no folder can be made beneath it and the entry has nowhere to
  // go.
  XdgLoginItem item(sys.base() / "blocked/autostart/com.nuvro.app.desktop", "/bin/true");
  const std::optional<std::string> error = item.registerItem();
  ASSERT_TRUE(error.has_value());
  EXPECT_FALSE(error->empty());
  EXPECT_EQ(item.status(), LoginItemStatus::NotRegistered);
}

class AppBundleTest : public nv::test::SysRootTest {};

TEST_F(AppBundleTest, ShortVersionOnlyWhenPresentAndAString) {
  EXPECT_EQ(infoPlistFor("/Applications/Nuvro.app/Contents/MacOS/nuvro-app"),
            fs::path("/Applications/Nuvro.app/Contents/Info.plist"));
  const fs::path plist = sys.base() / "Info.plist";
  // Each call replaces the whole plist and closes it before returning, so the rows can't affect
  // each other.
  auto write = [&](const std::string& body) {
    std::ofstream(plist)
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" << body
        << "</dict></plist>\n";
  };
  struct Row {
    std::string body;
    std::optional<std::string> version;
  };
  // The string is returned as written, outer spaces included. An integer value is not converted,
  // and CFBundleVersion does not stand in for the missing key.
  const std::vector<Row> rows = {
      {"<key>CFBundleShortVersionString</key><string>1.2.3</string>", "1.2.3"},
      {"<key>CFBundleShortVersionString</key><string> 2.0 beta </string>", " 2.0 beta "},
      {"<key>CFBundleShortVersionString</key><integer>2</integer>", std::nullopt},
      {"<key>CFBundleVersion</key><string>7</string>", std::nullopt},
  };
  for (const Row& r : rows) {
    write(r.body);
    EXPECT_EQ(bundleShortVersion(plist), r.version) << r.body;
  }
  // Text that doesn't parse and a file that isn't there both give nullopt, the same answer as a
  // plist without the key.
  std::ofstream(plist) << "not a plist";
  EXPECT_EQ(bundleShortVersion(plist), std::nullopt);
  EXPECT_EQ(bundleShortVersion(sys.base() / "missing.plist"), std::nullopt);
}

}  // namespace
}  // namespace nv::shell
