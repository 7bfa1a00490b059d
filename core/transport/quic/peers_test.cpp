// Our QUIC client against other implementations on loopback: ngtcp2's example HTTP/3 server
// (gtlsserver) and a quic-go echo peer built here with Debian's Go.

#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "common/base/testing/testing.h"
#include "testing/peers.h"
#include "transport/quic/go_peer_testing.h"
#include "transport/quic/quic_testing.h"

namespace lunvo::transport::quic {
namespace {

using namespace std::chrono_literals;
using namespace quictest;

// Runs this QUIC client, and once its server, against separate peer processes and checks what
// comes back. The two bulk tests move 64 MiB of random bytes and compare SHA-256 digests, so a
// mismatch prints two short strings and not the payload. Client dials go through DialPeer, which
// rides out a peer that is still starting; the resumed dial of the early-data test calls Dial or
// DialEarly itself. The quic-go early-data and datagram tests also read the lines the peer prints,
// because only these show what arrived at the far end. A missing peer program skips a test, while
// a failed build fails it.
constexpr size_t kBig = 64 << 20;

std::string Sha256Of(std::string_view data) {
  std::vector<std::byte> v(reinterpret_cast<const std::byte*>(data.data()),
                           reinterpret_cast<const std::byte*>(data.data()) + data.size());
  return Sha256(v);
}

// Dials until the peer answers (it may still be starting). g++ 12 pairs Asio's frame allocator
// with the wrong delete in this ramp and warns; the frame's new and delete are Asio's own pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<Result<ConnectionPtr>> DialPeer(AddrPort addr, component::tls::Config tlsCfg, Config cfg) {
  co_await QuietCancellation();
  cfg.HandshakeIdleTimeout = 1000ms;
  Error last = Error::New("no attempt");
  for (int i = 0; i < 15; ++i) {
    // A failed Dial has closed the packet connection it was given, so each attempt needs a new
    // socket.
    auto c = co_await Dial(NewLoopbackSocket(), addr, tlsCfg, cfg);
    if (c) co_return std::move(*c);
    last = c.error();
    co_await Sleep(200ms);
  }
  co_return Fail(last);
}
#pragma GCC diagnostic pop

// Writes a QUIC variable-length integer, whose top two bits give the length: 00 for one byte, 01
// for two, 10 for four. 300 becomes 0x41 0x2c, that is 0x40 | (300 >> 8) and then 300 & 0xff. The
// eight-byte form is not produced, so v must be below 2^30.
void AppendVarint(std::string& out, uint64_t v) {
  if (v < 64) {
    out += static_cast<char>(v);
  } else if (v < 16384) {
    out += static_cast<char>(0x40 | (v >> 8));
    out += static_cast<char>(v & 0xff);
  } else {
    for (int i = 3; i >= 0; --i) out += static_cast<char>(((i == 3) ? 0x80 : 0) | ((v >> (8 * i)) & 0xff));
  }
}

// Takes one variable-length integer off the front of in. On an empty or cut-off input it returns
// false and leaves in as it was. With 0x41 0x2c the top bits are 01, so len is 1 << 1 = 2, v
// starts as 0x41 & 0x3f = 1 and ends as (1 << 8) | 0x2c = 300.
bool ReadVarint(std::string_view& in, uint64_t& v) {
  if (in.empty()) return false;
  auto b = static_cast<uint8_t>(in[0]);
  size_t len = size_t{1} << (b >> 6);
  if (in.size() < len) return false;
  v = b & 0x3f;
  for (size_t i = 1; i < len; ++i) v = (v << 8) | static_cast<uint8_t>(in[i]);
  in.remove_prefix(len);
  return true;
}

// An HTTP/3 GET written by hand: the control stream with empty SETTINGS, and a request whose
// field section uses QPACK's static table and literals only. Gives the DATA frames' payload.
Task<Result<std::string>> Http3Get(Connection& c, std::string authority, std::string path) {
  co_await QuietCancellation();
  // The control stream's handle must live until the response is read: its destructor closes the
  // stream, and HTTP/3 treats a closed control stream as a connection error.
  auto control = co_await c.OpenUniStream();
  if (!control) co_return Fail(control.error());
  std::string settings = {'\x00', '\x04', '\x00'};  // control stream type, SETTINGS, length 0
  auto w = co_await (*control)->Write(std::as_bytes(std::span(settings)));
  if (!w) co_return Fail(w.error());
  // 0xd1 and 0xd7 are indexed static-table fields: the top bits 11 mark the form, and the low six
  // bits give entries 17 and 23.
  std::string fields = {'\x00', '\x00', '\xd1', '\xd7'};  // prefix, :method GET, :scheme https
  fields += '\x50';  // :authority, literal value
  // The length shares its byte with the Huffman bit, which stays 0 here, so one byte serves
  // strings of up to 126 bytes; "localhost" gives 9. The same holds for path below.
  fields += static_cast<char>(authority.size());
  fields += authority;
  fields += '\x51';  // :path, literal value
  fields += static_cast<char>(path.size());
  fields += path;
  // Type 0x01 is a HEADERS frame. Its length is that of the finished field section, so fields has
  // to be complete before this point.
  std::string request = {'\x01'};
  AppendVarint(request, fields.size());
  request += fields;
  auto s = co_await c.OpenStream();
  if (!s) co_return Fail(s.error());
  w = co_await (*s)->Write(std::as_bytes(std::span(request)));
  if (!w) co_return Fail(w.error());
  (void)(*s)->CloseWrite();
  // Reads to the end of the stream, so the whole response is in memory before any frame is parsed.
  auto all = co_await ReadAll(**s);
  if (!all) co_return Fail(all.error());
  std::string body;
  std::string_view in(*all);
  bool sawStatus200 = false;
  // Walks the frames in order. Other types than HEADERS and DATA are skipped by their length, as
  // HTTP/3 asks of unknown frames.
  while (!in.empty()) {
    uint64_t type = 0, len = 0;
    if (!ReadVarint(in, type) || !ReadVarint(in, len) || in.size() < len) co_return Fail("truncated HTTP/3 frame");
    auto payload = in.substr(0, len);
    in.remove_prefix(len);
    // Bytes 0 and 1 are the section prefix, so byte 2 is the first field line; 0xd9 is static
    // entry 25, :status 200. The status is recognised only in this indexed form and in this place.
    if (type == 0x01 && payload.size() >= 3 && static_cast<uint8_t>(payload[2]) == 0xd9) sawStatus200 = true;
    if (type == 0x00) body.append(payload);
  }
  if (!sawStatus200) co_return Fail("no :status 200 in the response");
  co_return body;
}

TEST(QuicPeersTest, Ngtcp2ServerServesSixtyFourMebibytesOverHttp3) {
  if (!std::filesystem::exists("/usr/sbin/gtlsserver")) GTEST_SKIP() << "gtlsserver (package ngtcp2-server) is missing";
  Pki pki;
  component::tls::tlstest::TempDir dir;
  auto key = dir.Write("key.pem", pki.pki.leaf.key_pem);
  // The intermediate follows the leaf in one file, so that the server can send the chain the
  // client needs to reach its root.
  auto cert = dir.Write("cert.pem", pki.pki.leaf.cert_pem + pki.pki.intermediate.cert_pem);
  std::filesystem::create_directories(dir.path() + "/htdocs");
  auto data = RandomBytes(kBig);
  {
    std::ofstream f(dir.path() + "/htdocs/data", std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  uint16_t port = lunvo::testing::FreePort(true);
  // The process is declared after dir and so ends before the directory is removed. gtlsserver
  // takes the key before the certificate; the echo peer in the next test takes them the other way
  // round.
  lunvo::testing::Process server({"/usr/sbin/gtlsserver", "-q", "-d", dir.path() + "/htdocs", "127.0.0.1",
                                  std::to_string(port), key, cert});
  auto tlsCfg = pki.ClientTls({"h3"});
  Config cfg;
  auto addr = *AddrPort::Parse("127.0.0.1:" + std::to_string(port));
  auto r = RunBounded(90s, [&]() -> Task<Result<std::string>> {
    auto conn = co_await DialPeer(addr, tlsCfg, cfg);
    if (!conn) co_return Fail(conn.error());
    std::string authority = "localhost";
    std::string path = "/data";
    auto body = co_await Http3Get(**conn, authority, path);
    if (!body) co_return Fail(body.error());
    co_return Sha256Of(*body);
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, Sha256(data));
}

TEST(QuicPeersTest, QuicGoEchoesSixtyFourMebibytesAndDatagrams) {
  component::tls::tlstest::TempDir dir;
  std::string why;
  auto bin = BuildGoProgram("quic_echo", dir.path(), why);
  // A program that does not compile is a failure; any other reason for having no binary only skips
  // the test.
  if (bin.empty() && why.starts_with("go build failed")) FAIL() << why;
  if (bin.empty()) GTEST_SKIP() << why;
  Pki pki;
  auto key = dir.Write("key.pem", pki.pki.leaf.key_pem);
  auto cert = dir.Write("cert.pem", pki.pki.leaf.cert_pem + pki.pki.intermediate.cert_pem);
  uint16_t port = lunvo::testing::FreePort(true);
  lunvo::testing::Process server({bin, "127.0.0.1:" + std::to_string(port), cert, key});
  auto tlsCfg = pki.ClientTls({"quic-echo"});
  Config cfg;
  cfg.EnableDatagrams = true;
  auto addr = *AddrPort::Parse("127.0.0.1:" + std::to_string(port));
  auto data = RandomBytes(kBig);
  auto r = RunBounded(90s, [&]() -> Task<Result<std::string>> {
    using namespace asio::experimental::awaitable_operators;
    auto conn = co_await DialPeer(addr, tlsCfg, cfg);
    if (!conn) co_return Fail(conn.error());
    auto dgram = RandomBytes(500);
    std::vector<std::byte> back;
    // Datagrams may be lost, so the same 500 bytes go out up to five times, with 500 ms to wait
    // for each echo. As the payload does not change, a late echo of an earlier attempt counts as
    // well.
    for (int attempt = 0; attempt < 5 && back != dgram; ++attempt) {
      if (auto s = (*conn)->SendDatagram(dgram); !s) co_return Fail(s.error());
      // The first of the two to finish cancels the other; index 0 means that the receive won and
      // not the pause.
      auto got = co_await (ReceiveOne(**conn) || Sleep(500ms));
      if (got.index() == 0 && std::get<0>(got)) back = std::move(*std::get<0>(got));
    }
    if (back != dgram) co_return Fail("no datagram came back");
    auto echoed = co_await EchoThrough(**conn, data);
    if (!echoed) co_return Fail(echoed.error());
    co_return Sha256(*echoed);
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, Sha256(data));
}

// A second connection to a quic-go server, resumed with the first one's ticket: early data is
// offered only when the dial asks for it and the ticket allows it. quic-go aborts a handshake
// that offers early data its ticket forbids ("unexpected early data"), so an offer out of place
// fails the dial here.
struct EarlyCase {
  std::string name;
  bool serverAllows;
  bool dialEarly;
};
class QuicGoEarlyDataTest : public ::testing::TestWithParam<EarlyCase> {};

TEST_P(QuicGoEarlyDataTest, OffersZeroRttOnlyWhereAskedAndAllowed) {
  const auto& c = GetParam();
  Pki pki;
  std::vector<std::string> flags;
  if (c.serverAllows) flags.push_back("-0rtt");
  QuicGoPeer peer("server", pki.pki, flags);
  if (peer.BuildFailed()) FAIL() << peer.Why();
  if (!peer.Ready()) GTEST_SKIP() << peer.Why();
  auto tlsCfg = pki.ClientTls({"quic-echo"});
  Config cfg;
  cfg.Sessions = std::make_shared<SessionCache>();
  auto addr = *AddrPort::Parse("127.0.0.1:" + std::to_string(peer.Port()));
  auto first = RunBounded(20s, [&]() -> Task<Result<bool>> {
    auto conn = co_await DialPeer(addr, tlsCfg, cfg);
    if (!conn) co_return Fail(conn.error());
    auto data = RandomBytes(100);
    auto ok = co_await EchoCheck(*conn, std::move(data));
    // The ticket arrives after the handshake, in its own time. Closing the connection before it is
    // in the cache would leave the second dial nothing to resume with.
    co_await ::lunvo::common::base::testing::EventuallyAsync([&] { return cfg.Sessions->Size() > 0; });
    co_return ok;
  });
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(cfg.Sessions->Size(), 1u) << "no ticket from the first connection";
  // Of the four cases only EarlyDialEarlyTicket, with both flags true, expects 0-RTT.
  const bool want = c.serverAllows && c.dialEarly;
  auto second = RunBounded(20s, [&]() -> Task<Result<bool>> {
    // This dial is made once and not through DialPeer, whose retries would hide a handshake that
    // the server aborted.
    cfg.HandshakeIdleTimeout = 3000ms;
    Result<ConnectionPtr> conn;
    if (c.dialEarly) {
      conn = co_await DialEarly(NewLoopbackSocket(), addr, tlsCfg, cfg);
    } else {
      conn = co_await Dial(NewLoopbackSocket(), addr, tlsCfg, cfg);
    }
    if (!conn) co_return Fail(conn.error());
    auto data = RandomBytes(100);
    auto ok = co_await EchoCheck(*conn, std::move(data));
    if (!ok) co_return Fail(ok.error());
    // DialEarly may return before the handshake is done, and until then Used0RTT can still change
    // to false when the server refuses the early data.
    auto hs = co_await (*conn)->HandshakeComplete();
    if (!hs) co_return Fail(hs.error());
    co_return (*conn)->State().Used0RTT;
  });
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, want);
  // Both handshakes' lines are awaited: the second's can come after our echo returned.
  ASSERT_TRUE(peer.WaitFor("handshake used0rtt=false", want ? 1 : 2)) << ::testing::PrintToString(peer.Lines());
  if (want) ASSERT_TRUE(peer.WaitFor("handshake used0rtt=true", 1)) << ::testing::PrintToString(peer.Lines());
  // The first connection never uses 0-RTT, so the peer prints one false and one true line when
  // want holds, else two false ones. Both lines are in by now, which makes a count of 0
  // conclusive.
  EXPECT_EQ(peer.Count("handshake used0rtt=true"), want ? 1u : 0u) << ::testing::PrintToString(peer.Lines());
}

INSTANTIATE_TEST_SUITE_P(QuicGo, QuicGoEarlyDataTest,
                         ::testing::Values(EarlyCase{"EarlyDialEarlyTicket", true, true},
                                         EarlyCase{"EarlyDialTicketWithoutEarlyData", false, true},
                                         EarlyCase{"PlainDialEarlyTicket", true, false},
                                         EarlyCase{"PlainDialTicketWithoutEarlyData", false, false}),
                         [](const auto& info) { return info.param.name; });

// The largest DATAGRAM frame each end announces is what its configuration says, as quic-go
// reads it from the transport parameters: our client to a quic-go server, and a quic-go client
// to our server.
TEST(QuicPeersTest, AnnouncedMaxDatagramFrameSizeIsTheConfiguredOne) {
  Pki pki;
  QuicGoPeer peer("server", pki.pki, {});
  if (peer.BuildFailed()) FAIL() << peer.Why();
  if (!peer.Ready()) GTEST_SKIP() << peer.Why();
  auto addr = *AddrPort::Parse("127.0.0.1:" + std::to_string(peer.Port()));
  auto tlsCfg = pki.ClientTls({"quic-echo"});
  // 0 selects kDefaultMaxDatagramFrameSize, so the peer should report 65535 for the first
  // connection and 1279 for the second.
  for (uint64_t size : {uint64_t(0), uint64_t(1279)}) {
    Config cfg;
    cfg.EnableDatagrams = true;
    cfg.MaxDatagramFrameSize = size;
    auto r = RunBounded(20s, [&]() -> Task<Result<bool>> {
      auto conn = co_await DialPeer(addr, tlsCfg, cfg);
      if (!conn) co_return Fail(conn.error());
      auto data = RandomBytes(10);
      co_return co_await EchoCheck(*conn, std::move(data));
    });
    ASSERT_TRUE(r) << r.error().message();
  }
  ASSERT_TRUE(peer.WaitFor("params max_datagram_frame_size=1279")) << ::testing::PrintToString(peer.Lines());
  // A set, because a retried dial may make the peer print the same line twice.
  std::set<std::string> announced;
  for (auto& l : peer.Lines()) {
    if (l.starts_with("params ")) announced.insert(l);
  }
  EXPECT_EQ(announced, (std::set<std::string>{"params max_datagram_frame_size=65535", "params max_datagram_frame_size=1279"}));

  // Now the roles change: the quic-go client reports what our server announced, with a third size
  // that cannot be mistaken for the lines above.
  Config scfg;
  scfg.EnableDatagrams = true;
  scfg.MaxDatagramFrameSize = 1400;
  auto server = StartEchoServer(pki.ServerTls({"quic-echo"}), scfg);
  ASSERT_TRUE(peer.RunOnce("client", {"-connect", server->addr.String(), "-alpn", "quic-echo"}, 20s));
  EXPECT_GE(peer.Count("params max_datagram_frame_size=1400"), 1u) << ::testing::PrintToString(peer.Lines());
}

}  // namespace
}  // namespace lunvo::transport::quic
