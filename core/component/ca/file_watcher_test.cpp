/*
 * Drives the watcher with real file changes in a temporary folder and counts its reports. Reports
 * arrive on another thread, so Counter guards the count with a mutex and wakes the waiting test. A
 * wait for an expected report is bounded at five seconds and returns as soon as it comes, while a
 * check that none comes has to sit out its whole, shorter wait.
 */
#include "component/ca/file_watcher.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "component/tls/tls_testing.h"

namespace lunvo::component::ca {
namespace {

using namespace std::chrono_literals;

class Counter {
public:
  std::function<void()> hook() {
    return [this] {
      std::lock_guard lk(mu_);
      ++count_;
      cv_.notify_all();
    };
  }
  // Waits (bounded) until at least n reports arrived; gives the count.
  int waitFor(int n, std::chrono::milliseconds wait) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, wait, [&] { return count_ >= n; });
    return count_;
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

class FileWatcherTest : public testing::Test {
protected:
  FileWatcher::Options options(Duration settle) const {
    FileWatcher::Options o;
    o.settle = settle;
    return o;
  }
  tls::tlstest::TempDir dir_;
  Counter counter_;
};

TEST_F(FileWatcherTest, BurstOfChangesGivesOneReport) {
  const std::string file = dir_.Write("a.pem", "0");
  // The settle time is far longer than the burst takes even on a loaded machine, so the burst
  // cannot straddle two settle windows.
  auto w = FileWatcher::Start({file}, counter_.hook(), options(400ms));
  ASSERT_TRUE(w) << w.error().message();
  for (int i = 0; i < 5; ++i) dir_.Write("a.pem", std::to_string(i));
  EXPECT_EQ(counter_.waitFor(1, 5s), 1);
  // This wait for a second report is meant to time out; 800 ms is twice the settle time, so a
  // stray one should have arrived by then.
  EXPECT_EQ(counter_.waitFor(2, 800ms), 1);
  dir_.Write("a.pem", "again");
  EXPECT_EQ(counter_.waitFor(2, 5s), 2);
}

TEST_F(FileWatcherTest, OnlyTheNamedFilesCount) {
  const std::string a = dir_.Write("a.pem", "0");
  const std::string b = dir_.Write("b.pem", "0");
  auto w = FileWatcher::Start({a, b}, counter_.hook(), options(10ms));
  ASSERT_TRUE(w);
  dir_.Write("c.pem", "x");
  // The folder watch sees c.pem too; the watcher drops the event because the name is not one of
  // its own.
  EXPECT_EQ(counter_.waitFor(1, 100ms), 0);
  std::filesystem::remove(b);
  EXPECT_EQ(counter_.waitFor(1, 5s), 1);
}

TEST_F(FileWatcherTest, StopsWhenDestroyed) {
  const std::string file = dir_.Write("a.pem", "0");
  auto w = FileWatcher::Start({file}, counter_.hook(), options(10ms));
  ASSERT_TRUE(w);
  w->reset();
  dir_.Write("a.pem", "1");
  EXPECT_EQ(counter_.waitFor(1, 100ms), 0);
}

TEST_F(FileWatcherTest, MissingFolderFails) {
  // The watch is placed on the folder, so a missing folder fails at Start, whereas a missing file
  // in an existing folder would not.
  auto w = FileWatcher::Start({dir_.path() + "/missing/a.pem"}, counter_.hook(), options(10ms));
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().message().find("inotify watch " + dir_.path() + "/missing"), std::string::npos);
}

}  // namespace
}  // namespace lunvo::component::ca
