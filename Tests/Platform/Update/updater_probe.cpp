// An app's updater in a process of its own, for the tests that kill it: checks at once, and
// installs on quit. Arguments: the bundle, the feed's address, the public key.
// Lines out:  started <staged version|none> | staged <version> | finish [<code>] |
//             quit <installed|error text>
// Commands in: check | quit
#include <cstdio>
#include <iostream>
#include <string>

#include "Platform/Update/updater.h"

namespace {

using namespace nv::update;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

class Delegate final : public UpdaterDelegate {
 public:
  bool mayPerformUpdateCheck(Updater&, CheckKind) override { return true; }
  std::optional<AppcastItem> bestValidUpdate(const Appcast& feed, Updater& updater) override {
    for (const auto& item : feed.items)
      if (compareSystemVersions(item.versionText, updater.installedVersionText()) > 0) return item;
    return std::nullopt;
  }
  std::optional<UpdateError> shouldProceedWithUpdate(Updater&, const AppcastItem&,
                                                     CheckKind) override {
    return std::nullopt;
  }
  void didFindValidUpdate(Updater&, const AppcastItem&) override {}
  void willInstallUpdate(Updater&, const AppcastItem&) override {}
  bool willInstallUpdateOnQuit(Updater&, const AppcastItem& item, std::function<void()>) override {
    say("staged " + item.versionText);
    return false;
  }
  void didAbortWithError(Updater&, const UpdateError&) override {}
  void didFinishUpdateCycle(Updater&, CheckKind, const std::optional<UpdateError>& error) override {
    say(error ? "finish " + std::to_string(error->code) : "finish");
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  Delegate delegate;
  Updater::Options options;
  options.settings.bundlePath = argv[1];
  options.settings.feedUrl = argv[2];
  options.settings.publicKey = argv[3];
  options.settings.checkInterval = std::chrono::seconds(0);
  options.delegateQueue = nv::dispatch::Queue::serial("probe.delegate");
  options.relaunch = [](const std::filesystem::path&) { return true; };
  Updater updater(std::move(options), &delegate);
  const auto staged = updater.stagedUpdate();
  say("started " + (staged ? staged->versionText : std::string("none")));
  std::string command;
  while (std::getline(std::cin, command)) {
    if (command == "check") {
      updater.checkForUpdates();
    } else if (command == "quit") {
      std::string error;
      say(updater.installStagedUpdateOnQuit(&error) ? "quit installed" : "quit " + error);
      return 0;
    }
  }
  return 0;
}
