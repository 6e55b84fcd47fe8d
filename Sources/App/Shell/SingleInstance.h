// One app per user. The first launch holds a lock file in the user's runtime folder for its
// whole life and listens on a socket beside it; a later launch finds the lock held by a live
// process, asks the running app through the socket to come forward, and exits. A lock left by
// an app that ended is free again (the kernel drops it with the process), so a stale socket
// never blocks a launch.
#pragma once

#include <QObject>
#include <QString>
#include <functional>

class QLocalServer;

namespace nv::shell {

class SingleInstance : public QObject {
 public:
  enum class Role { Primary, HandedOver, Unanswered, Failed };

  // `dir`: the folder of the lock and the socket; `activate`: called (GUI thread) each time a
  // later launch hands over to this one.
  SingleInstance(QString dir, std::function<void()> activate);
  ~SingleInstance() override;

  // Primary: this process is the app (listening). HandedOver: another app runs and was asked to
  // come forward; this launch should exit. Unanswered: another app runs but did not take the
  // request; this launch should exit too. Failed: the lock cannot be had at all (the app runs).
  Role start();
  // $XDG_RUNTIME_DIR, else a per-user folder under the temporary directory.
  static QString defaultDir();

 private:
  bool handOver();
  QString dir_;
  std::function<void()> activate_;
  int lockFd_ = -1;
  QLocalServer* server_ = nullptr;
};

}  // namespace nv::shell
