/*
 * Runs the hosts file reader against a temporary file and a fake clock, covering parsing, missing
 * and overlong input, cache expiry and reads off the io thread. The reader's path and table are
 * process-wide, so the fixture points the path at a new directory for each test and puts the old
 * one back afterwards. The new path also makes the cached table stale, which forces the first
 * lookup to read.
 */
#include "component/resolver/hosts/hosts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include "common/base/clock.h"

namespace lunvo::component::resolver::hosts {
namespace {

using Addrs = std::vector<std::string>;

class HostsFile : public testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lunvo-hostsfileXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/hosts";
    prev_ = Path();
    SetPath(path_);
  }
  void TearDown() override {
    SetPath(prev_);
    // rmdir removes only an empty directory, so the file has to go first.
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
  }
  void write(const std::string& content) {
    std::ofstream f(path_, std::ios::binary | std::ios::trunc);
    f << content;
  }
  std::string dir_, path_, prev_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  // Declared after clock_ because members are initialized in that order and this one takes the
  // clock.
  ScopedClock scoped_{clock_};
};

TEST_F(HostsFile, ParsingTable) {
  // A line with an address but no name, or with an unparsable address, adds nothing. Two lines for
  // host.example add up in file order.
  write(
      "# a comment line\n"
      "127.0.0.1\tlocalhost\n"
      "10.0.0.1 Host.Example other.example # trailing comment\n"
      "10.0.0.3\t\tTabbed.Example\r\n"
      "::ffff:10.0.0.4 mapped.example\n"
      "fe80::1%lo zoned.example\n"
      "not-an-ip bad.example\n"
      "10.0.0.5\n"
      "10.0.0.6 host.example\n"
      "10.0.0.7 last.example");  // no final line feed
  struct Row {
    std::string name;
    Addrs want;
  };
  // Names are lowercased and dotted ones made absolute on both sides, so "host.example." and
  // "HOST.EXAMPLE" hit the same key. The mapped address keeps its ::ffff: form here; unmapping
  // happens later, in NewHostValue.
  const std::vector<Row> rows = {
      {"localhost", {"127.0.0.1"}},
      {"LOCALHOST", {"127.0.0.1"}},
      {"host.example", {"10.0.0.1", "10.0.0.6"}},
      {"HOST.EXAMPLE", {"10.0.0.1", "10.0.0.6"}},
      {"host.example.", {"10.0.0.1", "10.0.0.6"}},
      {"other.example", {"10.0.0.1"}},
      {"trailing", {}},
      {"comment", {}},
      {"tabbed.example", {"10.0.0.3"}},
      {"mapped.example", {"::ffff:10.0.0.4"}},
      {"zoned.example", {"fe80::1%lo"}},
      {"bad.example", {}},
      {"last.example", {"10.0.0.7"}},
      {"", {}},
  };
  for (const auto& r : rows) EXPECT_EQ(LookupStaticHost(r.name), r.want) << r.name;
}

TEST_F(HostsFile, MissingFileGivesNothing) {
  SetPath(dir_ + "/absent");
  // A file that does not exist counts as an empty table, not as a failed read that would keep the
  // previous entries.
  EXPECT_EQ(LookupStaticHost("localhost"), Addrs{});
}

TEST_F(HostsFile, OverlongLineEndsReading) {
  // The 70 KiB name exceeds the 64 KiB line buffer: entries parsed before it stay, and nothing
  // after it is read.
  write("10.0.0.1 before.example\n10.0.0.2 " + std::string(70 * 1024, 'a') +
        "\n10.0.0.3 after.example\n");
  EXPECT_EQ(LookupStaticHost("before.example"), Addrs{"10.0.0.1"});
  EXPECT_EQ(LookupStaticHost("after.example"), Addrs{});
}

// A non-empty table is trusted for 5 s; then a changed size or modification time rereads it.
TEST_F(HostsFile, CacheRevalidation) {
  write("10.0.0.1 a.example\n");
  EXPECT_EQ(LookupStaticHost("a.example"), Addrs{"10.0.0.1"});
  // The file grows from 19 to 38 bytes, so the change is seen by size even if both writes got the
  // same modification time.
  write("10.0.0.2 a.example\n10.0.0.9 b.example\n");
  clock_->Advance(std::chrono::seconds(4));
  EXPECT_EQ(LookupStaticHost("b.example"), Addrs{}) << "still within the 5 s";
  // Now 6 s after the read, past the 5 s expiry, so the lookup compares the file's stamp and
  // rereads.
  clock_->Advance(std::chrono::seconds(2));
  EXPECT_EQ(LookupStaticHost("a.example"), Addrs{"10.0.0.2"});
  EXPECT_EQ(LookupStaticHost("b.example"), Addrs{"10.0.0.9"});
}

// A hosts "file" that is a FIFO: reading it waits until a writer comes, like a file on a
// stalled disk. The read runs on the blocking pool; the io thread that awaits it stays free,
// and the table's lock is not held while the read waits.
TEST_F(HostsFile, RevalidateReadsOnTheBlockingPool) {
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  // A single io thread: if the read ran on it, the timer below could not fire.
  Runtime rt{1};
  std::promise<void> revalidated;
  auto done = revalidated.get_future();
  asio::co_spawn(rt.executor(), [&]() -> Task<void> {
    co_await Revalidate();
    revalidated.set_value();
  }, asio::detached);
  // Another task on the same io thread completes while the read waits.
  auto ticked = RunSync(rt.executor(), []() -> Task<bool> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    auto [ec] = co_await t.async_wait(use_result);
    co_return !ec;
  }());
  EXPECT_TRUE(ticked);
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << "the read is waiting";
  // Asked from a separate thread with a time limit, so a mutex held across the read would show up
  // as a timeout.
  std::future<bool> due = std::async(std::launch::async, [] { return Due(); });
  ASSERT_EQ(due.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "Due waited behind the read";
  EXPECT_TRUE(due.get());
  {
    // Opening the write end lets the reader's open return; closing it afterwards gives the end of
    // file that finishes the read.
    int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string text = "10.0.0.7 fifo.example\n";
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // The table is non-empty and the fake clock has not moved, so the next lookup must not reopen
  // the FIFO, where it would block with no writer.
  EXPECT_FALSE(Due());
  EXPECT_EQ(LookupStaticHost("fifo.example"), Addrs{"10.0.0.7"}) << "answered from the table just read";
}

}  // namespace
}  // namespace lunvo::component::resolver::hosts
