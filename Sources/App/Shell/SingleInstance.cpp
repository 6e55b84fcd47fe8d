/*
 * Decides by a non-blocking file lock which launch is the app, then uses a local socket to let
 * later launches wake it. start() takes the lock first: the winner replaces the socket and
 * listens, a loser goes through handOver() and sends one short message. The lock lives as long as
 * lockFd_ stays open, so the object must outlive the app's work. Incoming messages arrive through
 * the Qt event loop, so `activate` runs only while that loop does.
 */
#include "App/Shell/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#include "Platform/Log/log.h"

namespace nv::shell {
namespace {

constexpr char kLockName[] = "com.nuvro.app.lock";
constexpr char kSocketName[] = "com.nuvro.app.socket";
constexpr QByteArray::size_type kMessageMax = 64;
const QByteArray kActivate = "activate\n";

}  // namespace

SingleInstance::SingleInstance(QString dir, std::function<void()> activate)
    : dir_(std::move(dir)), activate_(std::move(activate)) {}

// The socket goes before the lock. In the other order a new launch could take the lock and create
// its own socket at the same path, which this close would then remove.
SingleInstance::~SingleInstance() {
  if (server_ != nullptr) server_->close();
  if (lockFd_ >= 0) ::close(lockFd_);
}

QString SingleInstance::defaultDir() {
  // A relative or empty value is ignored; the fallback carries the user id so that users sharing a
  // temporary folder get separate locks.
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (runtime.startsWith('/')) return runtime;
  return QDir::tempPath() + QString("/nuvro-app-%1").arg(::getuid());
}

SingleInstance::Role SingleInstance::start() {
  QDir().mkpath(dir_);
  QFile::setPermissions(dir_,
                        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  const QByteArray lockPath = QDir(dir_).filePath(kLockName).toLocal8Bit();
  // O_CLOEXEC keeps the descriptor out of programs this app starts; an inherited copy would hold
  // the lock after the app ended. O_NOFOLLOW makes the open fail if the lock's name is a symbolic
  // link.
  lockFd_ = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd_ < 0) {
    nv::log::nslog("nuvro-app: single-instance lock %@ cannot be opened", lockPath.toStdString());
    return Role::Failed;
  }
  // LOCK_NB makes a held lock fail at once instead of waiting for the other app to end.
  if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    ::close(lockFd_);
    lockFd_ = -1;
    return handOver() ? Role::HandedOver : Role::Unanswered;
  }
  // The lock is ours: any socket left here belongs to an app that has ended.
  const QString socketPath = QDir(dir_).filePath(kSocketName);
  QLocalServer::removeServer(socketPath);
  server_ = new QLocalServer(this);
  // Has to be set before listen(), which creates the socket with these access rights.
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(socketPath)) {
    nv::log::nslog("nuvro-app: single-instance socket %@ cannot listen: %@",
                   socketPath.toStdString(), server_->errorString().toStdString());
    return Role::Primary;  // still the one app: later launches find the lock and say so
  }
  connect(server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* client = server_->nextPendingConnection()) {
      connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
      connect(client, &QLocalSocket::readyRead, this, [this, client] {
        // Reads once, at most 64 bytes, and hangs up whatever came; only the exact text with its
        // newline activates. The hang-up also ends the sender's wait in handOver().
        const QByteArray message = client->read(kMessageMax);
        client->disconnectFromServer();
        if (message == kActivate) {
          nv::log::nslog("nuvro-app: another launch handed over to this app");
          if (activate_) activate_();
        }
      });
    }
  });
  return Role::Primary;
}

bool SingleInstance::handOver() {
  const QString socketPath = QDir(dir_).filePath(kSocketName);
  // The running app may be starting: its socket comes up shortly after its lock.
  const QDeadlineTimer deadline(5000);
  // The deadline is checked only between attempts, so one begun just before five seconds can run
  // past it. When connecting fails at once, the pause gives roughly fifty tries.
  while (!deadline.hasExpired()) {
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (socket.waitForConnected(1000)) {
      socket.write(kActivate);
      // The result says that the bytes were written, not that the other app acted on them.
      const bool sent = socket.waitForBytesWritten(1000);
      socket.waitForDisconnected(1000);
      return sent;
    }
    QThread::msleep(100);
  }
  nv::log::nslog("nuvro-app: another app holds %@ but does not answer", socketPath.toStdString());
  return false;
}

}  // namespace nv::shell
