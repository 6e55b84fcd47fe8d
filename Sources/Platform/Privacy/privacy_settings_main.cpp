// nuvro-privacy-settings: the microphone privacy pane, the handler of the settings address
// (x-apple.systempreferences:…Privacy_Microphone). Runs as the console user and writes through
// the permission service, which takes decisions from this installed program only.
//
//   nuvro-privacy-settings [address]               the window
//   nuvro-privacy-settings --set <id>=allow|deny   one decision without a window; status 0 when
//                                                  stored, 1 when refused or unreachable
//   nuvro-privacy-settings --picture <png> [--dark] the window drawn into a file
#include <unistd.h>

#include <QApplication>
#include <QPalette>
#include <QStyleFactory>
#include <cstdio>
#include <cstring>
#include <future>
#include <optional>
#include <string>

#include "Platform/Console/console_user.h"
#include "Platform/Privacy/PrivacyPane.h"
#include "Platform/Privacy/permission_client.h"

namespace {

using nv::privacy::MicrophoneStatus;

bool storeDecision(const std::string& appId, MicrophoneStatus status) {
  std::promise<bool> stored;
  nv::privacy::setMicrophoneDecision(appId, status, [&stored](bool ok) { stored.set_value(ok); });
  return stored.get_future().get();
}

int setFromArgument(const std::string& assignment) {
  const size_t equals = assignment.rfind('=');
  const std::string appId = assignment.substr(0, equals);
  const std::string word = equals == std::string::npos ? "" : assignment.substr(equals + 1);
  if (appId.empty() || (word != "allow" && word != "deny")) {
    std::fprintf(stderr, "nuvro-privacy-settings: expected --set <id>=allow|deny\n");
    return 2;
  }
  if (!storeDecision(appId,
                     word == "allow" ? MicrophoneStatus::authorized : MicrophoneStatus::denied)) {
    std::fprintf(stderr, "nuvro-privacy-settings: the permission service refused %s\n",
                 assignment.c_str());
    return 1;
  }
  return 0;
}

// Whose decisions the pane shows: the user running it; root sees the console user's.
uid_t paneUser() {
  if (getuid() != 0) return getuid();
  const std::optional<nv::console::ConsoleUser> console = nv::console::consoleUser();
  return console ? console->uid : 0;
}

QPalette darkPalette() {
  QPalette p(QColor(62, 62, 66), QColor(36, 36, 38));
  p.setColor(QPalette::WindowText, QColor(235, 235, 240));
  p.setColor(QPalette::Base, QColor(48, 48, 50));
  p.setColor(QPalette::Text, QColor(235, 235, 240));
  p.setColor(QPalette::ButtonText, QColor(235, 235, 240));
  p.setColor(QPalette::Highlight, QColor(0, 122, 255));
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> picture;
  bool dark = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--set") == 0 && i + 1 < argc) return setFromArgument(argv[i + 1]);
    if (std::strcmp(argv[i], "--picture") == 0 && i + 1 < argc) picture = argv[++i];
    if (std::strcmp(argv[i], "--dark") == 0) dark = true;
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName("Privacy & Security");
  QApplication::setStyle(QStyleFactory::create("Fusion"));
  // The desktop's scheme as the platform theme gives it; --dark forces the dark one.
  if (dark) QApplication::setPalette(darkPalette());
  auto setter = [](const std::string& appId, MicrophoneStatus status,
                   std::function<void(bool)> done) {
    nv::privacy::setMicrophoneDecision(appId, status, std::move(done));
  };
  // The store is root's alone: an ordinary user's pane reads it through the service.
  nv::privacy::DecisionLister lister;
  if (getuid() != 0) lister = [] { return nv::privacy::currentMicrophoneDecisions(); };
  nv::privacy::PrivacyPane pane(paneUser(), setter, lister);
  if (picture) {
    pane.show();
    QApplication::processEvents();
    const qreal ratio = pane.devicePixelRatioF();
    QPixmap image = pane.grab();
    image.setDevicePixelRatio(ratio);
    return image.save(QString::fromStdString(*picture)) ? 0 : 1;
  }
  pane.show();
  return QApplication::exec();
}
