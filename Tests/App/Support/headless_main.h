// The plumbing the headless app programs share: one line to standard output per change a view
// would show, and a main that names the process as the app, takes HOME (for the user defaults)
// from the first argument when there is one, starts the program on the main queue and hands it
// each line of standard input as a command. End of input counts as "quit".
//
// A program is a default-constructible type with start() and handle(line), both run on the main queue; handle("quit")
// releases what it holds and stops the main loop.
#pragma once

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

// What becomes of the standard-input reader once the main loop has stopped: joined, or left
// behind when the program may stop itself while the reader still waits for input.
enum class InputReaderAtExit { join, detach };

template <typename Program>
int runHeadless(int argc, char** argv, InputReaderAtExit atExit = InputReaderAtExit::join) {
  if (argc > 1) setenv("HOME", argv[1], 1);
  log::setProgramName("nuvro-app");
  auto program = std::make_shared<Program>();
  dispatch::Queue::main()->async([program] { program->start(); });
  // The reader does not own the program: one left behind must not keep it (and its queues and
  // timers) alive while the process exits.
  std::weak_ptr<Program> weak = program;
  const auto handle = [weak](const std::string& line) {
    dispatch::Queue::main()->async([weak, line] {
      if (auto p = weak.lock()) p->handle(line);
    });
  };
  std::thread reader([handle] {
    std::string line;
    while (std::getline(std::cin, line)) {
      handle(line);
      if (line == "quit") return;
    }
    handle("quit");
  });
  dispatch::runMainLoop();
  if (atExit == InputReaderAtExit::join) {
    reader.join();
  } else {
    reader.detach();
  }
  // A program that stopped itself still holds its objects: they end here, before the process's
  // exit handlers destroy what their threads may still use.
  program.reset();
  return 0;
}

}  // namespace nv::test
