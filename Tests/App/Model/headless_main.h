// What the headless apps of the system tests share: a line on standard output per event, and
// their main(): the app starts on the main queue, each line of standard input is a command
// handled there, "quit" (also sent at the end of input) last; it returns once the app has
// stopped the main loop.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "Platform/Dispatch/Queue.h"
#include "Platform/Log/log.h"

namespace nv::test {

inline void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// `App` has start() and handle(command). A first argument, when given, is the home folder.
template <typename App>
int runHeadlessApp(int argc, char** argv, std::shared_ptr<App> app) {
  if (argc > 1) setenv("HOME", argv[1], 1);
  nv::log::setProgramName("nuvro-app");
  nv::dispatch::Queue::main()->async([app] { app->start(); });
  auto readerDone = std::make_shared<std::atomic<bool>>(false);
  std::thread reader([app, readerDone] {
    std::string line;
    while (std::getline(std::cin, line)) {
      const bool quit = line == "quit";
      nv::dispatch::Queue::main()->async([app, line] { app->handle(line); });
      if (quit) break;
    }
    if (std::cin.eof()) nv::dispatch::Queue::main()->async([app] { app->handle("quit"); });
    readerDone->store(true);
  });
  nv::dispatch::runMainLoop();
  // An app that ended itself may leave the reader waiting on standard input.
  if (readerDone->load()) {
    reader.join();
  } else {
    reader.detach();
  }
  return 0;
}

}  // namespace nv::test
