#include "cmd/channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iterator>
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


size_t threadCount() {
  namespace fs = std::filesystem;
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator{}));
}

// The read side of a descriptor of one kind holding content, its writer closed.
struct Source {
  std::string name;
  int (*open)(const std::string& content);
};

int socketSource(const std::string& content) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return -1;
  (void)!::write(fds[1], content.data(), content.size());
  ::close(fds[1]);
  return fds[0];
}

int pipeSource(const std::string& content) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  (void)!::write(fds[1], content.data(), content.size());
  ::close(fds[1]);
  return fds[0];
}

int fileSource(const std::string& content) {
  char path[] = "/tmp/lunvo-lines-XXXXXX";
  const int w = ::mkstemp(path);
  if (w < 0) return -1;
  (void)!::write(w, content.data(), content.size());
  ::close(w);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  ::unlink(path);
  return fd;
}

struct Read {
  std::vector<std::string> lines;
  std::vector<size_t> threads;  // the process's threads at each line
  bool onControl = true;        // every line was handed over on the control thread
};

Task<bool> take(Runtime* rt, Read* r, std::string line, size_t stopAfter) {
  r->lines.push_back(std::move(line));
  r->threads.push_back(threadCount());
  r->onControl = r->onControl && rt->io().get_executor().running_in_this_thread();
  co_return r->lines.size() < stopAfter;
}

Read readAsync(Runtime& rt, int fd, size_t maxLine, size_t stopAfter = SIZE_MAX) {
  Read r;
  Runtime* p = &rt;
  Read* out = &r;
  std::function<Task<bool>(std::string)> onLine = [p, out, stopAfter](std::string l) {
    return take(p, out, std::move(l), stopAfter);
  };
  RunSync(rt.control(), ReadLinesAsync(fd, std::move(onLine), maxLine));
  return r;
}

// Whatever the descriptor, the lines come in order on the reader's executor, with no thread
// made for the reading; a final line without its end is dropped, a line past the cap ends the
// channel, and so does a line that onLine refuses.
TEST(CommandReader, AsyncReaderOverEveryDescriptorKind) {
  Runtime rt(1);
  const size_t before = threadCount();
  const std::string longLine(5000, 'b');
  for (const Source& src : {Source{"socket", socketSource}, Source{"pipe", pipeSource}, Source{"file", fileSource}}) {
    SCOPED_TRACE(src.name);
    // Past one read's 4096 bytes, so lines are cut across reads too.
    const std::string many = std::string(3000, 'x') + "\n" + std::string(3000, 'y') + "\n";
    struct Case {
      std::string content;
      size_t maxLine, stopAfter;
      std::vector<std::string> want;
    } cases[] = {
        {"one\n\ntwo\nno end", kMaxLineBytes, SIZE_MAX, {"one", "", "two"}},
        {many, kMaxLineBytes, SIZE_MAX, {std::string(3000, 'x'), std::string(3000, 'y')}},
        {"ok\n" + longLine + "\nafter\n", 4096, SIZE_MAX, {"ok"}},
        {"ok\n" + longLine, 4096, SIZE_MAX, {"ok"}},
        {"a\nb\nc\n", kMaxLineBytes, 2, {"a", "b"}},
    };
    for (const auto& c : cases) {
      const int fd = src.open(c.content);
      ASSERT_GE(fd, 0);
      auto r = readAsync(rt, fd, c.maxLine, c.stopAfter);
      EXPECT_EQ(r.lines, c.want);
      EXPECT_TRUE(r.onControl);
      for (size_t n : r.threads) EXPECT_EQ(n, before);
      EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "the reader closed the caller's descriptor";
      ::close(fd);
    }
  }
  rt.Stop();
}

Task<bool> refuse(std::string) { co_return false; }

Task<bool> raceWithReader(int fd, std::atomic<bool>* waiting) {
  using namespace asio::experimental::awaitable_operators;
  std::function<Task<bool>(std::string)> onLine = [](std::string l) { return refuse(std::move(l)); };
  auto read = ReadLinesAsync(fd, std::move(onLine));
  auto waited = common::base::testing::EventuallyAsync([waiting] { return waiting->load(); });
  auto first = co_await (std::move(read) || std::move(waited));
  co_return first.index() == 1;
}

// A cancelled read ends at once and leaves the descriptor to its caller, still usable.
TEST(CommandReader, CancelledAsyncReadLeavesTheDescriptorUsable) {
  Runtime rt(1);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  std::atomic<bool> stop{true};
  EXPECT_TRUE(RunSync(rt.control(), raceWithReader(fds[0], &stop)));
  EXPECT_EQ(::write(fds[1], "x", 1), 1);
  char c = 0;
  EXPECT_EQ(::read(fds[0], &c, 1), 1);
  EXPECT_EQ(c, 'x');
  ::close(fds[0]);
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
