/*
 * Checks the address forms, the frame builder and parser, and the packet connections against bytes
 * written out by hand. Tables drive the address and metadata cases. The XUDP connection tests use
 * a connected TCP pair: one end belongs to the connection under test, while the other plays the
 * server and sends raw frames. The packet-address connection runs over a scripted inner connection
 * instead, which keeps datagram boundaries and records what was written.
 */
#include "transport/vmess/xudp.h"

#include <gtest/gtest.h>

#include "common/base/testing/testing.h"
#include "common/net/read_full.h"
#include "transport/vmess/packet_addr.h"

namespace lunvo::transport::vmess {
namespace {

using namespace common::base::testing;

// Copies into plain integers, so expected bytes can be written as number lists and failures print
// readably.
std::vector<uint8_t> u8(std::span<const std::byte> b) {
  return {reinterpret_cast<const uint8_t*>(b.data()), reinterpret_cast<const uint8_t*>(b.data()) + b.size()};
}
// Only a view: the vector has to stay alive until the write using it has finished.
std::span<const std::byte> asBytes(const std::vector<uint8_t>& v) { return std::as_bytes(std::span(v)); }

// An empty vector can stand for failure because a successful encoding always has at least the port
// or type bytes.
struct AddrCase {
  const char* name;
  Addr addr;
  std::vector<uint8_t> mux;          // port first; empty: encoding fails
  std::vector<uint8_t> packet_addr;  // empty: encoding fails
};

class AddrForms : public ::testing::TestWithParam<AddrCase> {};

TEST_P(AddrForms, EncodeAndDecode) {
  const auto& c = GetParam();
  auto m = EncodeMuxAddr(c.addr);
  ASSERT_EQ(m.has_value(), !c.mux.empty());
  if (m) {
    EXPECT_EQ(*m, c.mux);
    auto back = DecodeMuxAddr(*m);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->second, m->size());
    // A mapped IPv4 address decodes as plain IPv4, so the expected text is built from the unmapped
    // address and not from the input.
    EXPECT_EQ(back->first.String(), c.addr.IsIp() ? Addr::FromIp("udp", c.addr.Ip().Unmap(), c.addr.Port()).String()
                                                  : c.addr.String());
    // Every proper prefix has to be refused; for the 7-byte IPv4 form these are the lengths 0 to
    // 6.
    for (size_t cut = 0; cut < m->size(); ++cut) {
      EXPECT_FALSE(DecodeMuxAddr(std::span(*m).first(cut))) << "truncated to " << cut;
    }
  }
  // The two payload bytes show that decoding stops at the end of the address: the count returned
  // has to be the offset of the "h", 7 for IPv4.
  auto p = EncodePacketAddr(c.addr, bytes("hi"));
  ASSERT_EQ(p.has_value(), !c.packet_addr.empty());
  if (p) {
    auto want = c.packet_addr;
    want.push_back('h');
    want.push_back('i');
    EXPECT_EQ(u8(*p), want);
    auto back = DecodePacketAddr(*p);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->second, c.packet_addr.size());
    // Only IP rows get this far, since the rows with names expect the encoding to fail.
    EXPECT_EQ(back->first.Ip(), c.addr.Ip().Unmap());
    EXPECT_EQ(back->first.Port(), c.addr.Port());
    // Stops at the length of the address and not of the buffer, because a cut inside the payload
    // still leaves a complete address.
    for (size_t cut = 0; cut < c.packet_addr.size(); ++cut) {
      EXPECT_FALSE(DecodePacketAddr(std::span(*p).first(cut))) << "truncated to " << cut;
    }
  }
}

// The 16 bytes of 2001:db8::1 in network order, shared by the address table and the packet-address
// connection test.
const std::vector<uint8_t> kV6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// Lets the tables splice kV6 between hand-written bytes, and joins whole frames into one server
// script.
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The two forms differ in order and numbering: multiplexing puts the port first and marks IPv6 as
// 3, the packet form puts it last and marks IPv6 as 2. Port 443 is 0x01BB, hence the bytes 1 and
// 0xBB. The packet form has no encoding for names, and 256 bytes is one past the longest name the
// other form allows.
INSTANTIATE_TEST_SUITE_P(
    Xudp, AddrForms,
    ::testing::Values(
        AddrCase{"IPv4", Addr::Socks("1.2.3.4", 53), {0, 53, 1, 1, 2, 3, 4}, {1, 1, 2, 3, 4, 0, 53}},
        AddrCase{"MappedIPv4IsIPv4", Addr::Socks("::ffff:10.0.0.1", 0x1234), {0x12, 0x34, 1, 10, 0, 0, 1},
                 {1, 10, 0, 0, 1, 0x12, 0x34}},
        AddrCase{"IPv6", Addr::Socks("2001:db8::1", 443), cat({{1, 0xBB, 3}, kV6}), cat({{2}, kV6, {1, 0xBB}})},
        AddrCase{"Name", Addr::Socks("example.com", 80),
                 {0, 80, 2, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm'}, {}},
        AddrCase{"NameOf256Bytes", Addr::Socks(std::string(256, 'n'), 80), {}, {}}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(XudpFrame, NewThenKeepBytes) {
  const GlobalID id{1, 2, 3, 4, 5, 6, 7, 8};
  auto first = EncodeXudpFrame(true, Addr::Socks("1.2.3.4", 53), id, bytes("ab"));
  ASSERT_TRUE(first);
  // meta length 20: session 0, new, data, UDP, port, IPv4, the id; then length 2 and the data
  EXPECT_EQ(u8(*first), (std::vector<uint8_t>{0, 20, 0, 0, 1, 1, 2, 0, 53, 1, 1, 2, 3, 4, 1, 2, 3, 4, 5, 6, 7, 8, 0, 2,
                                              'a', 'b'}));
  // A "keep" frame leaves out the id although one is passed: 5 fixed bytes and 7 of address make
  // 12. An empty payload still sets the data option and writes a length of 0.
  auto keep = EncodeXudpFrame(false, Addr::Socks("5.6.7.8", 80), id, {});
  ASSERT_TRUE(keep);
  EXPECT_EQ(u8(*keep), (std::vector<uint8_t>{0, 12, 0, 0, 2, 1, 2, 0, 80, 1, 5, 6, 7, 8, 0, 0}));
  // 65536 is the first size that does not fit the 2-byte data length; 65535 still has to pass.
  std::vector<std::byte> big(65536);
  EXPECT_FALSE(EncodeXudpFrame(false, Addr::Socks("5.6.7.8", 80), id, big));
  EXPECT_TRUE(EncodeXudpFrame(false, Addr::Socks("5.6.7.8", 80), id, std::span(big).first(65535)));
}

TEST(XudpFrame, ParseMeta) {
  // Status and address are compared only for rows that parse, so their values in failing rows mean
  // nothing. In EndIgnoresTail the tail would be a truncated UDP address under "keep"; with status
  // 3 it is not looked at.
  struct Case {
    const char* name;
    std::vector<uint8_t> meta;
    bool ok;
    uint8_t status;
    std::string addr;  // empty: none
  } cases[] = {
      {"KeepWithoutAddress", {0, 0, 2, 1}, true, 2, ""},
      {"KeepWithAddress", {0, 0, 2, 1, 2, 0, 53, 1, 9, 9, 9, 9}, true, 2, "9.9.9.9:53"},
      {"KeepTcpNetworkHasNoAddress", {0, 0, 2, 1, 1, 0, 53, 1, 9, 9, 9, 9}, true, 2, ""},
      {"KeepTruncatedAddress", {0, 0, 2, 1, 2, 0, 53, 1, 9, 9}, false, 0, ""},
      {"UnknownAddressType", {0, 0, 2, 1, 2, 0, 53, 7, 9, 9, 9, 9}, false, 0, ""},
      {"EndIgnoresTail", {0, 0, 3, 0, 2, 0}, true, 3, ""},
      {"ShortMeta", {0, 0, 2}, false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = ParseFrameMeta(c.meta);
    ASSERT_EQ(m.has_value(), c.ok);
    if (!m) continue;
    EXPECT_EQ(m->status, c.status);
    EXPECT_EQ(m->addr ? m->addr->String() : "", c.addr);
  }
}

// The key is random in each process, so ids can be compared only with each other and not with
// fixed bytes.
TEST(XudpGlobalID, KeyedAndStable) {
  EXPECT_EQ(XudpGlobalID("10.0.0.1:5000"), XudpGlobalID("10.0.0.1:5000"));
  EXPECT_NE(XudpGlobalID("10.0.0.1:5000"), XudpGlobalID("10.0.0.1:5001"));
  EXPECT_NE(XudpGlobalID("10.0.0.1:5000"), GlobalID{});
}

// run drives a task to its end on the runtime and hands back the result, so the tests read as
// straight-line code.
class XudpConn : public ::testing::Test {
protected:
  Runtime rt{2};
  template <typename T>
  T run(Task<T> t) {
    return RunSync(rt.executor(), std::move(t));
  }
};

// Frames a server would send: keep with and without the source, keep-alive, another
// session, an oversized datagram, then the end of the session.
TEST_F(XudpConn, WritesFramesAndReadsServerFrames) {
  auto [a, b] = tcpPair(rt.io());
  const GlobalID id{9, 9, 9, 9, 9, 9, 9, 9};
  const Addr dst = Addr::Socks("1.2.3.4", 53);
  XudpPacketConn pc(std::move(a), dst, id);
  ASSERT_TRUE(run(pc.WriteTo(bytes("one"), dst)));
  ASSERT_TRUE(run(pc.WriteTo(bytes("two"), Addr::Socks("5.6.7.8", 80))));
  // The expected bytes come from the encoder, whose output NewThenKeepBytes pins down. What is
  // checked here is that the first write opens the session, the second does not, and each names
  // its own destination.
  auto f1 = *EncodeXudpFrame(true, dst, id, bytes("one"));
  auto f2 = *EncodeXudpFrame(false, Addr::Socks("5.6.7.8", 80), id, bytes("two"));
  std::vector<std::byte> got(f1.size() + f2.size());
  // TCP keeps no message boundaries, so both frames are read as one block of their combined
  // length.
  ASSERT_TRUE(run(common::net::ReadFull(*b, got)));
  f1.insert(f1.end(), f2.begin(), f2.end());
  EXPECT_EQ(u8(got), u8(f1));

  const std::vector<uint8_t> server = cat({
      {0, 4, 0, 0, 2, 1, 0, 3, 'a', 'b', 'c'},                            // keep, no address
      {0, 4, 0, 0, 4, 1, 0, 1, 'z'},                                      // keep-alive with data: skipped
      {0, 4, 0, 7, 2, 1, 0, 1, 'q'},                                      // session 7: skipped
      {0, 12, 0, 0, 2, 1, 2, 0, 80, 1, 5, 6, 7, 8, 0, 2, 'd', 'e'},      // keep from 5.6.7.8:80
      {0, 4, 0, 0, 2, 1, 0, 5, 'l', 'o', 'n', 'g', '!'},                  // longer than the reader's buffer
      {0, 4, 0, 0, 2, 1, 0, 1, 'x'},
      {0, 4, 0, 0, 3, 0},                                                 // end
  });
  // All seven frames go out in one write, so the reader has to find each frame's end from the
  // lengths alone.
  ASSERT_TRUE(run(b->Write(asBytes(server))));
  // Four bytes hold "abc" and "de" but not the five of "long!". The "x" after it shows that the
  // oversized datagram was consumed whole and the stream is still in step.
  std::array<std::byte, 4> buf{};
  struct Want {
    std::string data;
    std::string from;
    std::string err;
  } wants[] = {{"abc", "1.2.3.4:53", ""}, {"de", "5.6.7.8:80", ""}, {"", "", "short buffer"}, {"x", "1.2.3.4:53", ""},
               {"", "", "EOF"}};
  // Five results for seven frames, because the keep-alive and the frame of session 7 yield
  // nothing.
  for (const auto& w : wants) {
    auto r = run(pc.ReadFrom(buf));
    if (!w.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), w.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(text(std::span(buf).first(r->first)), w.data);
    EXPECT_EQ(r->second.String(), w.from);
  }
}

// BadAddress leaves 3 bytes for the address after the 5 fixed ones, fewer than the 4 the decoder
// needs. TruncatedData announces 9 bytes and sends 1.
TEST_F(XudpConn, MalformedServerFramesFail) {
  struct Case {
    const char* name;
    std::vector<uint8_t> wire;
  } cases[] = {
      {"MetaShorterThanFour", {0, 2, 0, 0}},
      {"UnknownStatus", {0, 4, 0, 0, 9, 0}},
      {"BadAddress", {0, 8, 0, 0, 2, 1, 2, 0, 80, 7, 0, 1, 'x'}},
      {"TruncatedData", {0, 4, 0, 0, 2, 1, 0, 9, 'x'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = tcpPair(rt.io());
    XudpPacketConn pc(std::move(a), Addr::Socks("1.2.3.4", 53), {});
    // The server end is closed right after this write, so a read that wants more bytes meets the
    // end of the stream and fails instead of waiting.
    ASSERT_TRUE(run(b->Write(asBytes(c.wire))));
    (void)b->Close();
    std::array<std::byte, 64> buf{};
    EXPECT_FALSE(run(pc.ReadFrom(buf)));
  }
}

// A packet connection that records what it is given and plays back datagrams.
class ScriptedPacketConn final : public NetPacketConn {
public:
  explicit ScriptedPacketConn(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  std::vector<std::vector<uint8_t>> written, to_read;
  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte> b) override {
    if (to_read.empty()) co_return std::unexpected(errors::EOF_());
    auto d = to_read.front();
    to_read.erase(to_read.begin());
    std::memcpy(b.data(), d.data(), d.size());
    // The source reported is a fixed placeholder, so a real address in the wrapper's result can
    // only have come from the datagram's own bytes.
    co_return std::pair{d.size(), Addr::Socks(kPacketAddrHost, kPacketAddrPort)};
  }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const Addr&) override {
    // Copied, because the span need not outlive the call.
    written.push_back(u8(b));
    co_return b.size();
  }
  Result<void> Close() override { return {}; }
  Addr LocalAddr() const override { return {}; }
  Result<void> SetDeadline(Deadline) override { return {}; }
  Result<void> SetReadDeadline(Deadline) override { return {}; }
  Result<void> SetWriteDeadline(Deadline) override { return {}; }
  asio::any_io_executor GetExecutor() const override { return ex_; }

private:
  asio::any_io_executor ex_;
};

TEST_F(XudpConn, PacketAddrConnCarriesEachAddress) {
  auto inner = std::make_unique<ScriptedPacketConn>(rt.executor());
  // Ownership moves into pc below; this pointer is kept to inspect the recorded writes and is good
  // only while pc lives.
  auto* raw = inner.get();
  // Played back in order: a complete datagram, an IPv6 type byte with no address after it, and a
  // 7-byte payload for a 4-byte buffer.
  raw->to_read = {{1, 8, 8, 4, 4, 0, 53, 'o', 'k'}, {2}, {1, 8, 8, 4, 4, 0, 53, 't', 'o', 'o', 'l', 'o', 'n', 'g'}};
  PacketAddrConn pc(std::move(inner));
  ASSERT_TRUE(run(pc.WriteTo(bytes("q"), Addr::Socks("8.8.4.4", 53))));
  ASSERT_TRUE(run(pc.WriteTo(bytes("r"), Addr::Socks("2001:db8::1", 443))));
  auto byName = run(pc.WriteTo(bytes("s"), Addr::Socks("example.com", 53)));
  ASSERT_FALSE(byName) << "a name cannot be written in this encoding";
  // Still two, so the write to a name failed before anything reached the inner connection.
  ASSERT_EQ(raw->written.size(), 2u);
  EXPECT_EQ(raw->written[0], (std::vector<uint8_t>{1, 8, 8, 4, 4, 0, 53, 'q'}));
  EXPECT_EQ(raw->written[1], cat({{2}, kV6, {1, 0xBB, 'r'}}));
  std::array<std::byte, 4> buf{};
  auto r = run(pc.ReadFrom(buf));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(text(std::span(buf).first(r->first)), "ok");
  EXPECT_EQ(r->second.String(), "8.8.4.4:53");
  EXPECT_FALSE(run(pc.ReadFrom(buf))) << "truncated IPv6 address";
  auto longer = run(pc.ReadFrom(buf));
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().message(), "short buffer");
}

}  // namespace
}  // namespace lunvo::transport::vmess
