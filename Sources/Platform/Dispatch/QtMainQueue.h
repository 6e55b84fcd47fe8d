// The main queue on Qt's event loop, for the app process: its GUI thread runs QApplication::exec()
// instead of dispatchMain(), so work submitted to Queue::main() (directly, through Queue::after or
// a Timer) is handed to that loop and runs on the GUI thread in submission order. Code that uses
// the main queue runs unchanged here, under dispatchMain() in the daemon, and on a manual clock
// in tests.
//
// Wake-ups are coalesced: at most one drain is posted to Qt at a time, and work that arrives
// while a drain runs posts the next one.
#pragma once

#include <memory>

namespace nv::dispatch {

class QtMainQueue {
 public:
  // GUI thread only, after the QCoreApplication exists and before it is destroyed. Installs the
  // wake-up and posts a drain of anything already queued. One instance at a time.
  QtMainQueue();
  // GUI thread only. Removes the wake-up; work submitted afterwards waits for the next owner of
  // the main queue. A drain already posted to Qt is dropped.
  ~QtMainQueue();
  QtMainQueue(const QtMainQueue&) = delete;
  QtMainQueue& operator=(const QtMainQueue&) = delete;

 private:
  struct Pump;
  std::shared_ptr<Pump> pump_;
};

}  // namespace nv::dispatch
