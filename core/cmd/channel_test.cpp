#include "cmd/channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/base/testing/testing.h"
#include "testing/log_capture.h"

namespace lunvo::cmd {
namespace {

using namespace std::chrono_literals;

// Everything the peer of fd receives until it has been quiet for a while.
std::string readAll(int fd) {
  std::string got;
  char buf[65536];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 500) == 1) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// While the reader lags, bulk pushes give way at their bound, other pushes at theirs, and replies
// never; what is kept goes out whole and in the order written, and the stall's drops are logged
// once, after it.
TEST(CommandSink, AStalledReaderDropsPushesNeverReplies) {
  testing::LogCapture logs;
  Runtime rt(1);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // The smallest buffers the kernel allows, so the bounds are met quickly.
  int small = 1;
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const SinkLimits limits{64 * 1024, 128 * 1024};
  auto sink = std::make_shared<LineSink>(rt.executor(), fds[0], limits);
  const std::string pad(1000, 'p');
  std::string want;
  auto line = [&](const std::string& kind, int i) { return fmt::format("{} {} {}\n", kind, i, pad); };
  for (int i = 0; i < 1000; ++i) {
    sink->Write(line("bulk", i), LineKind::BulkPush);
    sink->Write(line("push", i), LineKind::Push);
    sink->Write(line("reply", i), LineKind::Reply);
  }
  const std::string got = readAll(fds[1]);
  size_t bulk = 0, push = 0, reply = 0;
  int lastReply = -1;
  size_t at = 0;
  while (at < got.size()) {
    const size_t nl = got.find('\n', at);
    ASSERT_NE(nl, std::string::npos) << "a line was cut";
    const std::string l = got.substr(at, nl - at);
    at = nl + 1;
    ASSERT_TRUE(l.ends_with(pad)) << l.substr(0, 40);
    if (l.starts_with("bulk ")) ++bulk;
    if (l.starts_with("push ")) ++push;
    if (l.starts_with("reply ")) {
      const int i = std::stoi(l.substr(6));
      EXPECT_EQ(i, lastReply + 1);
      lastReply = i;
      ++reply;
    }
  }
  EXPECT_EQ(reply, 1000u);
  EXPECT_GT(bulk, 0u);
  EXPECT_LT(bulk, push) << "bulk pushes give way first";
  EXPECT_LT(push, 1000u);
  // Bytes beyond the bounds were never queued: at most what the bounds and the replies allow.
  EXPECT_LT(got.size(), limits.PushBytes + 1000 * pad.size() * 2);
  const std::string counted = fmt::format("{} pushes were dropped", 2000 - bulk - push);
  int logged = 0;
  EXPECT_TRUE(lunvo::common::base::testing::Eventually([&] {
    for (const auto& l : logs.Lines(log::LogLevel::Warning)) logged += l.find("pushes were dropped") != std::string::npos;
    return logged > 0;
  }));
  std::this_thread::sleep_for(100ms);
  logged = 0;
  bool exact = false;
  for (const auto& l : logs.Lines(log::LogLevel::Warning)) {
    if (l.find("pushes were dropped") == std::string::npos) continue;
    ++logged;
    exact = l.find(counted) != std::string::npos;
  }
  EXPECT_EQ(logged, 1) << "one line per stall";
  EXPECT_TRUE(exact) << counted;
  sink->Close();
  ::close(fds[1]);
  rt.Stop();
}

// A line past the bound ends the reading before its line feed comes; lines within it are read.
// Lines from several threads at once, many of them waiting while a write is under way (they
// then leave together): every line arrives whole and once, each thread's in the order written.
TEST(CommandSink, LinesWrittenTogetherArriveWholeAndInOrder) {
  Runtime rt(1);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto sink = std::make_shared<LineSink>(rt.executor(), fds[0]);
  constexpr int kThreads = 4, kLines = 5000;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&sink, t] {
      for (int i = 0; i < kLines; ++i) {
        // Lengths vary, so a line cut or joined at a batch's edge shows.
        sink->Write(fmt::format("{} {} {}\n", t, i, std::string(static_cast<size_t>(i % 300), 'x')), LineKind::BulkPush);
      }
    });
  }
  std::string got;
  std::thread reader([&] { got = readAll(fds[1]); });
  for (auto& w : writers) w.join();
  reader.join();
  std::vector<int> next(kThreads, 0);
  size_t at = 0;
  while (at < got.size()) {
    const size_t nl = got.find('\n', at);
    ASSERT_NE(nl, std::string::npos) << "a line was cut";
    int t = -1, i = -1;
    char rest[512] = {};
    ASSERT_EQ(std::sscanf(got.substr(at, nl - at).c_str(), "%d %d %511s", &t, &i, rest) >= 2, true);
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(i, next[static_cast<size_t>(t)]) << "thread " << t;
    EXPECT_EQ(std::string(rest).size(), static_cast<size_t>(i % 300));
    next[static_cast<size_t>(t)] = i + 1;
    at = nl + 1;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[static_cast<size_t>(t)], kLines) << "thread " << t;
  sink->Close();
  ::close(fds[1]);
  rt.Stop();
}

// Lines are written in place from the caller's thread when nothing waits: once the sink is
// closed, none may reach the descriptor any more (its number may already name another file).
TEST(CommandSink, NothingIsWrittenAfterClose) {
  Runtime rt(1);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto sink = std::make_shared<LineSink>(rt.executor(), fds[0]);
  sink->Write("before\n");
  sink->Close();
  sink->Write("after\n");
  sink->Write("after too\n", LineKind::Push);
  EXPECT_EQ(readAll(fds[1]), "before\n");
  char c = 0;
  EXPECT_EQ(::recv(fds[1], &c, 1, MSG_DONTWAIT), 0) << "the sink closed its end";
  ::close(fds[1]);
  rt.Stop();
}

TEST(CommandReader, LinesAreBounded) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  std::thread writer([fd = fds[1]] {
    const std::string ok = std::string(100, 'a') + "\n";
    const std::string longLine(4096 * 3, 'b');
    (void)!::write(fd, ok.data(), ok.size());
    (void)!::write(fd, longLine.data(), longLine.size());
  });
  std::vector<size_t> sizes;
  ReadLines(fds[0], [&](std::string_view l) {
    sizes.push_back(l.size());
    return true;
  }, 4096);
  writer.join();
  EXPECT_EQ(sizes, std::vector<size_t>{100});
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace lunvo::cmd
