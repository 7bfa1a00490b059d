/*
 * Checks the VLESS client framing byte by byte, first on encoded values alone and then over a
 * loopback TCP pair. The encoding tests compare Addons and EncodeRequest with expected bytes
 * written out by hand. In the stream tests the code under test owns one end, a, while the test
 * plays the server on b, reading what was sent and writing raw responses or datagrams. They cover
 * the one-time headers, timeouts and a cut inside the response, the refusal of Vision without TLS,
 * and datagram boundaries.
 */
#include "transport/vless/vless.h"

#include <gtest/gtest.h>

#include "common/base/testing/testing.h"
#include "common/net/forwarding_conn.h"
#include "common/net/testing/timing_out_reads.h"
#include "common/net/read_full.h"

namespace lunvo::transport::vless {
namespace {

using common::net::testing::ReadThroughTimeouts;
using common::net::testing::TimingOutReads;

using namespace common::base::testing;

// Takes ints so that numbers and character literals can be mixed in one list.
std::vector<std::byte> B(std::initializer_list<int> v) {
  std::vector<std::byte> out;
  for (int x : v) out.push_back(std::byte(x));
  return out;
}

std::vector<std::byte> V(std::string_view s) {
  auto b = bytes(s);
  return {b.begin(), b.end()};
}

// The uuid is A0 up to AF, the same sequence uuidBytes spells out; change both together.
Client client(std::optional<Addons> addons = std::nullopt) {
  Client c;
  for (int i = 0; i < 16; ++i) c.uuid[i] = uint8_t(0xA0 + i);
  c.addons = std::move(addons);
  return c;
}

std::vector<std::byte> uuidBytes() {
  std::vector<std::byte> v;
  for (int i = 0; i < 16; ++i) v.push_back(std::byte(0xA0 + i));
  return v;
}

std::vector<std::byte> cat(std::initializer_list<std::vector<std::byte>> parts) {
  std::vector<std::byte> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The 18 bytes are a tag, a length and the 16 characters of the flow name, hence 0x10 as the
// second byte. The 200-byte seed needs a two-byte length: 200 is 0x48 with the continuation bit
// set, then 1.
TEST(VlessAddons, VisionFlowIs18Bytes) {
  Addons a{std::string(kFlowVision), ""};
  const std::string e = a.Encode();
  ASSERT_EQ(e.size(), 18u);
  EXPECT_EQ(uint8_t(e[0]), 0x0A);
  EXPECT_EQ(uint8_t(e[1]), 0x10);
  EXPECT_EQ(e.substr(2), kFlowVision);
  EXPECT_EQ((Addons{"", std::string(200, 's')}.Encode().substr(0, 3)), std::string("\x12\xC8\x01"));
  EXPECT_EQ(Addons{}.Encode(), "");
}

// after_uuid stops before the payload; the test itself adds the version and uuid in front and PAY
// behind.
struct RequestCase {
  const char* name;
  Addr dst;
  bool udp, mux;
  std::optional<Addons> addons;
  std::vector<std::byte> after_uuid;  // addons length, addons, command, port, type, address
};

class VlessRequest : public testing::TestWithParam<RequestCase> {};

TEST_P(VlessRequest, HeaderBytesPerCommand) {
  const auto& c = GetParam();
  auto d = DstAddrOf(c.dst, c.udp);
  ASSERT_TRUE(d);
  // DstAddrOf leaves Mux false, so the case sets it afterwards.
  d->Mux = c.mux;
  auto req = EncodeRequest(client(c.addons), *d, bytes("PAY"));
  ASSERT_TRUE(req);
  EXPECT_EQ(*req, cat({B({0}), uuidBytes(), c.after_uuid, B({'P', 'A', 'Y'})}));
}

// The mapped IPv6 address must come out as type 1 with four bytes. The mux case has a host and
// port on purpose, to show that neither is encoded. In the last case the addons length 3 covers
// tag, length and the one character f.
INSTANTIATE_TEST_SUITE_P(
    Commands, VlessRequest,
    testing::Values(
        RequestCase{"TcpDomain", Addr::Socks("example.com", 443), false, false, std::nullopt,
                    cat({B({0, 1, 0x01, 0xBB, 2, 11}), V("example.com")})},
        RequestCase{"UdpIPv4", Addr::Socks("::ffff:9.9.9.9", 53), true, false, std::nullopt, B({0, 2, 0, 53, 1, 9, 9, 9, 9})},
        RequestCase{"TcpIPv6", Addr::Socks("::1", 80), false, false, std::nullopt,
                    B({0, 1, 0, 80, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
        RequestCase{"Mux", Addr::Socks("example.com", 443), false, true, std::nullopt, B({0, 3})},
        RequestCase{"WithAddons", Addr::Socks("1.2.3.4", 1), false, false, Addons{"f", ""},
                    B({3, 0x0A, 1, 'f', 1, 0, 1, 1, 1, 2, 3, 4})}),
    [](const auto& i) { return std::string(i.param.name); });

// 255 and 256 sit on both sides of what the one-byte name length can hold.
TEST(VlessRequest, LongHostFailsBeforeAnyByte) {
  EXPECT_TRUE(DstAddrOf(Addr::Socks(std::string(255, 'a'), 1), false));
  auto d = DstAddrOf(Addr::Socks(std::string(256, 'a'), 1), false);
  ASSERT_FALSE(d);
}

// Each test gets a fresh connected pair. Most hand a to the code under test and keep b as the
// peer.
class VlessStream : public testing::Test {
protected:
  Runtime rt{2};
  std::unique_ptr<TcpConn> a, b;
  void SetUp() override { std::tie(a, b) = tcpPair(rt.io()); }
  template <typename T>
  T run(Task<T> t) {
    return RunSync(rt.executor(), std::move(t));
  }
  // Waits until n bytes have arrived, so n must not exceed what the other end sends.
  std::vector<std::byte> readN(NetConn& c, size_t n) {
    std::vector<std::byte> v(n);
    EXPECT_TRUE(run(common::net::ReadFull(c, v)));
    return v;
  }
};

TEST_F(VlessStream, FirstWriteCarriesHeaderAndFirstReadSkipsResponse) {
  // The literal address needs no lookup and gives a header of fixed size: 1 + 16 + 1 + 1 + 2 + 1 +
  // 4 = 26 bytes.
  auto d = DstAddrOf(Addr::Socks("1.2.3.4", 80), false);
  ASSERT_TRUE(d);
  auto conn = NewConn(std::move(a), client(), *d);
  ASSERT_TRUE(conn);
  auto* vc = dynamic_cast<Conn*>(conn->get());
  ASSERT_NE(vc, nullptr);
  EXPECT_TRUE(vc->NeedHandshake());
  EXPECT_FALSE(vc->WriterReplaceable());
  auto n = run((*conn)->Write({}));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u) << "an empty first write still sends the header";
  EXPECT_FALSE(vc->NeedHandshake());
  EXPECT_TRUE(vc->WriterReplaceable());
  EXPECT_EQ(readN(*b, 1 + 16 + 1 + 1 + 2 + 1 + 4), cat({B({0}), uuidBytes(), B({0, 1, 0, 80, 1, 1, 2, 3, 4})}));
  ASSERT_TRUE(run((*conn)->Write(bytes("later"))));
  EXPECT_EQ(text(readN(*b, 5)), "later") << "only the first write has the header";

  // Response and data arrive in one write, so the reader must stop exactly after the three addon
  // bytes. Reading too far would lose the start of the data.
  ASSERT_TRUE(run(b->Write(cat({B({0, 3, 'x', 'y', 'z'}), V("data")}))));
  std::array<std::byte, 16> buf{};
  auto r = run((*conn)->Read(buf));
  ASSERT_TRUE(r);
  EXPECT_EQ(text(std::span(buf).first(*r)), "data") << "the addon bytes are not delivered";
  EXPECT_TRUE(vc->ReaderReplaceable());
}

TEST_F(VlessStream, WrongResponseVersion) {
  auto d = DstAddrOf(Addr::Socks("1.2.3.4", 80), false);
  auto conn = NewConn(std::move(a), client(), *d);
  // Version 1 with no addons: the two header bytes are complete, so the failure comes from the
  // version and not from a lack of data.
  ASSERT_TRUE(run(b->Write(B({1, 0, 'x'}))));
  std::array<std::byte, 4> buf{};
  auto r = run((*conn)->Read(buf));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unexpected response version");
}

// A read that times out inside the response takes its place in it along: the next read goes
// on from there, and neither the response nor the data after it is lost or delivered wrongly.
TEST_F(VlessStream, TimedOutReadInsideTheResponseKeepsItsPlace) {
  struct Case {
    const char* name;
    std::vector<size_t> fail;  // the reads of the connection below that time out
  } cases[] = {
      {"inside the version and length", {1}},
      {"inside the addons", {3}},
      {"everywhere", {1, 2, 4, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new pair per case, because a connection consumes its response only once and would carry
    // that state into the next case.
    auto [x, y] = tcpPair(rt.io());
    auto d = DstAddrOf(Addr::Socks("1.2.3.4", 80), false);
    auto conn = NewConn(std::make_unique<TimingOutReads>(std::move(x), c.fail), client(), *d);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(run(y->Write(cat({B({0, 3, 'x', 'y', 'z'}), V("data")}))));
    auto r = run(ReadThroughTimeouts(**conn, 4, c.fail.size()));
    EXPECT_FALSE(r.other) << r.other->message();
    // Proves that the planned timeouts really struck; without this a case could pass while never
    // interrupting the response.
    EXPECT_EQ(r.timeouts, c.fail.size());
    EXPECT_EQ(r.got, "data");
  }
}

TEST_F(VlessStream, ResponseCutInsideTheAddonsIsNoCleanEnd) {
  auto d = DstAddrOf(Addr::Socks("1.2.3.4", 80), false);
  auto conn = NewConn(std::move(a), client(), *d);
  // Announces three addon bytes but delivers one before the close. The read must report an
  // unexpected end, since a plain end of stream would look like a finished, empty reply.
  ASSERT_TRUE(run(b->Write(B({0, 3, 'x'}))));
  (void)b->Close();
  std::array<std::byte, 4> buf{};
  auto r = run((*conn)->Read(buf));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errors::UnexpectedEOF())) << r.error().message();
}

// Vision needs an outer TLS layer: over a bare stream it is refused, and the stream is closed.
TEST_F(VlessStream, VisionFlowWithoutTLSIsRefusedAndCloses) {
  auto d = DstAddrOf(Addr::Socks("1.2.3.4", 80), false);
  auto conn = NewConn(std::move(a), client(Addons{std::string(kFlowVision), ""}), *d);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "failed to use vision, maybe \"tls\" is not enable and \"encryption\" is empty");
  // The client end was moved into the failed call, so only the peer can show that it was closed:
  // its read fails instead of waiting.
  std::array<std::byte, 1> one{};
  auto r = run(b->Read(one));
  EXPECT_FALSE(r) << "the peer sees the stream end";
}

TEST_F(VlessStream, DatagramsAndShortBuffer) {
  const Addr remote = Addr::Udp(*AddrPort::Parse("10.1.1.1:53"));
  PacketConn pc(std::move(a), remote);
  ASSERT_TRUE(run(pc.WriteTo({}, remote)));
  EXPECT_EQ(readN(*b, 2), B({0, 0})) << "an empty datagram is its length alone";
  // The empty address shows that the destination argument plays no part in what is sent.
  ASSERT_TRUE(run(pc.WriteTo(bytes("abc"), Addr{})));
  EXPECT_EQ(readN(*b, 5), B({0, 3, 'a', 'b', 'c'}));

  // Peer sends: empty, 10 bytes (too long for a 4-byte buffer), 3 bytes.
  ASSERT_TRUE(run(b->Write(B({0, 0, 0, 10, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 3, 'x', 'y', 'z'}))));
  std::array<std::byte, 4> small{};
  auto r = run(pc.ReadFrom(small));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, 0u);
  EXPECT_EQ(r->second, remote);
  // The ten bytes must be consumed along with the error. Left in the stream, their first two, 0
  // and 1, would pass for a length of 1, and the next read would deliver the byte 2 in place of
  // xyz.
  r = run(pc.ReadFrom(small));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrShortBuffer()));
  r = run(pc.ReadFrom(small));
  ASSERT_TRUE(r) << "the next read starts at the next length field: " << r.error().message();
  EXPECT_EQ(text(std::span(small).first(r->first)), "xyz");

  // Uses the same connection after the dropped datagram, so this also depends on the stream still
  // standing at a length field.
  ASSERT_TRUE(run(b->Write(B({0, 2, 'o', 'k'}))));
  auto w = run(pc.WaitReadFrom());
  ASSERT_TRUE(w);
  EXPECT_EQ(text(w->data.Bytes()), "ok");
  EXPECT_EQ(w->from, remote);
}

}  // namespace
}  // namespace lunvo::transport::vless
