// The locks between runs: a bounded wait that tells when it starts waiting and gives up once its
// bound has passed, and the module lock files of the shared lock folder, which every user may
// open and which are only ever regular files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "store/FileLock.h"
#include "store/ModuleLock.h"
#include "support/temp_folder.h"

namespace {

int _open(const std::string& path) { return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644); }

TEST(FileLockWithin, TakesAFreeLockAtOnceWithoutSayingItWaits) {
  qftest::TempFolder folder;
  int said = 0;
  const FileLock lock = FileLock::Within(_open(folder / "lock"), std::chrono::seconds(5), [&] { ++said; });
  EXPECT_TRUE(lock.held());
  EXPECT_EQ(said, 0);
}

TEST(FileLockWithin, GivesUpAfterItsBoundWhileAnotherHoldsIt) {
  qftest::TempFolder folder;
  const FileLock other(folder / "lock", FileLock::Wait::not_at_all);
  ASSERT_TRUE(other.held());
  int said = 0;
  const FileLock lock = FileLock::Within(_open(folder / "lock"), std::chrono::milliseconds(300), [&] { ++said; });
  EXPECT_FALSE(lock.held());
  EXPECT_TRUE(lock.busy());
  EXPECT_EQ(said, 1) << "the wait is said once";
}

TEST(FileLockWithin, TakesTheLockOnceTheOtherLetsItGo) {
  qftest::TempFolder folder;
  FileLock other(folder / "lock", FileLock::Wait::not_at_all);
  ASSERT_TRUE(other.held());
  std::thread letGo;
  const FileLock lock = FileLock::Within(_open(folder / "lock"), std::chrono::seconds(60), [&] {
    letGo = std::thread([&] { other = FileLock(-1, FileLock::Wait::not_at_all); });
  });
  letGo.join();
  EXPECT_TRUE(lock.held());
}

TEST(FileLockWithin, AFileThatCannotBeOpenedIsNoLockWithItsReason) {
  qftest::TempFolder folder;
  errno = 0;
  const FileLock lock = FileLock::Within(::open(folder.path().c_str(), O_RDWR | O_CLOEXEC), std::chrono::seconds(1),
                                         [] { FAIL() << "nothing to wait for"; });
  EXPECT_FALSE(lock.held());
  EXPECT_FALSE(lock.busy());
  EXPECT_EQ(lock.reason(), EISDIR);
}

TEST(ModuleLock, OneFilePerSerialNumberInTheSharedFolderThatEveryUserMayOpen) {
  const std::string path = ModuleLock::PathFor(0x0012ABCD);
  EXPECT_EQ(path, ModuleLock::Folder() + "/quillfern-module-0012ABCD.lock");
  ::unlink(path.c_str());
  const mode_t mask = ::umask(077);
  const int fd = ModuleLock::OpenShared(path);
  ::umask(mask);
  ASSERT_GE(fd, 0);
  struct stat info {};
  ASSERT_EQ(::fstat(fd, &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0666u) << "whatever the umask";
  const int again = ModuleLock::OpenShared(path);
  EXPECT_GE(again, 0) << "an existing file is opened as it is";
  ::close(again);
  ::close(fd);
  ::unlink(path.c_str());
}

TEST(ModuleLock, OnlyARegularFileIsALockFile) {
  qftest::TempFolder folder;
  const std::string fifo = folder / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  const std::string link = folder / "link";
  ASSERT_EQ(::symlink((folder / "target").c_str(), link.c_str()), 0);
  for (const std::string& path : {folder.path(), fifo, link}) {
    SCOPED_TRACE(path);
    errno = 0;
    EXPECT_EQ(ModuleLock::OpenShared(path), -1);
    EXPECT_NE(errno, 0);
  }
}

// A run holds a module it holds already at once, without a word (its roads nest), and keeps
// every other open of the lock file out until its last hold goes.
TEST(ModuleHold, ASecondHoldInTheRunSharesTheFirstAndTheLockGoesWithTheLast) {
  constexpr uint32_t kSerial = 0x7E57A0B1;  // no simulated module of the other tests
  const auto noWait = [] { FAIL() << "waited for its own hold"; };
  const auto anotherRun = [] {
    return FileLock(ModuleLock::OpenShared(ModuleLock::PathFor(kSerial)), FileLock::Wait::not_at_all);
  };
  std::optional<ModuleHold> first = ModuleHold::Take(kSerial, std::chrono::seconds(5), noWait);
  ASSERT_TRUE(first->held());
  std::optional<ModuleHold> second = ModuleHold::Take(kSerial, std::chrono::seconds(5), noWait);
  ASSERT_TRUE(second->held());
  EXPECT_TRUE(anotherRun().busy());
  first.reset();
  EXPECT_TRUE(anotherRun().busy()) << "let go while still held";
  second.reset();
  EXPECT_TRUE(anotherRun().held());
  const ModuleHold afresh = ModuleHold::Take(kSerial, std::chrono::seconds(5), noWait);
  EXPECT_TRUE(afresh.held());
}

}  // namespace
