// One app per user: the first instance holds the lock and listens; a later one hands over and
// the first is asked to come forward; a socket left by an app that ended blocks nothing.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "App/Shell/SingleInstance.h"
#include "qt_test_support.h"

namespace nv::shell {
namespace {

using Role = SingleInstance::Role;

TEST(SingleInstance, ALaterLaunchHandsOverToTheRunningAppOnceItEnds) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  int activations = 0;
  auto first = std::make_unique<SingleInstance>(dir.path(), [&] { ++activations; });
  ASSERT_EQ(first->start(), Role::Primary);

  // The second launch's request is read by the first on its event loop; the second waits for
  // the write only, so both can run on this thread.
  SingleInstance second(dir.path(), [] { ADD_FAILURE() << "the later launch is not asked"; });
  EXPECT_EQ(second.start(), Role::HandedOver);
  EXPECT_TRUE(test::spinUntil([&] { return activations == 1; }));

  // Once the first has ended, the next launch is the app, though the socket file was left.
  first.reset();
  QFile(QDir(dir.path()).filePath("com.nuvro.app.socket")).open(QIODevice::WriteOnly);
  SingleInstance third(dir.path(), {});
  EXPECT_EQ(third.start(), Role::Primary);
}

TEST(SingleInstance, ALockHeldByAnAppThatDoesNotAnswerEndsTheLaterLaunch) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  SingleInstance first(dir.path(), {});
  ASSERT_EQ(first.start(), Role::Primary);
  // The running app's socket is gone (removed by hand): the lock still says an app runs.
  QFile::remove(QDir(dir.path()).filePath("com.nuvro.app.socket"));
  SingleInstance second(dir.path(), {});
  EXPECT_EQ(second.start(), Role::Unanswered);
}

TEST(SingleInstance, TheDefaultFolderIsTheUsersRuntimeFolder) {
  const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
  qputenv("XDG_RUNTIME_DIR", "/run/user/1234");
  EXPECT_EQ(SingleInstance::defaultDir(), "/run/user/1234");
  qunsetenv("XDG_RUNTIME_DIR");
  EXPECT_TRUE(SingleInstance::defaultDir().startsWith(QDir::tempPath() + "/nuvro-app-"));
  if (!saved.isEmpty()) qputenv("XDG_RUNTIME_DIR", saved);
}

}  // namespace
}  // namespace nv::shell
