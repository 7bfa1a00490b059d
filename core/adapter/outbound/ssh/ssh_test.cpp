#include "adapter/outbound/ssh/ssh.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "adapter/outbound/ssh/session.h"
#include "adapter/outbound/testing/roundtrip.h"
#include "adapter/parser.h"
#include "common/base/testing/testing.h"
#include "constant/path.h"
#include "testing/peers.h"

namespace lunvo::adapter::outbound {
namespace {

using namespace std::chrono_literals;
using outbound::testing::EchoRoundTrip;
using outbound::testing::RandomBytes;
using outbound::testing::TempDir;

asio::any_io_executor ex() { return DefaultRuntime().executor(); }

constant::MetadataPtr dest(const std::string& address) {
  auto m = std::make_shared<constant::Metadata>();
  EXPECT_TRUE(m->SetRemoteAddress(address));
  return m;
}

std::string slurp(const std::string& f) {
  std::ifstream in(f);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// sshd on loopback in mount and pid namespaces of its own: a private /run for its privilege
// separation folder, and private /etc/passwd and /etc/shadow holding the test user, whose
// password is "s3cret" and whose key is generated here.
struct Sshd {
  TempDir dir;
  uint16_t port = 0;
  lunvo::testing::Process proc;
  std::string clientKey;  // PEM text
  std::string hostKeyLine;

  // sshd reads authorized_keys as the user, so the folder and that file are world-readable.
  bool prepare() {
    if (!lunvo::testing::HaveProgram("ssh-keygen") || ::access("/usr/sbin/sshd", X_OK) != 0 || ::geteuid() != 0)
      return false;
    const std::string d = dir.path;
    if (std::system(("ssh-keygen -q -t ed25519 -N '' -f " + d + "/host_key && ssh-keygen -q -t ed25519 -N '' -f " + d +
                     "/client_key && cp " + d + "/client_key.pub " + d + "/authorized_keys && chmod 755 " + d +
                     " && chmod 644 " + d + "/authorized_keys")
                        .c_str()) != 0)
      return false;
    clientKey = slurp(d + "/client_key");
    hostKeyLine = slurp(d + "/host_key.pub");
    port = outbound::testing::DaemonPort();
    std::ofstream(d + "/sshd_config") << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << d
                                      << "/host_key\nPidFile " << d << "/sshd.pid\nAuthorizedKeysFile " << d
                                      << "/authorized_keys\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
                                      << "UsePAM no\nStrictModes no\nAllowTcpForwarding yes\nLogLevel ERROR\n";
    std::filesystem::copy_file("/etc/passwd", d + "/passwd");
    std::filesystem::copy_file("/etc/shadow", d + "/shadow");
    std::ofstream(d + "/passwd", std::ios::app) << "lvssh:x:4243:4243::" << d << ":/bin/sh\n";
    std::ofstream(d + "/shadow", std::ios::app)
        << "lvssh:$6$lunvotest$zc6NpGnJoNFm8GGHx77EW9CV.7E/d2XE7G97.7BHDLqm5laqmPNR8XEaC9iOsrKHNRwANa5DxZ753Hg6LEEYz1"
        << ":19000:0:99999:7:::\n";
    return true;
  }
  bool start() {
    const std::string d = dir.path;
    const std::string script = "mount -t tmpfs none /run && mkdir -p /run/sshd && mount --bind " + d +
                               "/passwd /etc/passwd && mount --bind " + d + "/shadow /etc/shadow && exec /usr/sbin/sshd -D -e -f " +
                               d + "/sshd_config";
    // A pid namespace too: when sshd (its first process) ends, the kernel ends every session
    // process it forked, so stopping the server really drops the SSH connections.
    proc = lunvo::testing::Process({"timeout", "120", "unshare", "--mount", "--pid", "--fork", "--kill-child", "sh", "-c", script});
    return lunvo::testing::WaitTcp(port);
  }
  void stop() { proc = lunvo::testing::Process(); }
};

class SshTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!sshd.prepare() || !sshd.start()) GTEST_SKIP() << "sshd needs root and the openssh-server package";
    echo = outbound::testing::StartTcpEcho();
    ASSERT_NE(echo.port, 0);
  }
  std::shared_ptr<Ssh> adapter(bool key, bool password, std::vector<std::string> hostKeys = {}) {
    SshOption o;
    o.Name = "ssh";
    o.Server = "127.0.0.1";
    o.Port = sshd.port;
    o.UserName = "lvssh";
    if (key) o.PrivateKey = sshd.clientKey;
    if (password) o.Password = "s3cret";
    o.HostKey = std::move(hostKeys);
    auto a = NewSsh(o);
    EXPECT_TRUE(a) << a.error().message();
    return *a;
  }
  std::string echoAddr() const { return "127.0.0.1:" + std::to_string(echo.port); }
  void roundTrip(Ssh& a, size_t size = 1 << 20) {
    auto c = RunSync(ex(), a.DialContext(Context::Background(), dest(echoAddr())));
    ASSERT_TRUE(c) << c.error().message();
    const auto data = RandomBytes(size, uint32_t(size));
    auto back = EchoRoundTrip(**c, data);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_TRUE(*back == data);
  }

  Sshd sshd;
  lunvo::testing::SocatTcpEcho echo;
};

TEST_F(SshTest, KeyAndPasswordAuthentication) {
  for (auto [key, password] : {std::pair{true, false}, std::pair{false, true}}) {
    SCOPED_TRACE(key ? "key" : "password");
    auto a = adapter(key, password);
    roundTrip(*a);
    EXPECT_EQ(a->ConnectionsOpened(), 1);
  }
  SshOption bad;
  bad.Server = "127.0.0.1";
  bad.Port = sshd.port;
  bad.UserName = "lvssh";
  bad.Password = "wrong";
  auto a = NewSsh(bad);
  ASSERT_TRUE(a);
  auto c = RunSync(ex(), (*a)->DialContext(Context::Background(), dest(echoAddr())));
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message().find("unable to authenticate"), std::string::npos) << c.error().message();
}

TEST_F(SshTest, ConcurrentDialsShareOneConnection) {
  auto a = adapter(true, false);
  std::thread other([&] { roundTrip(*a, 300000); });
  roundTrip(*a, 400000);
  other.join();
  EXPECT_EQ(a->ConnectionsOpened(), 1);
}

// A destination that accepts and never reads: writes towards it stop once every window and
// buffer on the way is full. Its objects live on one strand, shared with the handlers: a close
// posted there may run after the test has left its scope.
struct Sink {
  struct State {
    asio::strand<asio::io_context::executor_type> strand = asio::make_strand(DefaultRuntime().io());
    asio::ip::tcp::acceptor acc{strand, {asio::ip::make_address("127.0.0.1"), 0}};
    asio::ip::tcp::socket held{strand};
  };
  std::shared_ptr<State> st = std::make_shared<State>();
  Sink() {
    // The handler holds the state: the accept writes into held until it has completed.
    st->acc.async_accept(st->held, [s = st](boost::system::error_code) {});
  }
  ~Sink() { close(); }
  void close() {
    asio::post(st->strand, [s = st] {
      s->acc.close();
      s->held.close();
    });
  }
  uint16_t port() const { return st->acc.local_endpoint().port(); }
};

TEST_F(SshTest, StalledUploadLeavesOtherChannelsWorking) {
  auto a = adapter(true, false);
  Sink sink;
  auto stuck = RunSync(ex(), a->DialContext(Context::Background(), dest("127.0.0.1:" + std::to_string(sink.port()))));
  ASSERT_TRUE(stuck) << stuck.error().message();
  // Upload into the sink until the upload can go no further.
  std::atomic<size_t> written{0};
  std::atomic<bool> writerDone{false};
  NetConn* up = stuck->get();
  auto writer = [](NetConn* c, std::atomic<size_t>* n) -> Task<void> {
    const auto chunk = RandomBytes(32 * 1024, 3);
    for (int i = 0; i < 8192; ++i) {  // 256 MiB, far beyond what the path can hold
      auto w = co_await c->Write(chunk);
      if (!w) co_return;
      *n += chunk.size();
    }
  };
  asio::co_spawn(ex(), writer(up, &written), [&writerDone](std::exception_ptr) { writerDone = true; });
  // The upload has stalled once its count stops moving.
  size_t last = 0;
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(100ms);
    const size_t now = written;
    if (now > 0 && now == last) break;
    last = now;
  }
  ASSERT_FALSE(writerDone.load());

  // Another connection over the same session still opens and carries data.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20s);
  auto c = RunSync(ex(), a->DialContext(ctx, dest(echoAddr())));
  bool ok = bool(c);
  std::string why = c ? "" : c.error().message();
  if (ok) {
    (void)(*c)->SetReadDeadline(std::chrono::steady_clock::now() + 20s);
    const auto data = RandomBytes(256 * 1024, 4);
    auto back = EchoRoundTrip(**c, data);
    ok = back && *back == data;
    if (!back) why = back.error().message();
    (void)(*c)->Close();
  }
  cancel();
  // The sink going away ends the stalled upload, whatever happened above.
  sink.close();
  (void)(*stuck)->Close();
  for (int i = 0; i < 2000 && !writerDone; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(writerDone.load());
  EXPECT_TRUE(ok) << why;
  EXPECT_EQ(a->ConnectionsOpened(), 1);
}

// A destination that sends its bytes as soon as it accepts, then ends the connection.
struct Source {
  asio::ip::tcp::acceptor acc{DefaultRuntime().io(), {asio::ip::make_address("127.0.0.1"), 0}};
  explicit Source(std::vector<std::byte> bytes) {
    auto data = std::make_shared<const std::vector<std::byte>>(std::move(bytes));
    acc.async_accept([data](boost::system::error_code ec, asio::ip::tcp::socket s) {
      if (ec) return;
      auto sock = std::make_shared<asio::ip::tcp::socket>(std::move(s));
      asio::async_write(*sock, asio::buffer(*data), [sock, data](boost::system::error_code, size_t) { sock->close(); });
    });
  }
  uint16_t port() const { return acc.local_endpoint().port(); }
};

// Reads c in small pieces until it fails: what came, and the failure.
Task<std::pair<std::vector<std::byte>, Error>> readToEnd(NetConn& c) {
  std::vector<std::byte> got;
  std::array<std::byte, 512> piece{};
  for (;;) {
    auto r = co_await c.Read(piece);
    if (!r) co_return std::pair{std::move(got), r.error()};
    if (*r == 0) co_return std::pair{std::move(got), Error::New("read gave 0 bytes")};
    got.insert(got.end(), piece.begin(), piece.begin() + long(*r));
  }
}

TEST_F(SshTest, DownloadEndsWhenTheReaderFellBehind) {
  auto a = adapter(true, false);
  const auto data = RandomBytes(8 << 20, 6);
  Source source(data);
  auto c = RunSync(ex(), a->DialContext(Context::Background(), dest("127.0.0.1:" + std::to_string(source.port()))));
  ASSERT_TRUE(c) << c.error().message();
  // Nothing is read for a while: the channel's queue fills before the destination has ended,
  // so its end arrives while the queue is full.
  std::this_thread::sleep_for(500ms);
  (void)(*c)->SetReadDeadline(std::chrono::steady_clock::now() + 30s);
  auto [got, err] = RunSync(ex(), readToEnd(**c));
  EXPECT_TRUE(err.Is(errors::EOF_())) << err.message();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

// A reader that fell behind takes what has queued up for it in one read, however many of the
// server's packets it came in, and then the end.
TEST_F(SshTest, ReadTakesEverythingQueued) {
  auto a = adapter(true, false);
  const auto data = RandomBytes(4 << 20, 8);
  Source source(data);
  auto c = RunSync(ex(), a->DialContext(Context::Background(), dest("127.0.0.1:" + std::to_string(source.port()))));
  ASSERT_TRUE(c) << c.error().message();
  std::this_thread::sleep_for(500ms);  // the channel's queue fills meanwhile
  (void)(*c)->SetReadDeadline(std::chrono::steady_clock::now() + 30s);
  struct Got {
    std::vector<std::byte> bytes;
    size_t largest = 0;
    Error err;
  };
  auto got = RunSync(ex(), [](NetConn& conn) -> Task<Got> {
    Got g;
    std::vector<std::byte> buf(1 << 20);
    for (;;) {
      auto r = co_await conn.Read(buf);
      if (!r) {
        g.err = r.error();
        co_return g;
      }
      g.largest = std::max(g.largest, *r);
      g.bytes.insert(g.bytes.end(), buf.begin(), buf.begin() + long(*r));
    }
  }(**c));
  EXPECT_TRUE(got.err.Is(errors::EOF_())) << got.err.message();
  EXPECT_TRUE(got.bytes == data);
  EXPECT_GT(got.largest, size_t(256 * 1024));  // several packets of at most 32 KiB each
}

// An echo that reads a piece and writes it back before it reads again (socat's PIPE echo can
// stall on its own pipe when both directions are busy). Its objects live on one strand, shared
// with the handlers, so they may outlive the test's scope.
struct BulkEcho {
  struct State {
    asio::strand<asio::io_context::executor_type> strand = asio::make_strand(DefaultRuntime().io());
    asio::ip::tcp::acceptor acc{strand, {asio::ip::make_address("127.0.0.1"), 0}};
    asio::ip::tcp::socket sock{strand};
    std::vector<std::byte> buf = std::vector<std::byte>(256 * 1024);
  };
  std::shared_ptr<State> st = std::make_shared<State>();
  BulkEcho() {
    st->acc.async_accept(st->sock, [s = st](boost::system::error_code ec) {
      if (!ec) readOn(s);
    });
  }
  ~BulkEcho() {
    asio::post(st->strand, [s = st] {
      s->acc.close();
      s->sock.close();
    });
  }
  static void readOn(std::shared_ptr<State> s) {
    s->sock.async_read_some(asio::buffer(s->buf), [s](boost::system::error_code ec, size_t n) {
      if (ec) return;
      asio::async_write(s->sock, asio::buffer(s->buf.data(), n), [s](boost::system::error_code ec, size_t) {
        if (!ec) readOn(s);
      });
    });
  }
  uint16_t port() const { return st->acc.local_endpoint().port(); }
};

// Bytes are gathered into chunks before they go to a reader: short answers on one channel still
// come back while another channel of the connection moves bulk data both ways, that one keeps
// moving, and both of its directions end when it is closed.
TEST_F(SshTest, ShortAnswersGoWhileAnotherChannelIsBusy) {
  auto a = adapter(true, false);
  BulkEcho bulkEcho;
  auto bulk = RunSync(ex(), a->DialContext(Context::Background(), dest("127.0.0.1:" + std::to_string(bulkEcho.port()))));
  ASSERT_TRUE(bulk) << bulk.error().message();
  NetConn* b = bulk->get();
  std::atomic<bool> stop{false};
  std::atomic<size_t> echoed{0};
  std::atomic<int> ended{0};
  auto writer = [](NetConn* c, std::atomic<bool>* stop) -> Task<void> {
    const auto chunk = RandomBytes(256 * 1024, 10);
    while (!*stop) {
      if (!co_await c->Write(chunk)) co_return;
    }
  };
  auto reader = [](NetConn* c, std::atomic<size_t>* n) -> Task<void> {
    std::vector<std::byte> buf(1 << 20);
    for (;;) {
      auto r = co_await c->Read(buf);
      if (!r) co_return;
      *n += *r;
    }
  };
  asio::co_spawn(ex(), writer(b, &stop), [&ended](std::exception_ptr) { ++ended; });
  asio::co_spawn(ex(), reader(b, &echoed), [&ended](std::exception_ptr) { ++ended; });
  for (int i = 0; i < 500 && echoed < (8u << 20); ++i) std::this_thread::sleep_for(10ms);
  const size_t before = echoed;

  std::string why;
  for (int i = 0; i < 20 && why.empty(); ++i) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
    auto c = RunSync(ex(), a->DialContext(ctx, dest(echoAddr())));
    if (!c) {
      why = "dial: " + c.error().message();
      break;
    }
    (void)(*c)->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
    const auto data = RandomBytes(100, uint32_t(i));
    auto back = EchoRoundTrip(**c, data);
    if (!back) why = "round trip: " + back.error().message();
    else if (*back != data) why = "other bytes came back";
    (void)(*c)->Close();
  }
  for (int i = 0; i < 500 && echoed < before + (8u << 20); ++i) std::this_thread::sleep_for(10ms);
  const size_t after = echoed;
  stop = true;
  (void)b->Close();
  for (int i = 0; i < 1000 && ended < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(why.empty()) << why;
  EXPECT_GE(before, size_t(8) << 20) << "the bulk channel never got going";
  EXPECT_GE(after, before + (size_t(8) << 20)) << "the bulk channel stopped";
  EXPECT_EQ(ended.load(), 2);
  EXPECT_EQ(a->ConnectionsOpened(), 1);
}

TEST_F(SshTest, SlowChannelOpenLeavesOtherChannelsWorking) {
  auto a = adapter(true, false);
  roundTrip(*a, 1000);
  // A listener whose one-place backlog is taken: the server's connect to it gets no answer.
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(l, 0), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const uint16_t port = ntohs(sa.sin_port);
  int queued = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(queued, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

  std::atomic<bool> slowDone{false};
  std::thread slow([&] {
    (void)RunSync(ex(), a->DialContext(Context::Background(), dest("127.0.0.1:" + std::to_string(port))));
    slowDone = true;
  });
  // The open is pending once the server is seen connecting.
  bool pending = false;
  for (int i = 0; i < 1000 && !pending; ++i) {
    pending = lunvo::testing::TcpSocketsTo(port, 2) > 0;  // the server connecting, no answer yet
    if (!pending) std::this_thread::sleep_for(10ms);
  }

  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
  auto c = RunSync(ex(), a->DialContext(ctx, dest(echoAddr())));
  std::optional<Result<std::vector<std::byte>>> back;
  const auto data = RandomBytes(64 * 1024, 5);
  if (c) {
    (void)(*c)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
    back = EchoRoundTrip(**c, data);
  }
  cancel();
  // The listener going away ends the slow open (the server's next attempt is refused).
  ::close(l);
  ::close(queued);
  slow.join();
  ASSERT_TRUE(pending);
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE(*back) << back->error().message();
  EXPECT_TRUE(**back == data);
  EXPECT_TRUE(slowDone.load());
  EXPECT_EQ(a->ConnectionsOpened(), 1);
}

// A destination that accepts one connection and reads it until its peer ends it. Its objects
// live on one strand, shared with the handlers, so they may outlive the test's scope.
struct EndWatcher {
  struct State {
    asio::strand<asio::io_context::executor_type> strand = asio::make_strand(DefaultRuntime().io());
    asio::ip::tcp::acceptor acc{strand, {asio::ip::make_address("127.0.0.1"), 0}};
    asio::ip::tcp::socket sock{strand};
    std::array<std::byte, 4096> buf{};
    std::atomic<bool> accepted{false};
    std::atomic<bool> ended{false};
  };
  std::shared_ptr<State> st = std::make_shared<State>();
  EndWatcher() {
    st->acc.async_accept(st->sock, [s = st](boost::system::error_code ec) {
      if (ec) return;
      s->accepted = true;
      readOn(s);
    });
  }
  ~EndWatcher() {
    asio::post(st->strand, [s = st] {
      s->acc.close();
      s->sock.close();
    });
  }
  static void readOn(std::shared_ptr<State> s) {
    s->sock.async_read_some(asio::buffer(s->buf), [s](boost::system::error_code ec, size_t) {
      if (ec) {
        s->ended = true;
        return;
      }
      readOn(s);
    });
  }
  uint16_t port() const { return st->acc.local_endpoint().port(); }
};

// The dial is cancelled after the server has confirmed its channel but before the answer
// reaches the dialing coroutine: the channel must still be closed, on the server too.
TEST_F(SshTest, DialCancelledAsTheServerConfirmsClosesTheChannel) {
  auto a = adapter(true, false);
  EndWatcher target;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::promise<void> dialEnded;
  std::shared_future<void> dialEndedF = dialEnded.get_future().share();
  std::atomic<int> confirmed{0};
  ssh::SetChannelConfirmedHookForTest([&] {
    if (confirmed++ > 0) return;
    cancel();
    // Held back until the dial has returned, so the cancellation wins the race for sure.
    (void)dialEndedF.wait_for(10s);
  });
  struct Unhook {
    ~Unhook() { ssh::SetChannelConfirmedHookForTest(nullptr); }
  } unhook;
  auto c = RunSync(ex(), a->DialContext(ctx, dest("127.0.0.1:" + std::to_string(target.port()))));
  dialEnded.set_value();
  ASSERT_EQ(confirmed.load(), 1);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(errors::Canceled())) << c.error().message();
  EXPECT_EQ(a->OpenChannelsForTest(), 0u);
  // The server ends its connection to the destination once the channel is closed.
  for (int i = 0; i < 1000 && !target.st->ended; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(target.st->accepted.load());
  EXPECT_TRUE(target.st->ended.load());
  // The SSH connection itself goes on serving.
  roundTrip(*a, 1000);
  EXPECT_EQ(a->ConnectionsOpened(), 1);
}

// A read given up (its context ended) while the channel had nothing, then data: the data
// still reaches the next read. The session thread only delivers when it is woken, so a chunk
// the inbox refused after the cancelled read would wait for good.
TEST_F(SshTest, DataAfterACancelledReadReachesTheNextRead) {
  auto a = adapter(true, false);
  auto c = RunSync(ex(), a->DialContext(Context::Background(), dest(echoAddr())));
  ASSERT_TRUE(c) << c.error().message();
  constant::Conn* conn = c->get();
  auto gaveUp = RunSync(ex(), [conn]() -> Task<bool> {
    std::array<std::byte, 16> buf{};
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
    auto r = co_await WithContext(ctx, conn->Read(buf));
    co_return !r && !r.error().Is(errors::EOF_());
  }());
  ASSERT_TRUE(gaveUp) << "the read ended for another reason";
  auto echoed = std::async(std::launch::async, [conn] {
    return RunSync(ex(), [conn]() -> Task<std::string> {
      const std::string text = "after the cancelled read";
      auto w = co_await conn->Write(std::as_bytes(std::span(text)));
      if (!w) co_return "write: " + w.error().message();
      std::string got;
      std::array<std::byte, 64> buf{};
      while (got.size() < text.size()) {
        auto r = co_await conn->Read(buf);
        if (!r) co_return "read: " + r.error().message();
        got.append(reinterpret_cast<const char*>(buf.data()), *r);
      }
      co_return got;
    }());
  });
  ASSERT_EQ(echoed.wait_for(10s), std::future_status::ready) << "the echo never came";
  EXPECT_EQ(echoed.get(), "after the cancelled read");
  (void)conn->Close();
}

// The last reference to a session may go on an io thread; the session thread is then only told
// to stop, and joined elsewhere: here it is stuck in the confirmation hook while the io thread
// drops the adapter, and the io thread goes on at once.
TEST_F(SshTest, DroppingASessionOnAnIoThreadDoesNotJoinThere) {
  auto a = adapter(true, false);
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> confirmed{0};
  // The session thread may still be inside the wait when the test ends: the hook (which the
  // session copies before it calls it) holds its own copy of the future.
  ssh::SetChannelConfirmedHookForTest([&entered, &confirmed, released] {
    if (confirmed++ > 0) return;
    entered.set_value();
    (void)released.wait_for(10s);
  });
  struct Unhook {
    ~Unhook() { ssh::SetChannelConfirmedHookForTest(nullptr); }
  } unhook;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto dial = std::async(std::launch::async, [&] { return RunSync(ex(), a->DialContext(ctx, dest(echoAddr()))); });
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  cancel();
  ASSERT_EQ(dial.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(dial.get());
  auto drop = [&a]() -> Task<void> {
    a.reset();  // the adapter, and with it the session, goes here, on the io thread
    co_return;
  };
  auto dropped = std::async(std::launch::async, [&] { RunSync(ex(), drop()); });
  const bool returned = dropped.wait_for(5s) == std::future_status::ready;
  const bool stillStuck = released.wait_for(0s) == std::future_status::timeout;
  release.set_value();
  dropped.wait();
  EXPECT_TRUE(returned) << "the io thread waited for the session thread";
  EXPECT_TRUE(stillStuck);
}

// A session is served on the io threads: connections to the server, each with a channel
// open, add no thread to the process.
TEST_F(SshTest, SessionsAddNoThreadOfTheirOwn) {
  auto threads = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  auto first = adapter(true, false);
  roundTrip(*first, 1000);  // the runtime and its pools are up
  const size_t before = threads();
  std::vector<std::shared_ptr<Ssh>> adapters;
  std::vector<constant::ConnPtr> conns;
  for (int i = 0; i < 6; ++i) {
    adapters.push_back(adapter(i % 2 == 0, i % 2 == 1));
    auto c = RunSync(ex(), adapters.back()->DialContext(Context::Background(), dest(echoAddr())));
    ASSERT_TRUE(c) << c.error().message();
    conns.push_back(std::move(*c));
  }
  EXPECT_EQ(threads(), before) << "the sessions started threads";
  for (auto& a : adapters) EXPECT_EQ(a->ConnectionsOpened(), 1);
  for (auto& c : conns) (void)c->Close();
}

TEST_F(SshTest, KilledConnectionIsOpenedAgain) {
  auto a = adapter(false, true);
  roundTrip(*a, 1000);
  sshd.stop();  // ends the server and the SSH connection with it
  ASSERT_TRUE(sshd.start());
  // The loss is noticed by the session's own thread; the next dial opens a new connection.
  bool ok = false;
  for (int i = 0; i < 50 && !ok; ++i) {
    auto c = RunSync(ex(), a->DialContext(Context::Background(), dest(echoAddr())));
    ok = static_cast<bool>(c);
    if (!ok) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(ok);
  EXPECT_EQ(a->ConnectionsOpened(), 2);
}

TEST_F(SshTest, HostKeyChecking) {
  auto good = adapter(true, false, {sshd.hostKeyLine});
  roundTrip(*good, 1000);
  // Another key: every dial is refused with the server's key in the message.
  TempDir other;
  ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f " + other.path + "/k").c_str()), 0);
  auto wrong = adapter(true, false, {slurp(other.path + "/k.pub")});
  auto c = RunSync(ex(), wrong->DialContext(Context::Background(), dest(echoAddr())));
  ASSERT_FALSE(c);
  std::istringstream hk(sshd.hostKeyLine);
  std::string type, b64;
  hk >> type >> b64;
  EXPECT_EQ(c.error().message(), "host key mismatch, server send :" + type + " " + b64);
}

TEST(SshBuildTest, Table) {
  RegisterSsh();
  struct Case {
    std::string yaml;
    std::string error;
  };
  for (const auto& c : {Case{"{type: ssh, name: s, server: '::1', port: 22, username: u, password: p}", ""},
                        Case{"{type: ssh, name: s, server: h, port: 22, host-key: ['ssh-ed25519 notbase64!']}",
                             "parse host key :ssh-ed25519 notbase64!"},
                        Case{"{type: ssh, name: s, server: h, port: 22, private-key: '-----BEGIN OPENSSH PRIVATE KEY-----\nxx'}",
                             "ssh: cannot parse the private key (or wrong passphrase)"}}) {
    auto p = ParseProxy(YAML::Load(c.yaml));
    if (c.error.empty()) {
      ASSERT_TRUE(p) << p.error().message();
      EXPECT_EQ((*p)->Addr(), "[::1]:22");
      EXPECT_FALSE((*p)->SupportUDP());
    } else {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().message(), c.error);
    }
  }
  // A key path outside the data folder and the safe roots is refused.
  auto p = ParseProxy(YAML::Load("{type: ssh, name: s, server: h, port: 22, private-key: /etc/ssh/ssh_host_ed25519_key}"));
  if (!constant::Path().AllowUnsafePath()) {
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().Is(constant::ErrNotSafePath())) << p.error().message();
  }
}

// A key file reached through a link: read when the link stays in the data folder, refused (and
// none of the key in the error) when it leads out.
TEST(SshBuildTest, KeyLinksMustStayInTheDataFolder) {
  if (!lunvo::testing::HaveProgram("ssh-keygen")) GTEST_SKIP() << "needs ssh-keygen";
  if (constant::Path().AllowUnsafePath()) GTEST_SKIP() << "SKIP_SAFE_PATH_CHECK is set";
  RegisterSsh();
  TempDir home, outside;
  ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f " + outside.path + "/k").c_str()), 0);
  ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f " + home.path + "/k").c_str()), 0);
  std::filesystem::create_symlink(outside.path + "/k", home.path + "/out.key");
  std::filesystem::create_symlink("k", home.path + "/in.key");
  const std::string saved = constant::Path().HomeDir();
  constant::Path().SetHomeDir(home.path);
  auto in = ParseProxy(YAML::Load("{type: ssh, name: s, server: h, port: 22, private-key: in.key}"));
  EXPECT_TRUE(in) << in.error().message();
  auto out = ParseProxy(YAML::Load("{type: ssh, name: s, server: h, port: 22, private-key: out.key}"));
  constant::Path().SetHomeDir(saved);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Is(constant::ErrNotSafePath())) << out.error().message();
  const std::string key = slurp(outside.path + "/k");
  EXPECT_EQ(out.error().message().find(key.substr(40, 20)), std::string::npos) << out.error().message();
  EXPECT_NE(out.error().message().find(home.path + "/out.key"), std::string::npos);
}

}  // namespace
}  // namespace lunvo::adapter::outbound
