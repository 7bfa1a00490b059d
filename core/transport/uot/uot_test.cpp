#include "transport/uot/uot.h"

#include <gtest/gtest.h>

#include "common/base/testing/testing.h"
#include "common/net/read_full.h"

namespace lunvo::transport::uot {
namespace {

using common::base::testing::tcpPair;

// Turns hex digits into bytes; spaces may stand only between whole pairs, to set fields apart.
std::vector<uint8_t> hex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    if (h[i] == ' ') {
      // Together with the loop's step of 2 this moves on by one character, past the space. For a
      // leading space i wraps below 0 and the step brings it to 1, which is well defined for
      // size_t.
      --i;
      continue;
    }
    out.push_back(uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// A view, not a copy: v has to outlive the span and any operation that reads from it.
std::span<const std::byte> bytesOf(const std::vector<uint8_t>& v) { return std::as_bytes(std::span(v)); }

// Takes the host as text; the cases below rely on IP literals becoming IP addresses and other text
// staying a domain name.
Addr udp(std::string_view host, uint16_t port) { return Addr::Socks(host, port, "udp"); }

TEST(UotNames, ReservedDestinationPerVersion) {
  EXPECT_EQ(RequestDestination(1), "sp.udp-over-tcp.arpa");
  EXPECT_EQ(RequestDestination(2), "sp.v2.udp-over-tcp.arpa");
  EXPECT_EQ(RequestDestination(0), "sp.v2.udp-over-tcp.arpa");
  // An unknown version falls back to the legacy name, while 0 above stands for the current one.
  EXPECT_EQ(RequestDestination(7), "sp.udp-over-tcp.arpa");
}

struct AddrCase {
  std::string name;
  Addr addr;
  std::string packetForm;   // hex, family 0/1/2
  std::string requestForm;  // hex of a non-connect request: flag, SOCKS family 1/4/3
};

class UotAddrTest : public ::testing::TestWithParam<AddrCase> {};

TEST_P(UotAddrTest, EncodesAndDecodesExactly) {
  const auto& c = GetParam();
  auto a = AppendAddr({}, c.addr);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(*a, hex(c.packetForm));
  auto back = ParseAddr(bytesOf(*a));
  ASSERT_TRUE(back) << back.error().message();
  // The parser must report exactly the bytes the encoder wrote, since a caller finds what follows
  // the address by this count.
  EXPECT_EQ(back->second, a->size());
  // The mapped address does not come back as it went in: the encoder drops the IPv6 wrapping, so
  // it reads back as plain IPv4.
  EXPECT_EQ(back->first.String(), c.addr.IsIp() && c.addr.Ip().Is4In6() ? "1.2.3.4:53" : c.addr.String());
  auto r = EncodeRequest({.IsConnect = false, .Destination = c.addr});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, hex(c.requestForm));
}

// The same address has different codes in the two forms: IPv6 is 01 in a packet and 04 in a
// request. Names carry a length byte, 0b for the 11 characters of example.com and 17 for the 23 of
// the reserved name. Port 0 is encoded like any other port.
INSTANTIATE_TEST_SUITE_P(
    Uot, UotAddrTest,
    ::testing::Values(
        AddrCase{"IPv4", udp("1.2.3.4", 53), "00 01020304 0035", "00 01 01020304 0035"},
        AddrCase{"IPv6", udp("2001:db8::1", 443), "01 20010db8000000000000000000000001 01bb",
                 "00 04 20010db8000000000000000000000001 01bb"},
        AddrCase{"MappedIPv4IsIPv4", udp("::ffff:1.2.3.4", 53), "00 01020304 0035", "00 01 01020304 0035"},
        AddrCase{"Domain", udp("example.com", 80), "02 0b 6578616d706c652e636f6d 0050",
                 "00 03 0b 6578616d706c652e636f6d 0050"},
        AddrCase{"PortZero", udp("sp.v2.udp-over-tcp.arpa", 0),
                 "02 17 73702e76322e7564702d6f7665722d7463702e61727061 0000",
                 "00 03 17 73702e76322e7564702d6f7665722d7463702e61727061 0000"}),
    [](const auto& info) { return info.param.name; });

TEST(UotRequest, ConnectFlagIsOne) {
  auto r = EncodeRequest({.IsConnect = true, .Destination = udp("10.0.0.1", 1)});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, hex("01 01 0a000001 0001"));
}

TEST(UotRequest, AddressWithoutHostFails) {
  // An empty Addr has neither an IP nor a name, so there is no family to write. The next line uses
  // a name of 256 bytes, one more than its length byte can hold.
  EXPECT_FALSE(EncodeRequest({.IsConnect = false, .Destination = Addr{}}));
  EXPECT_FALSE(AppendAddr({}, udp(std::string(256, 'a'), 1)));
}

struct ParseErrorCase {
  std::string name;
  std::string input;
};
class UotParseErrorTest : public ::testing::TestWithParam<ParseErrorCase> {};

TEST_P(UotParseErrorTest, Refuses) {
  // Kept in a local because ParseAddr gets only a view of these bytes.
  auto in = hex(GetParam().input);
  EXPECT_FALSE(ParseAddr(bytesOf(in)));
}

// The SOCKS-style input starts with 01, which a packet reads as IPv6 and so needs 19 bytes where 7
// are given. PortMissing has 6 of the 7 bytes of an IPv4 address, and NameCut announces 5
// characters but leaves room for only 3 before the port.
INSTANTIATE_TEST_SUITE_P(Uot, UotParseErrorTest,
                         ::testing::Values(ParseErrorCase{"Empty", ""}, ParseErrorCase{"UnknownFamily", "03 01020304 0035"},
                                           ParseErrorCase{"SocksFamilyIsNotPacketFamily", "01 01020304 0035"},
                                           ParseErrorCase{"ShortIPv4", "00 010203"},
                                           ParseErrorCase{"PortMissing", "00 01020304 00"},
                                           ParseErrorCase{"EmptyName", "02 00 0050"},
                                           ParseErrorCase{"NameCut", "02 05 616263 0050"}),
                         [](const auto& info) { return info.param.name; });

struct PacketCase {
  std::string name;
  bool withAddr;
  size_t payload;
  std::string head;  // hex of what precedes the payload
};
class UotPacketTest : public ::testing::TestWithParam<PacketCase> {};

TEST_P(UotPacketTest, FramesExactly) {
  const auto& c = GetParam();
  std::vector<std::byte> payload(c.payload, std::byte{0x5a});
  // Port 4660 is 0x1234, so swapped port bytes would show in the expected head.
  const Addr to = udp("9.8.7.6", 4660);
  auto f = EncodePacket(c.withAddr ? &to : nullptr, payload);
  ASSERT_TRUE(f);
  auto want = hex(c.head);
  want.insert(want.end(), c.payload, 0x5a);
  EXPECT_EQ(*f, want);
}

// Covers both ends of the length field: 0 bytes is still a full frame with address and length, and
// 65535 fills the field as ffff.
INSTANTIATE_TEST_SUITE_P(Uot, UotPacketTest,
                         ::testing::Values(PacketCase{"WithAddress", true, 3, "00 09080706 1234 0003"},
                                           PacketCase{"ConnectMode", false, 3, "0003"},
                                           PacketCase{"Empty", true, 0, "00 09080706 1234 0000"},
                                           PacketCase{"Largest", false, 65535, "ffff"}),
                         [](const auto& info) { return info.param.name; });

TEST(UotPacket, OverlongPayloadFails) {
  // One byte above the limit; cut to 16 bits this length would read as 0.
  std::vector<std::byte> payload(65536);
  EXPECT_FALSE(EncodePacket(nullptr, payload));
}

// ---- the packet connection over a real stream ----

std::vector<uint8_t> readExactly(NetConn& c, size_t n) {
  // Waits for n bytes and leaves later ones in the stream, so a match proves what came first but
  // not that nothing follows.
  std::vector<uint8_t> out(n);
  auto r = RunSync(DefaultRuntime().executor(), common::net::ReadFull(c, std::as_writable_bytes(std::span(out))));
  EXPECT_TRUE(r) << r.error().message();
  return out;
}

// Returns void because ASSERT_TRUE leaves the function with a plain return.
void writeRaw(NetConn& c, const std::vector<uint8_t>& b) {
  auto w = RunSync(DefaultRuntime().executor(), c.Write(bytesOf(b)));
  ASSERT_TRUE(w);
}

TEST(UotPacketConn, Version1SendsBareFrames) {
  auto [client, server] = tcpPair(DefaultRuntime().io());
  PacketConn pc(std::move(client), std::nullopt);
  const std::vector<uint8_t> p = {1, 2, 3};
  ASSERT_TRUE(RunSync(DefaultRuntime().executor(), pc.WriteTo(bytesOf(p), udp("1.2.3.4", 53))));
  // The 12 bytes are 7 of address, 2 of length and 3 of payload, with no request in front.
  EXPECT_EQ(readExactly(*server, 12), hex("00 01020304 0035 0003 010203"));
}

TEST(UotPacketConn, Version2SendsRequestOnceBeforeFirstPacket) {
  auto [client, server] = tcpPair(DefaultRuntime().io());
  PacketConn pc(std::move(client), Request{.IsConnect = false, .Destination = udp("5.6.7.8", 80)});
  const std::vector<uint8_t> p = {0xaa};
  ASSERT_TRUE(RunSync(DefaultRuntime().executor(), pc.WriteTo(bytesOf(p), udp("1.2.3.4", 53))));
  ASSERT_TRUE(RunSync(DefaultRuntime().executor(), pc.WriteTo(bytesOf(p), udp("example.com", 1))));
  // The request takes 8 bytes, the first frame 10 and the second 18 (15 of address, 2 of length, 1
  // of payload). Two writes are made, so a request sent again would stand where the second frame
  // is expected.
  EXPECT_EQ(readExactly(*server, 8 + 10 + 18),
            hex("00 01 05060708 0050  00 01020304 0035 0001 aa  02 0b 6578616d706c652e636f6d 0001 0001 aa"));
}

TEST(UotPacketConn, ConnectModeCarriesNoAddresses) {
  auto [client, server] = tcpPair(DefaultRuntime().io());
  PacketConn pc(std::move(client), Request{.IsConnect = true, .Destination = udp("5.6.7.8", 80)});
  const std::vector<uint8_t> p = {0xbb};
  ASSERT_TRUE(RunSync(DefaultRuntime().executor(), pc.WriteTo(bytesOf(p), udp("1.2.3.4", 53))));
  EXPECT_EQ(readExactly(*server, 8 + 3), hex("01 01 05060708 0050 0001 bb"));
  writeRaw(*server, hex("0002 c0de"));
  std::array<std::byte, 16> buf{};
  auto r = RunSync(DefaultRuntime().executor(), pc.ReadFrom(buf));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->first, 2u);
  // The reply carried no address on the wire, so its source is the destination of the request.
  EXPECT_EQ(r->second.String(), "5.6.7.8:80");
}

TEST(UotPacketConn, ReadsFramesWithTheirSourcesAndCutsLongOnes) {
  auto [client, server] = tcpPair(DefaultRuntime().io());
  PacketConn pc(std::move(client), std::nullopt);
  // A 6-byte datagram into a 4-byte buffer, then a domain-sourced one, then an IPv6 one.
  writeRaw(*server, hex("00 01020304 0035 0006 010203040506"
                        "02 03 612e62 0050 0001 07"
                        "01 00000000000000000000000000000001 0101 0000"));
  std::array<std::byte, 4> small{};
  auto r = RunSync(DefaultRuntime().executor(), pc.ReadFrom(small));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->first, 4u);
  EXPECT_EQ(r->second.String(), "1.2.3.4:53");
  EXPECT_EQ(uint8_t(small[3]), 4);
  // This read succeeds only if the first one also consumed the two bytes that did not fit;
  // otherwise it would start at the leftover 05 and fail on an unknown family.
  r = RunSync(DefaultRuntime().executor(), pc.ReadFrom(small));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->first, 1u);
  EXPECT_EQ(r->second.String(), "a.b:80");
  EXPECT_EQ(uint8_t(small[0]), 7);
  r = RunSync(DefaultRuntime().executor(), pc.ReadFrom(small));
  ASSERT_TRUE(r) << r.error().message();
  // A length of 0 is a datagram of its own: the read succeeds with no bytes and still gives the
  // source, whose port 0101 is 257.
  EXPECT_EQ(r->first, 0u);
  EXPECT_EQ(r->second.String(), "[::1]:257");
}

TEST(UotPacketConn, MalformedFrameEndsWithError) {
  auto [client, server] = tcpPair(DefaultRuntime().io());
  PacketConn pc(std::move(client), std::nullopt);
  writeRaw(*server, hex("07 01020304 0035 0001 00"));
  std::array<std::byte, 16> buf{};
  auto r = RunSync(DefaultRuntime().executor(), pc.ReadFrom(buf));
  ASSERT_FALSE(r);
  // The family byte is judged as soon as it is read, so the message names the 7 and not a later
  // field.
  EXPECT_EQ(r.error().message(), "udp over tcp: unknown address family: 7");
}

TEST(UotPacketConn, StreamCutInsideFrameIsUnexpectedEnd) {
  auto [client, server] = tcpPair(DefaultRuntime().io());
  PacketConn pc(std::move(client), std::nullopt);
  // The frame announces 5 payload bytes but only 2 follow before the close, so the stream ends in
  // the middle of the payload. This has to differ from a plain end of stream.
  writeRaw(*server, hex("00 01020304 0035 0005 0102"));
  (void)server->Close();
  std::array<std::byte, 16> buf{};
  auto r = RunSync(DefaultRuntime().executor(), pc.ReadFrom(buf));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errors::UnexpectedEOF())) << r.error().message();
}

TEST(UotRequest, ReadsWhatIsWrittenAndRefusesMalformedRequests) {
  struct Case {
    std::string name;
    std::string in;  // hex; the stream ends after it
    std::optional<Request> want;
    std::string wantErr;
  };
  const std::vector<Case> cases = {
      {"ipv4", "00 01 01020304 0035", Request{.IsConnect = false, .Destination = udp("1.2.3.4", 53)}, ""},
      {"connect_ipv6", "01 04 20010db8000000000000000000000001 01bb",
       Request{.IsConnect = true, .Destination = udp("2001:db8::1", 443)}, ""},
      {"domain", "00 03 0b 6578616d706c652e636f6d 0050",
       Request{.IsConnect = false, .Destination = udp("example.com", 80)}, ""},
      {"empty_domain", "00 03 00 0050", std::nullopt, "udp over tcp: empty domain name"},
      {"unknown_type", "00 02 01020304 0035", std::nullopt, "udp over tcp: unknown address type: 2"},
      {"flag_only", "00", std::nullopt, "unexpected EOF"},
      {"short_address", "00 01 0102", std::nullopt, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto [client, server] = tcpPair(DefaultRuntime().io());
    writeRaw(*server, hex(c.in));
    (void)server->Close();
    auto got = RunSync(DefaultRuntime().executor(), ReadRequest(*client));
    if (c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->IsConnect, c.want->IsConnect) << c.name;
      EXPECT_EQ(got->Destination, c.want->Destination) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.wantErr) << c.name;
    }
  }
}

TEST(UotPacketConn, UnwritableRequestFailsEveryWrite) {
  auto [client, server] = tcpPair(DefaultRuntime().io());
  // The empty destination can't be encoded, but the constructor does not fail: it stores the
  // error, and the write below returns it.
  PacketConn pc(std::move(client), Request{.IsConnect = false, .Destination = Addr{}});
  const std::vector<uint8_t> p = {1};
  EXPECT_FALSE(RunSync(DefaultRuntime().executor(), pc.WriteTo(bytesOf(p), udp("1.2.3.4", 53))));
}

}  // namespace
}  // namespace lunvo::transport::uot
