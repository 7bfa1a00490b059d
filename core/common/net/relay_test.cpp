#include "common/net/relay.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <future>

#include "common/net/buffered_conn.h"
#include "common/net/read_ahead.h"
#include "common/base/testing/testing.h"
#include "testing/sanitized.h"

namespace lunvo::common::net {
namespace {

using namespace std::chrono_literals;
using namespace base::testing;
using tcp = asio::ip::tcp;

class RelayTest : public testing::Test {
protected:
  Runtime rt{4};

  std::future<void> relay(NetConnPtr a, NetConnPtr b) {
    auto p = std::make_shared<std::promise<void>>();
    auto f = p->get_future();
    asio::co_spawn(rt.executor(), Relay(std::move(a), std::move(b)), [p](std::exception_ptr) { p->set_value(); });
    return f;
  }
  Result<size_t> write(NetConn& c, std::string_view s) { return RunSync(rt.executor(), c.Write(bytes(s))); }
  // Runs a task posted now on every io thread and on the control thread: whatever they were
  // handed before (a Close from this thread, a socket's close) has run when it returns.
  void drainRuntime() {
    auto nothing = []() -> Task<void> { co_return; };
    for (const auto& ex : rt.IoExecutors()) RunSync(ex, nothing());
    RunSync(rt.executor(), nothing());
  }
  // Whether cond holds within limit.
  template <typename F>
  static bool eventually(F&& cond, std::chrono::milliseconds limit = 5000ms) {
    return Eventually(std::forward<F>(cond), limit);
  }
  // The client sends request and ends its writes; the server reads until the end (wanting
  // atServer), answers and ends its own writes; the client reads the answer; the relay ends.
  void halfClosedExchange(TcpConn& client, TcpConn& server, std::future<void>& done, std::string_view request,
                          std::string_view atServer, std::string_view answer) {
    EXPECT_TRUE(write(client, request));
    EXPECT_TRUE(client.CloseWrite());
    EXPECT_EQ(readAll(server), atServer);
    EXPECT_TRUE(write(server, answer));
    EXPECT_TRUE(server.CloseWrite());
    EXPECT_EQ(readAll(client), answer);
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
  }
  // Reads until end of stream.
  std::string readAll(NetConn& c) {
    std::string out;
    std::array<std::byte, 4096> buf{};
    for (;;) {
      auto n = RunSync(rt.executor(), c.Read(buf));
      if (!n) break;
      out += text(std::span(buf).first(*n));
    }
    return out;
  }
};

// A wrapper that offers no CloseWrite of its own.
class Plain final : public ForwardingConn {
public:
  using ForwardingConn::ForwardingConn;
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
};

TEST_F(RelayTest, CloseWriteUsesTheInnermostLayerThatOffersIt) {
  auto [c, s] = tcpPair(rt.io());
  NetConnPtr wrapped = std::make_unique<Plain>(std::make_unique<Plain>(std::move(c)));
  CloseWrite(*wrapped);
  // Half-closed, not closed: the peer sees the end, and can still send to us.
  EXPECT_EQ(readAll(*s), "");
  ASSERT_TRUE(write(*s, "back"));
  std::array<std::byte, 8> buf{};
  auto n = RunSync(rt.executor(), wrapped->Read(buf));
  ASSERT_TRUE(n);
  EXPECT_EQ(text(std::span(buf).first(*n)), "back");
}

TEST_F(RelayTest, CloseWriteClosesWhenNoLayerCanHalfClose) {
  // A stream without CloseWrite anywhere on its chain.
  struct Fake final : InertConn<> {
    bool closed = false;
    Result<void> Close() override {
      closed = true;
      return {};
    }
  };
  auto fake = std::make_unique<Fake>();
  Fake* raw = fake.get();
  Plain outer(std::move(fake));
  CloseWrite(outer);
  EXPECT_TRUE(raw->closed);
}

TEST_F(RelayTest, CopiesBothWaysThroughWrappersAndCachedBytes) {
  auto [client, inbound] = tcpPair(rt.io());
  auto [outbound, server] = tcpPair(rt.io());
  // The inbound side was peeked: its first bytes sit in a read-ahead buffer.
  ASSERT_TRUE(write(*client, "GET / HTTP/1.1\r\n"));
  auto buffered = NewBufferedConn(std::move(inbound));
  auto [peeked, perr] = RunSync(rt.executor(), buffered->Peek(3));
  ASSERT_FALSE(perr);
  ASSERT_EQ(text(peeked), "GET");
  auto done = relay(std::move(buffered), std::move(outbound));
  halfClosedExchange(*client, *server, done, "more", "GET / HTTP/1.1\r\nmore", "answer");
}

// Half-close against a real peer: socat echoes what it reads and, once our side has ended its
// writes, sends the rest of its answer before it closes. The relay must keep the answer
// flowing after the request direction ended.
TEST_F(RelayTest, HalfCloseLetsTheAnswerFinishWithARealPeer) {
  if (::system("command -v socat >/dev/null 2>&1") != 0) GTEST_SKIP() << "socat is not installed";
  // socat connects to a port this test holds open (no port is closed and handed on), and
  // answers with its input followed by "tail", after its input ended.
  tcp::acceptor acc(rt.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  uint16_t port = acc.local_endpoint().port();
  std::string cmd = "timeout 10 socat -T 5 TCP:127.0.0.1:" + std::to_string(port) +
                    " SYSTEM:'cat; printf tail' >/dev/null 2>&1 &";
  ASSERT_EQ(::system(cmd.c_str()), 0);
  error_code ec;
  tcp::socket up = acc.accept(ec);  // socat connects at once; its own time-out bounds this
  ASSERT_FALSE(ec) << ec.message();
  auto outbound = std::make_unique<TcpConn>(std::move(up));
  auto [client, inbound] = tcpPair(rt.io());
  auto done = relay(std::move(inbound), std::move(outbound));
  ASSERT_TRUE(write(*client, "request"));
  ASSERT_TRUE(client->CloseWrite());  // the client ends its side at once
  EXPECT_EQ(readAll(*client), "requesttail");
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
}

// The relay's owner can stop it: cancelled through `||`, it closes both connections, joins its
// directions and returns without throwing.
TEST_F(RelayTest, CancellingTheRelayStopsBothDirectionsAndClosesBoth) {
  auto [client, inbound] = tcpPair(rt.io());
  auto [outbound, server] = tcpPair(rt.io());
  ASSERT_TRUE(write(*client, "before"));
  auto body = [](NetConnPtr a, NetConnPtr b) -> Task<bool> {
    using namespace asio::experimental::awaitable_operators;
    auto r = co_await OnStrand(Relay(std::move(a), std::move(b)) || Sleep(100ms));
    co_return r.index() == 1;
  };
  auto start = std::chrono::steady_clock::now();
  bool timerWon = RunSync(rt.executor(), body(std::move(inbound), std::move(outbound)));
  EXPECT_TRUE(timerWon);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // The server got what was relayed, then the end of the stream: its side was closed.
  EXPECT_EQ(readAll(*server), "before");
  EXPECT_EQ(readAll(*client), "");
}

// With no pipe to be had (the descriptor limit reached), two plain sockets are still relayed,
// through a buffer.
TEST_F(RelayTest, SplicingFallsBackToABufferWithoutPipes) {
#ifdef LUNVO_TESTING_SANITIZED
  GTEST_SKIP() << "the sanitizer runtimes need free descriptors of their own while this test holds none";
#endif
  auto [client, inbound] = tcpPair(rt.io());
  auto [outbound, server] = tcpPair(rt.io());
  DropIdleSplicePipes();
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  int highest = 0;
  for (int fd : {client->NativeHandle(), inbound->NativeHandle(), outbound->NativeHandle(), server->NativeHandle()}) {
    highest = std::max(highest, fd);
  }
  // Descriptors at or above highest + 1 are refused from here on, and the holes below are
  // filled, so pipe2 fails.
  rlimit tight = old;
  tight.rlim_cur = rlim_t(highest + 1);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  int probe[2];
  bool pipesRefused = ::pipe(probe) != 0;
  if (!pipesRefused) {
    ::close(probe[0]);
    ::close(probe[1]);
  }
  auto done = relay(std::move(inbound), std::move(outbound));
  std::string payload(200000, 'p');
  ASSERT_TRUE(write(*client, payload));
  ASSERT_TRUE(client->CloseWrite());
  std::string got = readAll(*server);
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_TRUE(pipesRefused) << "the limit did not stop new descriptors";
  EXPECT_EQ(got.size(), payload.size());
  EXPECT_EQ(got, payload);
  (void)server->Close();
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
}

// A spliced stream that ran to its end leaves its pipe empty: the pipe goes back to the pool
// and the next connection's relay takes it, instead of each connection making (and growing)
// pipes of its own.
TEST_F(RelayTest, PipesOfEndedStreamsAreReused) {
  DropIdleSplicePipes();
  const int before = openPipes();
  auto exchange = [&] {
    auto [client, inbound] = tcpPair(rt.io());
    auto [outbound, server] = tcpPair(rt.io());
    auto done = relay(std::move(inbound), std::move(outbound));
    halfClosedExchange(*client, *server, done, "request", "request", "answer");
  };
  exchange();
  const int afterFirst = openPipes();
  EXPECT_GT(afterFirst, before) << "no pipe was kept for the next connection";
  for (int i = 0; i < 5; ++i) exchange();
  EXPECT_EQ(openPipes(), afterFirst) << "later connections made pipes of their own";
  DropIdleSplicePipes();
  EXPECT_EQ(openPipes(), before);
}

TEST_F(RelayTest, FailedDirectionClosesTheOtherSide) {
  auto [client, inbound] = tcpPair(rt.io());
  auto [outbound, server] = tcpPair(rt.io());
  TcpConn* out = outbound.get();
  auto done = relay(std::move(inbound), std::move(outbound));
  ASSERT_TRUE(write(*client, "x"));
  std::array<std::byte, 4> buf{};
  ASSERT_TRUE(RunSync(rt.executor(), server->Read(buf)));
  (void)out->Close();  // someone else kills the outbound connection
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
  auto r = RunSync(rt.executor(), client->Read(buf));  // the client is closed, not half-closed
  EXPECT_FALSE(r);
}

// The raw descriptor access the splice path uses: RawIo waits for readiness on the connection's
// executor; TryRawIo runs once, now, and reports a would-block as no count; both fail after
// Close. RawIoInline, awaited by a coroutine of the connection's own executor, behaves as RawIo
// does.
class RawIoTest : public RelayTest, public testing::WithParamInterface<bool> {
 protected:
  // The wait under test: RawIo from the runtime's control executor, or RawIoInline from the
  // connection's own.
  Result<size_t> rawIo(TcpConn& s, WaitFor dir, bool waitFirst, RawIoFn io) {
    if (!GetParam()) return RunSync(rt.executor(), s.RawIo(dir, waitFirst, io));
    auto onStrand = [](TcpConn* s, WaitFor dir, bool waitFirst, RawIoFn io) -> Task<Result<size_t>> {
      const auto ex = co_await asio::this_coro::executor;
      EXPECT_TRUE(s->IsOwnExecutor(ex));
      co_return co_await s->RawIoInline(dir, waitFirst, io);
    };
    return RunSync(s.GetExecutor(), onStrand(&s, dir, waitFirst, std::move(io)));
  }
};

TEST_P(RawIoTest, RawDescriptorAccess) {
  auto [c, s] = tcpPair(rt.io());
  // Non-blocking from construction: the splice path writes a fresh destination through
  // TryRawIo straight away, which must never block an io thread.
  EXPECT_NE(::fcntl(c->NativeHandle(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(s->NativeHandle(), F_GETFL) & O_NONBLOCK, 0);
  // Only a coroutine of the connection's own executor may await RawIoInline.
  EXPECT_FALSE(s->IsOwnExecutor(rt.executor()));
  const RawIoFn recvOne = [](int fd) -> long {
    char ch;
    return ::recv(fd, &ch, 1, MSG_DONTWAIT);
  };
  ASSERT_TRUE(rawIo(*s, WaitFor::Read, false, [](int) -> long { return 0; }));
  auto none = s->TryRawIo(recvOne);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);  // nothing to read: would block
  ASSERT_TRUE(write(*c, "z"));
  auto got = rawIo(*s, WaitFor::Read, true, recvOne);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 1u);
  // recvOne, telling once through started that the readiness wait is under way: it finds nothing
  // and posts to the connection's executor, where the task runs only once the caller, having
  // gone on from the call into its wait, has given the thread up.
  const auto conn = s->GetExecutor();
  auto recvTelling = [&recvOne, conn](std::promise<void>& started) -> RawIoFn {
    auto told = std::make_shared<bool>(false);
    return [&recvOne, conn, &started, told](int fd) -> long {
      long n = recvOne(fd);
      if (n < 0 && !*told) {
        int err = errno;
        *told = true;
        asio::post(conn, [&started] { started.set_value(); });
        errno = err;
      }
      return n;
    };
  };
  // A read deadline ends a readiness wait that started without one.
  std::promise<void> waiting;
  std::thread setter([&] {
    EXPECT_EQ(waiting.get_future().wait_for(5s), std::future_status::ready);
    (void)s->SetReadDeadline(std::chrono::steady_clock::now() + 10ms);
  });
  auto timedOut = rawIo(*s, WaitFor::Read, false, recvTelling(waiting));
  setter.join();
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(timedOut.error().Timeout());
  // A deadline already set when the wait starts ends it too.
  ASSERT_TRUE(s->SetReadDeadline(std::chrono::steady_clock::now() + 20ms));
  auto timedOutAgain = rawIo(*s, WaitFor::Read, true, recvOne);
  ASSERT_FALSE(timedOutAgain);
  EXPECT_TRUE(timedOutAgain.error().Timeout());
  ASSERT_TRUE(s->SetReadDeadline(kNoDeadline));
  // Close from another thread ends a wait in progress.
  std::promise<void> waitingForClose;
  std::thread closer([&] {
    EXPECT_EQ(waitingForClose.get_future().wait_for(5s), std::future_status::ready);
    (void)s->Close();
  });
  auto closedDuring = rawIo(*s, WaitFor::Read, false, recvTelling(waitingForClose));
  closer.join();
  ASSERT_FALSE(closedDuring);
  EXPECT_TRUE(closedDuring.error().Is(errors::NetClosed()));
  auto closed = s->TryRawIo(recvOne);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(errors::NetClosed()));
  auto closedWait = rawIo(*s, WaitFor::Read, true, recvOne);
  ASSERT_FALSE(closedWait);
  EXPECT_TRUE(closedWait.error().Is(errors::NetClosed()));
}

INSTANTIATE_TEST_SUITE_P(Callers, RawIoTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "Inline" : "AnyExecutor"; });

// Bulk transfers both ways at once, through the splice path (two plain sockets) and through the
// copy loop (wrappers it cannot see past), with writes of mixed sizes so the loop moves between
// its buffer sizes and a pipe fills and drains many times: every byte arrives, in order.
TEST_F(RelayTest, BulkTransfersArriveIntactBothWays) {
  constexpr size_t kBytes = 12 << 20;
  auto pattern = [](size_t i, uint8_t seed) { return std::byte(uint8_t((i * 131 + i / 4093 + seed) & 0xff)); };
  // Writes kBytes of the pattern in pieces cycling through small and large sizes, then half-closes.
  auto sendAll = [&](NetConn& c, uint8_t seed) {
    const size_t sizes[] = {1, 1500, 300 << 10, 64 << 10, 7, (1 << 20) + 3, 16 << 10};
    std::vector<std::byte> buf;
    size_t sent = 0;
    for (size_t k = 0; sent < kBytes; ++k) {
      size_t n = std::min(sizes[k % std::size(sizes)], kBytes - sent);
      buf.resize(n);
      for (size_t i = 0; i < n; ++i) buf[i] = pattern(sent + i, seed);
      auto w = RunSync(rt.executor(), c.Write(buf));
      if (!w || *w != n) return false;
      sent += n;
    }
    CloseWrite(c);
    return true;
  };
  // Reads to the end; gives the index of the first wrong byte, or the count read when all match.
  // A wrong byte closes c, which ends the relay, so no writer stays blocked.
  auto checkAll = [&](NetConn& c, uint8_t seed) -> std::pair<size_t, bool> {
    std::vector<std::byte> buf(200 << 10);
    size_t got = 0;
    for (;;) {
      auto n = RunSync(rt.executor(), c.Read(buf));
      if (!n) return {got, true};
      for (size_t i = 0; i < *n; ++i) {
        if (buf[i] != pattern(got + i, seed)) {
          (void)c.Close();
          return {got + i, false};
        }
      }
      got += *n;
    }
  };
  for (bool wrapped : {false, true}) {
    SCOPED_TRACE(wrapped ? "copy loop" : "splice");
    auto [client, inbound] = tcpPair(rt.io());
    auto [outbound, server] = tcpPair(rt.io());
    NetConnPtr a = std::move(inbound), b = std::move(outbound);
    if (wrapped) {
      // Plain forwarding layers the loop may not bypass.
      a = std::make_unique<ForwardingConn>(std::move(a));
      b = std::make_unique<ForwardingConn>(std::move(b));
    }
    auto done = relay(std::move(a), std::move(b));
    auto up = std::async(std::launch::async, [&] { return sendAll(*client, 1); });
    auto down = std::async(std::launch::async, [&] { return sendAll(*server, 2); });
    auto atServer = std::async(std::launch::async, [&] { return checkAll(*server, 1); });
    auto atClient = checkAll(*client, 2);
    EXPECT_TRUE(up.get());
    EXPECT_TRUE(down.get());
    auto serverSide = atServer.get();
    EXPECT_EQ(atClient, std::make_pair(kBytes, true));
    EXPECT_EQ(serverSide, std::make_pair(kBytes, true));
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
  }
}

// The byte at offset i of a scripted stream.
std::byte patternAt(uint64_t i) { return std::byte(uint8_t((i * 131 + i / 4093) & 0xff)); }

// A connection whose reads follow a script and whose writes are checked against the pattern.
// A read step fills the caller's buffer (kFill) or gives a fixed count of the pattern, waits
// until the connection is closed (kBlock) or fails (kFail); after the script the stream ends.
// A write that would go past failWritesAfter bytes fails, one past blockWritesAfter waits
// until the connection is closed. Close ends every wait. It records the size of every read buffer.
class ScriptedConn final : public InertConn<> {
public:
  static constexpr size_t kFill = 0;
  static constexpr size_t kBlock = size_t(-1);
  static constexpr size_t kFail = size_t(-2);
  struct Log {
    std::mutex mu;
    std::vector<size_t> asked;
    uint64_t written = 0;
    bool writtenInOrder = true;
    std::atomic<bool> closed{false};
  };
  ScriptedConn(asio::any_io_executor ex, std::vector<size_t> script, std::shared_ptr<Log> log)
      : ex_(ex), script_(std::move(script)), log_(std::move(log)), closedSig_(ex) {}
  uint64_t failWritesAfter = UINT64_MAX;
  uint64_t blockWritesAfter = UINT64_MAX;

  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (log_->closed) co_return Fail(errors::NetClosed());
    if (next_ == script_.size()) co_return Fail(errors::EOF_());
    {
      std::lock_guard lk(log_->mu);
      log_->asked.push_back(b.size());
    }
    size_t n = script_[next_++];
    if (n == kBlock) {
      co_await waitClosed();
      co_return Fail(errors::NetClosed());
    }
    if (n == kFail) co_return Fail("scripted read failure");
    if (n == kFill || n > b.size()) n = b.size();
    for (size_t i = 0; i < n; ++i) b[i] = patternAt(readAt_ + i);
    readAt_ += n;
    co_return n;
  }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    if (log_->closed) co_return Fail(errors::NetClosed());
    uint64_t at = 0;
    {
      std::lock_guard lk(log_->mu);
      at = log_->written;
    }
    if (at + b.size() > blockWritesAfter) {
      co_await waitClosed();
      co_return Fail(errors::NetClosed());
    }
    std::lock_guard lk(log_->mu);
    if (log_->written + b.size() > failWritesAfter) co_return Fail("scripted write failure");
    for (size_t i = 0; i < b.size(); ++i) {
      if (b[i] != patternAt(log_->written + i)) log_->writtenInOrder = false;
    }
    log_->written += b.size();
    co_return b.size();
  }
  Result<void> Close() override {
    log_->closed = true;
    closedSig_.close();
    return {};
  }
  asio::any_io_executor GetExecutor() const override { return ex_; }

private:
  Task<void> waitClosed() {
    if (log_->closed) co_return;
    (void)co_await closedSig_.async_receive(use_result);
  }
  asio::any_io_executor ex_;
  std::vector<size_t> script_;
  size_t next_ = 0;
  uint64_t readAt_ = 0;
  std::shared_ptr<Log> log_;
  Signal closedSig_;
};

constexpr size_t F = ScriptedConn::kFill;

// The copy loop's buffer steps up one size per read that fills it, up to the bulk size, keeps
// its size on a read that is shorter but not short, and starts again from the small size after
// a short read. Source and destination share an executor, so the copy is the plain loop.
TEST_F(RelayTest, CopyBufferStepsUpWhileReadsFillIt) {
  const std::vector<size_t> script = {F, F, F, F, 100, F, 100000, F, F, 200 << 10, F};
  const std::vector<size_t> want = {kRelayBufferSize,     kRelayLargeBufferSize, kRelayBulkBufferSize,
                                    kRelayBulkBufferSize, kRelayBulkBufferSize,  kRelayBufferSize,
                                    kRelayLargeBufferSize, kRelayLargeBufferSize, kRelayBulkBufferSize,
                                    kRelayBulkBufferSize, kRelayBulkBufferSize};
  auto src = std::make_shared<ScriptedConn::Log>(), dst = std::make_shared<ScriptedConn::Log>();
  auto done = relay(std::make_unique<ScriptedConn>(rt.executor(), script, src),
                    std::make_unique<ScriptedConn>(rt.executor(), std::vector<size_t>{ScriptedConn::kBlock}, dst));
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(src->asked, want);
  EXPECT_EQ(dst->written, 4 * kRelayBulkBufferSize + 2 * kRelayLargeBufferSize + 2 * kRelayBufferSize + 100 +
                              100000 + (200 << 10));
  EXPECT_TRUE(dst->writtenInOrder);
}

// With the destination on an executor of its own, a bulk transfer writes one chunk while it
// reads the next; every byte still arrives once and in order, across leaving the overlapped
// copy on a short read and entering it again, and up to the end of the stream.
TEST_F(RelayTest, OverlappedBulkCopyKeepsEveryByteInOrder) {
  const std::vector<size_t> script = {F, F, F, F, F, F, 70000, 100, F, F, F, F, F, 5, F, F, F, F};
  uint64_t total = 0;
  {
    // What the reads give, by the same size rules.
    size_t want = kRelayBufferSize;
    for (size_t step : script) {
      size_t n = step == F ? want : std::min(step, want);
      total += n;
      want = NextRelayBufferSize(want, n, want);
    }
  }
  auto src = std::make_shared<ScriptedConn::Log>(), dst = std::make_shared<ScriptedConn::Log>();
  auto done = relay(std::make_unique<ScriptedConn>(asio::make_strand(rt.io()), script, src),
                    std::make_unique<ScriptedConn>(asio::make_strand(rt.io()), std::vector<size_t>{ScriptedConn::kBlock}, dst));
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(dst->written, total);
  EXPECT_TRUE(dst->writtenInOrder);
}

// The overlapped copy reads the next chunk while a write is under way only where the two run on
// two threads: between two connections of one io thread (one executor) it would only add
// hand-offs on that one thread, so the plain loop copies there. Seen with a destination whose
// write of the first bulk chunk never ends: the plain loop reads nothing more, the overlapped
// copy reads on.
TEST_F(RelayTest, OverlappedBulkCopyOnlyWhereSourceAndDestinationRunOnTwoThreads) {
  const asio::any_io_executor one = NewConnExecutor(rt.executor());
  struct Case {
    const char* name;
    asio::any_io_executor src, dst;
    bool overlapped;
  } cases[] = {
      {"one io thread", one, NewConnExecutor(one), false},
      {"two io threads", rt.IoExecutors()[0], rt.IoExecutors()[1], true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = std::make_shared<ScriptedConn::Log>(), dst = std::make_shared<ScriptedConn::Log>();
    auto in = std::make_unique<ScriptedConn>(c.src, std::vector<size_t>{F, F, F, F, F, F}, src);
    auto out = std::make_unique<ScriptedConn>(c.dst, std::vector<size_t>{ScriptedConn::kBlock}, dst);
    out->blockWritesAfter = kRelayBufferSize + kRelayLargeBufferSize;
    ScriptedConn* inRaw = in.get();
    ScriptedConn* outRaw = out.get();
    auto done = relay(std::move(in), std::move(out));
    // The plain loop's three reads come at once (its third write then blocks); the overlapped
    // copy's fourth follows them.
    const size_t plainReads = 3;
    auto asked = [&src] {
      std::lock_guard lk(src->mu);
      return src->asked.size();
    };
    ASSERT_TRUE(eventually([&] { return asked() >= plainReads; }));
    if (c.overlapped) {
      EXPECT_TRUE(eventually([&] { return asked() > plainReads; }));
    } else {
      // A negative check, not a wait for something: no fourth read comes within 100 ms.
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(asked(), plainReads);
    }
    (void)inRaw->Close();
    (void)outRaw->Close();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(dst->written, kRelayBufferSize + kRelayLargeBufferSize);
  }
}

// A failure during a bulk transfer ends the relay although the other side waits for ever: a
// write that fails while the source then has nothing more to give, or a read that fails while
// the destination takes nothing more. Both ends are closed, and only what the plain loop wrote
// before the overlapped copy went through.
TEST_F(RelayTest, OverlappedBulkCopyEndsOnAFailureWhileTheOtherSideWaits) {
  struct Case {
    const char* name;
    size_t lastStep;  // the source's step after three filling reads
    uint64_t failWritesAfter, blockWritesAfter;
  } cases[] = {
      // The two chunks of the plain loop go through; the first of the overlapped copy fails.
      {"failed write, idle source", ScriptedConn::kBlock, kRelayBufferSize + kRelayLargeBufferSize, UINT64_MAX},
      {"failed read, stuck destination", ScriptedConn::kFail, UINT64_MAX, kRelayBufferSize + kRelayLargeBufferSize},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<size_t> script = {F, F, F, c.lastStep};
    auto src = std::make_shared<ScriptedConn::Log>(), dst = std::make_shared<ScriptedConn::Log>();
    auto sink = std::make_unique<ScriptedConn>(asio::make_strand(rt.io()), std::vector<size_t>{ScriptedConn::kBlock}, dst);
    sink->failWritesAfter = c.failWritesAfter;
    sink->blockWritesAfter = c.blockWritesAfter;
    auto done = relay(std::make_unique<ScriptedConn>(asio::make_strand(rt.io()), script, src), std::move(sink));
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(src->closed);
    EXPECT_TRUE(dst->closed);
    EXPECT_EQ(dst->written, kRelayBufferSize + kRelayLargeBufferSize);
  }
}

// A source with no kernel socket below that tells when it has bytes (a user-space stack's
// stream): bytes pushed by the test, then the end. It counts its reads under way, each of which
// holds the copy loop's buffer, and its waits for bytes.
class WaitableSource final : public InertConn<>, public ReadableWaiter {
public:
  struct Log {
    std::atomic<int> reading{0}, waiting{0};
    std::mutex mu;
    std::vector<size_t> asked;
  };
  WaitableSource(asio::any_io_executor ex, std::shared_ptr<Log> log)
      : ex_(ex), log_(std::move(log)), st_(std::make_shared<State>(ex)) {}

  // Adds n bytes of the pattern (0: the end of the stream), on the source's executor.
  void Push(size_t n) {
    asio::post(ex_, [st = st_, n] {
      if (n == 0) {
        st->end = true;
      } else {
        st->queued += n;
      }
      st->arrived.try_send(error_code{});
    });
  }
  Task<void> WaitReadable() override {
    ++log_->waiting;
    while (!st_->ready()) (void)co_await st_->arrived.async_receive(use_result);
    --log_->waiting;
  }
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    ++log_->reading;
    {
      std::lock_guard lk(log_->mu);
      log_->asked.push_back(b.size());
    }
    while (!st_->ready()) (void)co_await st_->arrived.async_receive(use_result);
    --log_->reading;
    if (st_->closed) co_return Fail(errors::NetClosed());
    if (st_->queued == 0) co_return Fail(errors::EOF_());
    const size_t n = std::min(b.size(), st_->queued);
    for (size_t i = 0; i < n; ++i) b[i] = patternAt(readAt_ + i);
    readAt_ += n;
    st_->queued -= n;
    co_return n;
  }
  Result<void> Close() override {
    asio::post(ex_, [st = st_] {
      st->closed = true;
      st->arrived.try_send(error_code{});
    });
    return {};
  }
  asio::any_io_executor GetExecutor() const override { return ex_; }

private:
  struct State {
    explicit State(asio::any_io_executor ex) : arrived(ex, 1) {}
    bool ready() const { return closed || end || queued > 0; }
    Signal arrived;
    size_t queued = 0;
    bool end = false, closed = false;
  };
  asio::any_io_executor ex_;
  std::shared_ptr<Log> log_;
  std::shared_ptr<State> st_;
  uint64_t readAt_ = 0;
};

// While such a source is idle, before its first bytes and again after each short read, the copy
// waits on it with no read under way, so an idle connection's copy holds no buffer; the bytes
// still all arrive in order, and the end ends the relay.
TEST_F(RelayTest, IdleSourceThatTellsWhenReadableHoldsNoBuffer) {
  auto log = std::make_shared<WaitableSource::Log>();
  auto dst = std::make_shared<ScriptedConn::Log>();
  auto source = std::make_unique<WaitableSource>(rt.executor(), log);
  auto* src = source.get();
  auto done = relay(std::move(source),
                    std::make_unique<ScriptedConn>(rt.executor(), std::vector<size_t>{ScriptedConn::kBlock}, dst));
  auto idle = [&] { return log->waiting == 1 && log->reading == 0; };
  auto written = [&](uint64_t n) {
    return eventually([&] {
      std::lock_guard lk(dst->mu);
      return dst->written == n;
    });
  };
  EXPECT_TRUE(eventually(idle));
  src->Push(1000);
  EXPECT_TRUE(written(1000));
  EXPECT_TRUE(eventually(idle));
  src->Push(kRelayBufferSize + 10);  // a read that fills the buffer, then a short one
  EXPECT_TRUE(written(1000 + kRelayBufferSize + 10));
  EXPECT_TRUE(eventually(idle));
  src->Push(0);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(dst->writtenInOrder);
  std::lock_guard lk(log->mu);
  EXPECT_EQ(log->asked, (std::vector<size_t>{kRelayBufferSize, kRelayBufferSize, kRelayLargeBufferSize, kRelayBufferSize}));
}

TEST(RelayBufferSize, NextSizeTable) {
  struct Case {
    size_t want, n, cap, next;
  } cases[] = {
      {kRelayBufferSize, kRelayBufferSize, kRelayBufferSize, kRelayLargeBufferSize},
      {kRelayLargeBufferSize, kRelayLargeBufferSize, kRelayLargeBufferSize, kRelayBulkBufferSize},
      {kRelayBulkBufferSize, kRelayBulkBufferSize, kRelayBulkBufferSize, kRelayBulkBufferSize},
      // A pool region larger than asked: filling it is what counts.
      {kRelayBufferSize, kRelayBufferSize, kRelayBufferSize * 2, kRelayBufferSize},
      {kRelayBufferSize, kRelayBufferSize * 2, kRelayBufferSize * 2, kRelayLargeBufferSize},
      {kRelayBulkBufferSize, kRelayBufferSize, kRelayBulkBufferSize, kRelayBulkBufferSize},
      {kRelayBulkBufferSize, kRelayBufferSize - 1, kRelayBulkBufferSize, kRelayBufferSize},
      {kRelayLargeBufferSize, 0, kRelayLargeBufferSize, kRelayBufferSize},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NextRelayBufferSize(c.want, c.n, c.cap), c.next) << c.want << " " << c.n << " " << c.cap;
  }
}

TEST_F(RelayTest, NoDescriptorGrowthOverManyRelays) {
  auto relayOnce = [&] {
    auto [client, inbound] = tcpPair(rt.io());
    auto [outbound, server] = tcpPair(rt.io());
    auto done = relay(std::move(inbound), std::move(outbound));
    EXPECT_TRUE(write(*client, "ping"));
    std::array<std::byte, 4> buf{};
    EXPECT_TRUE(RunSync(rt.executor(), server->Read(buf)));
    EXPECT_TRUE(write(*server, "pong"));
    EXPECT_TRUE(RunSync(rt.executor(), client->Read(buf)));
    (void)client->Close();
    (void)server->Close();
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
  };
  relayOnce();  // warm-up: lazily made process-wide descriptors (epoll, timers)
  // The sockets close on their io threads: every close was handed to them before the relay
  // ended, so it has run once a task posted after it has.
  drainRuntime();
  // Idle pooled pipes are kept for reuse, not leaked: they are let go before each count.
  DropIdleSplicePipes();
  int before = openDescriptors();
  for (int i = 0; i < 1000; ++i) relayOnce();
  drainRuntime();
  DropIdleSplicePipes();
  EXPECT_TRUE(eventually([&] {
    DropIdleSplicePipes();
    return openDescriptors() == before;
  })) << openDescriptors() << " descriptors open, " << before << " before";
}

}  // namespace
}  // namespace lunvo::common::net
