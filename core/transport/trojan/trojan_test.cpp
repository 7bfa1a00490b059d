/*
 * Checks the Trojan wire code against bytes written out by hand, so the encoders and the frame
 * readers are tested apart and a matching mistake in both cannot cancel out. Key and SocksAddr are
 * compared with fixed values. The stream tests use a connected TCP pair: one end is written to,
 * the other is read, and a reader under test sits on its own end. The later reader tests turn
 * every outcome into a string through readOne, so one table of expected texts serves several
 * readers.
 */
#include "transport/trojan/trojan.h"

#include <gtest/gtest.h>

#include "common/base/testing/testing.h"
#include "common/net/read_full.h"
#include "common/net/testing/timing_out_reads.h"

namespace lunvo::transport::trojan {
namespace {

using namespace common::base::testing;
using common::net::testing::TimingOutReads;

// Takes ints so that numbers and character literals can stand in one list. Values are expected to
// lie in 0 to 255, as the conversion keeps only the low eight bits.
std::vector<std::byte> B(std::initializer_list<int> v) {
  std::vector<std::byte> out;
  for (int x : v) out.push_back(std::byte(x));
  return out;
}
// The first argument is a copy, so a named vector passed in stays unchanged and can be used again
// for the next frame.
std::vector<std::byte> cat(std::vector<std::byte> a, std::span<const std::byte> b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Compares whole digests, which also pins two digits per byte: a byte 0x01 has to come out as
// "01", not "1".
TEST(TrojanKey, Sha224Hex) {
  // Digests computed with Python's hashlib.
  const std::pair<std::string, std::string> cases[] = {
      {"password", "d6e16bfcb4fdf471f371c4b67e6f83078a9b59461cefd1ca072852f6"},
      {"", "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f"},
      {"trojan-\xF0\x9F\x99\x82", "62f84b46b9bad688e94eab6f471d51d6526dd080089cd1ffb078737c"},
  };
  for (const auto& [pw, want] : cases) EXPECT_EQ(Key(pw), want);
}

struct AddrCase {
  const char* name;
  Addr addr;
  std::vector<std::byte> want;  // empty: fails
};

class TrojanSocksAddr : public testing::TestWithParam<AddrCase> {};

TEST_P(TrojanSocksAddr, Encodes) {
  const auto& c = GetParam();
  auto a = SocksAddr(c.addr);
  // An empty vector can stand for failure because no successful encoding is empty: each form has
  // at least a type byte and two port bytes.
  if (c.want.empty()) {
    EXPECT_FALSE(a);
    return;
  }
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(*a, c.want);
}

// The port is big-endian: 443 is 0x01BB, so it ends the address as 1, 0xBB. The mapped IPv6
// address has to give the same type 1 form as plain IPv4. The case names become part of the test
// names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Forms, TrojanSocksAddr,
    testing::Values(AddrCase{"IPv4", Addr::Socks("1.2.3.4", 80), B({1, 1, 2, 3, 4, 0, 80})},
                    AddrCase{"IPv4Mapped", Addr::Socks("::ffff:1.2.3.4", 443), B({1, 1, 2, 3, 4, 1, 0xBB})},
                    AddrCase{"IPv6", Addr::Socks("2001:db8::1", 53),
                             B({4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53})},
                    AddrCase{"Name", Addr::Socks("a.bc", 443), B({3, 4, 'a', '.', 'b', 'c', 1, 0xBB})},
                    AddrCase{"Name256", Addr::Socks(std::string(256, 'x'), 1), {}}),
    [](const auto& i) { return std::string(i.param.name); });

// 255 is the most the single length byte can state. The resulting 259 bytes equal kMaxAddrLen, the
// smallest buffer ReadPacket accepts.
TEST(TrojanSocksAddr, LongestNameFits) {
  auto a = SocksAddr(Addr::Socks(std::string(255, 'x'), 1));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size(), 1 + 1 + 255 + 2u);
}

class TrojanStream : public testing::Test {
protected:
  // Declared before the connections so that it is destroyed after them, as they run on its io
  // context.
  Runtime rt{2};
  std::unique_ptr<TcpConn> a, b;
  void SetUp() override { std::tie(a, b) = tcpPair(rt.io()); }
  // Blocks the test until the task ends. The tasks hold references and spans to their arguments,
  // and waiting here keeps even temporaries in the calling expression alive long enough.
  template <typename T>
  T run(Task<T> t) {
    return RunSync(rt.executor(), std::move(t));
  }
  std::vector<std::byte> readN(NetConn& c, size_t n) {
    std::vector<std::byte> v(n);
    // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
    // function that gives one back.
    EXPECT_TRUE(run(common::net::ReadFull(c, v)));
    return v;
  }
};

TEST_F(TrojanStream, RequestHeaderBytes) {
  const std::string key = Key("pw");
  auto addr = SocksAddr(Addr::Socks("example.com", 443));
  ASSERT_TRUE(addr);
  ASSERT_TRUE(run(WriteHeader(*a, key, kCommandTCP, *addr)));
  // 56 key characters, CR LF, command, address type, name length, 11 name bytes, port, CR LF: 76
  // bytes.
  auto got = readN(*b, 56 + 2 + 1 + 1 + 1 + 11 + 2 + 2);
  std::vector<std::byte> want;
  for (char c : key) want.push_back(std::byte(c));
  want = cat(want, B({'\r', '\n', 1, 3, 11}));
  for (char c : std::string("example.com")) want.push_back(std::byte(c));
  want = cat(want, B({1, 0xBB, '\r', '\n'}));
  EXPECT_EQ(got, want);
}

TEST_F(TrojanStream, PacketChunking) {
  const auto addr = B({1, 9, 8, 7, 6, 0x12, 0x34});
  // The totals sit on the edges of the 8192-byte chunk: 8193 gives frames of 8192 and 1, and 20000
  // gives 8192, 8192 and 3616. Each write ends before the first read starts, so a total must fit
  // in the socket buffers.
  for (size_t total : {size_t(0), size_t(100), size_t(8192), size_t(8193), size_t(20000)}) {
    SCOPED_TRACE(total);
    std::vector<std::byte> payload(total);
    for (size_t i = 0; i < total; ++i) payload[i] = std::byte(i * 7);
    auto n = run(WritePacket(*a, addr, payload));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, total);
    std::vector<size_t> sizes;
    std::vector<std::byte> joined;
    // The body runs at least once because an empty datagram is still sent, as one frame of length
    // 0.
    do {
      auto head = readN(*b, addr.size() + 4);
      EXPECT_TRUE(std::equal(addr.begin(), addr.end(), head.begin())) << "every frame carries the address";
      EXPECT_EQ(uint8_t(head[addr.size() + 2]), '\r');
      const size_t len = (size_t(uint8_t(head[addr.size()])) << 8) | uint8_t(head[addr.size() + 1]);
      sizes.push_back(len);
      auto body = readN(*b, len);
      joined.insert(joined.end(), body.begin(), body.end());
    } while (joined.size() < total);
    EXPECT_EQ(joined, payload);
    std::vector<size_t> want;
    // The loop below adds nothing for a total of 0, so the one empty frame is entered here.
    if (total == 0) want = {0};
    for (size_t left = total; left > 0; left -= std::min<size_t>(left, 8192)) want.push_back(std::min<size_t>(left, 8192));
    EXPECT_EQ(sizes, want);
  }
}

// len is what the head announces and body_len what really follows, so a test can announce a
// payload it never sends. len has to fit in 16 bits.
std::vector<std::byte> frame(std::vector<std::byte> addr, size_t len, size_t body_len) {
  auto f = cat(std::move(addr), B({int(len >> 8), int(len & 0xFF), '\r', '\n'}));
  for (size_t i = 0; i < body_len; ++i) f.push_back(std::byte(i));
  return f;
}

TEST_F(TrojanStream, ReadFromSplitsLongFramesAndChecksThem) {
  const auto v4 = B({1, 10, 0, 0, 1, 0, 53});
  PacketConn pc(std::move(a));
  ASSERT_TRUE(run(b->Write(frame(v4, 700, 700))));
  std::vector<std::byte> small(100), buf(300);
  auto r = run(pc.ReadFrom(small));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read addr error") << "a buffer under 259 bytes cannot hold the address";

  // A fresh stream for the 300-byte reads.
  auto [c, d] = tcpPair(rt.io());
  PacketConn pc2(std::move(c));
  ASSERT_TRUE(run(d->Write(frame(v4, 700, 700))));
  std::vector<size_t> got;
  // The first read takes the head and 300 of 700 bytes, leaving 400. The next two are served from
  // that remainder without reading a head, and must repeat the address kept from the first.
  for (int i = 0; i < 3; ++i) {
    auto x = run(pc2.ReadFrom(buf));
    ASSERT_TRUE(x) << x.error().message();
    got.push_back(x->first);
    EXPECT_EQ(x->second.String(), "10.0.0.1:53");
  }
  EXPECT_EQ(got, (std::vector<size_t>{300, 300, 100}));
}

// The lengths fall around the two limits: 9000 is over ReadFrom's 8192 but under WaitReadFrom's
// 16384, and 16385 is over both. That last frame has no body, so the refusal must come from the
// length alone; a reader that waited for payload would hang.
TEST_F(TrojanStream, FrameChecksOfBothReaders) {
  const auto v6 = B({4, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0x00});
  const auto name = B({3, 1, 'x', 0, 80});
  struct Case {
    const char* name;
    std::vector<std::byte> wire;
    std::string read_from;  // "" = ok
    std::string wait;       // "" = ok
    size_t wait_len;
  } cases[] = {
      {"NameAddress", frame(name, 1, 1), "parse addr error", "parse addr error", 0},
      {"Length9000", frame(v6, 9000, 9000), "packet invalid", "", 9000},
      {"Empty", frame(v6, 0, 0), "", "", 0},
      {"Length16385", frame(v6, 16385, 0), "packet invalid", "packet invalid", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool wait : {false, true}) {
      auto [x, y] = tcpPair(rt.io());
      PacketConn pc(std::move(x));
      ASSERT_TRUE(run(y->Write(c.wire)));
      const std::string& want = wait ? c.wait : c.read_from;
      if (wait) {
        auto r = run(pc.WaitReadFrom());
        if (want.empty()) {
          ASSERT_TRUE(r) << r.error().message();
          EXPECT_EQ(r->data.Len(), c.wait_len);
          EXPECT_EQ(r->from.String(), "[fe80::1]:256");
        } else {
          ASSERT_FALSE(r);
          EXPECT_EQ(r.error().message(), want);
        }
      } else {
        // Large enough for any 16-bit length, so "packet invalid" comes from the frame limit and
        // not from the buffer.
        std::vector<std::byte> buf(65535);
        auto r = run(pc.ReadFrom(buf));
        if (want.empty()) {
          ASSERT_TRUE(r) << r.error().message();
          EXPECT_EQ(r->first, 0u);
        } else {
          ASSERT_FALSE(r);
          EXPECT_EQ(r.error().message(), want);
        }
      }
      (void)y->Close();
      (void)pc.Close();
    }
  }
}

// The values index the per-reader expectations in the name-frame test, so their order must match
// the rows there.
enum class Reader { kReadPacket, kReadFrom, kWaitReadFrom };
const char* readerName(Reader r) {
  switch (r) {
    case Reader::kReadPacket: return "ReadPacket";
    case Reader::kReadFrom: return "ReadFrom";
    case Reader::kWaitReadFrom: return "WaitReadFrom";
  }
  return "";
}

// One datagram through the given reader as "address payload", "error: <text>", or "timeout"
// for a read that timed out.
std::string failed(const Error& e) {
  // ReadFrom wraps a time-out in texts such as "read length error" while WaitReadFrom passes it on
  // bare; Is has to recognise both.
  return e.Is(errors::DeadlineExceeded()) ? std::string("timeout") : "error: " + e.message();
}
Task<std::string> readOne(Reader how, PacketConn& pc) {
  std::string out;
  if (how == Reader::kWaitReadFrom) {
    auto r = co_await pc.WaitReadFrom();
    if (!r) co_return failed(r.error());
    const auto d = r->data.Bytes();
    // Copies the payload before Release, as d only points into the buffer.
    out = r->from.String() + " " + std::string(reinterpret_cast<const char*>(d.data()), d.size());
    r->data.Release();
    co_return out;
  }
  std::vector<std::byte> buf(65535);
  // Reads the stream directly and bypasses the position kept in pc, so it must not be mixed with
  // the other readers on one connection.
  if (how == Reader::kReadPacket) {
    auto r = co_await ReadPacket(pc.Stream(), buf);
    if (!r) co_return failed(r.error());
    co_return r->from.String() + " " + std::string(reinterpret_cast<const char*>(buf.data()), r->n);
  }
  auto r = co_await pc.ReadFrom(buf);
  if (!r) co_return failed(r.error());
  co_return r->second.String() + " " + std::string(reinterpret_cast<const char*>(buf.data()), r->first);
}

std::vector<std::byte> textFrame(std::vector<std::byte> addr, std::string_view payload) {
  auto f = cat(std::move(addr), B({int(payload.size() >> 8), int(payload.size() & 0xFF), '\r', '\n'}));
  for (char c : payload) f.push_back(std::byte(c));
  return f;
}

const auto kV4 = B({1, 10, 0, 0, 1, 0, 53});
const auto kName = B({3, 4, 'a', '.', 'b', 'c', 1, 0xBB});

// A frame with a name address is refused with "parse addr error", but only once all of it is
// read, so the frame after it is read whole; a name frame too long to pass over stays refused as
// too long.
TEST_F(TrojanStream, NameFrameIsConsumedBeforeItIsRefused) {
  struct Case {
    const char* name;
    size_t name_len;                   // payload bytes of the name frame
    std::vector<std::string> want[3];  // per reader: the two reads' outcomes
  } cases[] = {
      {"empty payload", 0,
       {{"error: parse addr error", "10.0.0.1:53 next"},
        {"error: parse addr error", "10.0.0.1:53 next"},
        {"error: parse addr error", "10.0.0.1:53 next"}}},
      {"some payload", 300,
       {{"error: parse addr error", "10.0.0.1:53 next"},
        {"error: parse addr error", "10.0.0.1:53 next"},
        {"error: parse addr error", "10.0.0.1:53 next"}}},
      // Frame reads take 8192 payload bytes at most, the buffer-owning read 16384.
      {"longer than a frame read takes", 9000,
       {{"error: packet invalid"}, {"error: packet invalid"}, {"error: parse addr error", "10.0.0.1:53 next"}}},
  };
  for (const auto& c : cases) {
    for (Reader how : {Reader::kReadPacket, Reader::kReadFrom, Reader::kWaitReadFrom}) {
      SCOPED_TRACE(std::string(c.name) + " / " + readerName(how));
      auto [x, y] = tcpPair(rt.io());
      PacketConn pc(std::move(x));
      auto wire = cat(textFrame(kName, std::string(c.name_len, 'n')), textFrame(kV4, "next"));
      ASSERT_TRUE(run(y->Write(wire)));
      const auto& want = c.want[int(how)];
      std::vector<std::string> got;
      // A too-long frame gets one read only: its payload is left in the stream, so no later read
      // could be in step. Its length is checked before the address form, hence "packet invalid"
      // even for a name.
      for (size_t i = 0; i < want.size(); ++i) got.push_back(run(readOne(how, pc)));
      EXPECT_EQ(got, want);
      (void)y->Close();
      (void)pc.Close();
    }
  }
}

// A read that times out anywhere in a frame (its address, length, CR LF, payload, or the payload
// of a refused name frame) takes nothing from it: the reads after it go on in step and every
// datagram comes out whole.
TEST_F(TrojanStream, TimedOutReadInsideAFrameKeepsTheStreamInStep) {
  const auto v6 = B({4, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0x00});
  const auto wire = cat(cat(cat(textFrame(kV4, "abc"), textFrame(v6, "defg")), textFrame(kName, "xyz")),
                        textFrame(kV4, "hij"));
  const std::vector<std::string> want = {"10.0.0.1:53 abc", "[fe80::1]:256 defg", "error: parse addr error",
                                         "10.0.0.1:53 hij"};
  std::vector<size_t> every_third;
  for (size_t i = 2; i < wire.size(); i += 3) every_third.push_back(i);
  // With one byte per read, a lone index is an offset into the first frame: 0 to 6 address, 7 and
  // 8 length, 9 and 10 CR LF, 11 to 13 payload. So 12 fails after "a" has been taken.
  struct Case {
    const char* name;
    std::vector<size_t> fail;  // the reads of the stream that time out (one byte per read)
  } cases[] = {
      {"inside the address", {2}},
      {"before the length", {7}},
      {"inside the length", {8}},
      {"before the CR LF", {9}},
      {"inside the payload", {12}},
      {"every third read", every_third},
  };
  for (const auto& c : cases) {
    // ReadPacket is left out because its head is a local variable, so a failed call forgets the
    // bytes it took.
    for (Reader how : {Reader::kReadFrom, Reader::kWaitReadFrom}) {
      SCOPED_TRACE(std::string(c.name) + " / " + readerName(how));
      auto [x, y] = tcpPair(rt.io());
      PacketConn pc(std::make_unique<TimingOutReads>(std::move(x), c.fail));
      ASSERT_TRUE(run(y->Write(wire)));
      std::vector<std::string> got;
      size_t timeouts = 0;
      // Allows one time-out more than planned, so a reader that keeps timing out ends the loop and
      // fails the count below instead of running forever.
      while (got.size() < want.size() && timeouts <= c.fail.size()) {
        auto r = run(readOne(how, pc));
        if (r == "timeout") {
          ++timeouts;
          continue;
        }
        got.push_back(r);
      }
      EXPECT_EQ(timeouts, c.fail.size());
      EXPECT_EQ(got, want);
      (void)y->Close();
      (void)pc.Close();
    }
  }
}

TEST_F(TrojanStream, WriteToUsesTheDatagramAddress) {
  PacketConn pc(std::move(a));
  ASSERT_TRUE(run(pc.WriteTo(bytes("hey"), Addr::Udp(*AddrPort::Parse("[::ffff:8.8.4.4]:53")))));
  // The mapped address goes out as plain IPv4: 7 address bytes, 4 for length and CR LF, then 3 of
  // payload.
  EXPECT_EQ(readN(*b, 7 + 4 + 3), cat(B({1, 8, 8, 4, 4, 0, 53, 0, 3, '\r', '\n'}), bytes("hey")));
  const Addr long_name = Addr::Socks(std::string(300, 'n'), 1);
  // A 300-byte name fails in SocksAddr, before anything is written to the stream.
  EXPECT_FALSE(run(pc.WriteTo(bytes("x"), long_name)));
}

}  // namespace
}  // namespace lunvo::transport::trojan
