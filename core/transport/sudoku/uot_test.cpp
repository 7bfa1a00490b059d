/*
 * Tests the datagram framing in memory first, then over real sockets. The early tests use a
 * ScriptConn: they compare the written bytes with frames built by hand, or feed such frames in
 * chosen chunk sizes and check the result or the error text. The last test stacks UoTPacketConn on
 * encrypted records, hint-encoded streams and a TCP pair, and lets several tasks write at once.
 * There each datagram's number is its port, so the reader can work out the rest of its content
 * alone.
 */
#include "transport/sudoku/uot.h"

#include <gtest/gtest.h>

#include <future>

#include "common/base/testing/testing.h"
#include "transport/sudoku/address.h"
#include "transport/sudoku/kip.h"
#include "transport/sudoku/obfs_conn.h"
#include "transport/sudoku/record_conn.h"
#include "transport/sudoku/test_conns.h"

namespace lunvo::transport::sudoku {
namespace {

using namespace std::chrono_literals;
using common::base::testing::tcpPair;
using testing::ex;
using testing::randomBytes;

std::span<const std::byte> asBytes(const std::vector<uint8_t>& v) { return std::as_bytes(std::span(v)); }

// Builds the expected frame for a short, valid address and a payload of at most 65535 bytes. The
// address part comes from EncodeAddress, so these tests check the framing around it and not the
// address codec.
std::vector<uint8_t> datagram(std::string_view hostport, std::span<const uint8_t> payload) {
  const auto addr = *EncodeAddress(hostport);
  std::vector<uint8_t> out{static_cast<uint8_t>(addr.size() >> 8), static_cast<uint8_t>(addr.size()),
                           static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())};
  out.insert(out.end(), addr.begin(), addr.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Returns the Wire next to the connection that uses it, so a test can still see what was written
// after giving the connection away. Step 0 leaves the chunk sizes to Feed's random choice.
std::pair<std::shared_ptr<testing::Wire>, NetConnPtr> scripted(std::span<const uint8_t> reads, size_t step = 0) {
  auto w = std::make_shared<testing::Wire>();
  w->Feed(reads, step);
  return {w, std::make_unique<testing::ScriptConn>(w)};
}

TEST(SudokuUoT, DatagramLayout) {
  const auto payload = randomBytes(30, 1);
  auto [w, conn] = scripted({});
  ASSERT_TRUE(RunSync(ex(), WriteDatagram(*conn, "1.2.3.4:53", asBytes(payload))));
  // Address length 7, payload length 0x1e = 30, then address type 1, the four IP bytes and port
  // 0x0035 = 53.
  std::vector<uint8_t> want{0x00, 0x07, 0x00, 0x1e, 0x01, 0x01, 0x02, 0x03, 0x04, 0x00, 0x35};
  want.insert(want.end(), payload.begin(), payload.end());
  EXPECT_EQ(w->written, want);
}

TEST(SudokuUoT, WriteDatagramLimits) {
  struct Case {
    std::string_view name;
    std::string addr;
    size_t payload;
    std::string_view error;  // empty: written
  };
  // 65535 is the largest length two bytes can hold, so the first and third cases sit on either
  // side of that limit.
  const std::vector<Case> cases = {
      {"largest_payload", "1.2.3.4:53", 65535, ""},
      {"empty_payload", "[2001:db8::1]:53", 0, ""},
      {"payload_too_large", "1.2.3.4:53", 65536, "payload too large: 65536"},
      {"no_port", "1.2.3.4", 1, "encode address: address 1.2.3.4: missing port in address"},
      {"long_domain", std::string(256, 'a') + ":53", 1, "encode address: domain too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [w, conn] = scripted({});
    const auto payload = randomBytes(c.payload, 2);
    auto r = RunSync(ex(), WriteDatagram(*conn, c.addr, asBytes(payload)));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(w->written, datagram(c.addr, payload));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      // A refused datagram must leave no bytes behind, or the peer would read them as the start of
      // the next head.
      EXPECT_TRUE(w->written.empty());
    }
  }
}

TEST(SudokuUoT, ReadDatagramCases) {
  struct Case {
    std::string_view name;
    std::vector<uint8_t> wire;
    std::string addr;  // expected address, or the error text
    std::vector<uint8_t> payload;
    bool ok;
  };
  auto withTrailing = datagram("9.8.7.6:5", std::vector<uint8_t>{0xaa});
  // Two stray bytes inside the announced address length are passed over.
  withTrailing[1] += 2;
  // The address ends at 4 + 7 = 11, so the stray bytes go in there and the payload moves to offset
  // 13. The announced length is now 9, which still leads the reader to the payload.
  withTrailing.insert(withTrailing.begin() + 4 + 7, {0xee, 0xee});
  // The last three cases separate a stream that breaks off inside a datagram, "unexpected EOF",
  // from one that ends before a new one begins, plain "EOF".
  const std::vector<Case> cases = {
      {"domain_kept", datagram("dns.example:53", std::vector<uint8_t>{1, 2, 3}), "dns.example:53", {1, 2, 3}, true},
      {"empty_payload", datagram("1.2.3.4:1", {}), "1.2.3.4:1", {}, true},
      {"bytes_after_address", withTrailing, "9.8.7.6:5", {0xaa}, true},
      {"zero_address_length", {0, 0, 0, 1, 0xaa}, "invalid address length: 0", {}, false},
      {"bad_address_type", {0, 3, 0, 0, 9, 0, 0}, "decode address: unknown address type: 9", {}, false},
      {"payload_cut", {0, 7, 0, 4, 1, 1, 2, 3, 4, 0, 53, 0xaa}, "unexpected EOF", {}, false},
      {"header_cut", {0, 7}, "unexpected EOF", {}, false},
      {"nothing", {}, "EOF", {}, false},
  };
  for (const auto& c : cases) {
    for (size_t step : {size_t{0}, size_t{1}}) {
      SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step));
      // Feed takes 0 to mean random sizes, so one more than the length stands for a single chunk,
      // also when the wire is empty. Step 1 gives a byte per read, so both head and payload have
      // to be gathered over many reads.
      auto [w, conn] = scripted(c.wire, step ? step : c.wire.size() + 1);
      auto d = RunSync(ex(), ReadDatagram(*conn));
      if (c.ok) {
        ASSERT_TRUE(d) << d.error().message();
        EXPECT_EQ(d->addr, c.addr);
        const auto* p = reinterpret_cast<const uint8_t*>(d->payload.data());
        EXPECT_EQ(std::vector<uint8_t>(p, p + d->payload.size()), c.payload);
      } else {
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error().message(), c.addr);
      }
    }
  }
}

TEST(SudokuUoT, ReadFromSkipsNamesAndShortBuffersLoseOneDatagram) {
  const auto big = randomBytes(200, 3), small = randomBytes(20, 4), named = randomBytes(10, 5);
  // A mapped source as a peer that does not unmap sends it: IPv6 on the wire.
  std::vector<uint8_t> mapped{0, 19, 0, 20, kAddrIPv6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1, 0, 53};
  mapped.insert(mapped.end(), small.begin(), small.end());
  std::vector<uint8_t> wire;
  for (const auto& d : {datagram("1.1.1.1:53", big), mapped, datagram("name.example:53", named),
                        datagram("[2001:db8::2]:443", small)}) {
    wire.insert(wire.end(), d.begin(), d.end());
  }
  auto [w, conn] = scripted(wire, 0);
  UoTPacketConn pc(std::move(conn));
  // Smaller than the first payload of 200 bytes, but large enough for the others.
  std::vector<std::byte> buf(100);
  auto r1 = RunSync(ex(), pc.ReadFrom(buf));
  ASSERT_FALSE(r1);
  EXPECT_TRUE(r1.error().Is(ErrShortBuffer()));
  // This can succeed only if the failed call took all 200 bytes off the stream; otherwise payload
  // bytes would be read as a head.
  auto r2 = RunSync(ex(), pc.ReadFrom(buf));
  ASSERT_TRUE(r2) << r2.error().message();
  EXPECT_EQ(r2->first, 20u);
  EXPECT_EQ(r2->second.String(), "10.0.0.1:53");
  EXPECT_TRUE(r2->second.Ip().Is4());
  EXPECT_EQ(std::memcmp(buf.data(), small.data(), 20), 0);
  auto r3 = RunSync(ex(), pc.ReadFrom(buf));  // the named datagram is passed over
  ASSERT_TRUE(r3) << r3.error().message();
  EXPECT_EQ(r3->second.String(), "[2001:db8::2]:443");
  EXPECT_EQ(r3->first, 20u);
  // A plain EOF shows that the four datagrams were used up to the last byte.
  auto r4 = RunSync(ex(), pc.ReadFrom(buf));
  ASSERT_FALSE(r4);
  EXPECT_TRUE(r4.error().Is(errors::EOF_()));
}

TEST(SudokuUoT, WriteToNeedsAnAddress) {
  auto [w, conn] = scripted({});
  UoTPacketConn pc(std::move(conn));
  auto r = RunSync(ex(), pc.WriteTo(common::base::testing::bytes("x"), Addr{}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "address is nil");
  EXPECT_TRUE(w->written.empty());
  // A name is accepted as a target when writing, although ReadFrom skips datagrams whose source is
  // a name.
  auto ok = RunSync(ex(), pc.WriteTo(common::base::testing::bytes("hi"), Addr::Socks("dns.example", 53)));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 2u);
  EXPECT_EQ(w->written, datagram("dns.example:53", std::vector<uint8_t>{'h', 'i'}));
}

// Sends the datagrams numbered from to from + count - 1, stopping at the first error. Holding pc
// by shared pointer keeps the connection alive until the last writer is done.
Task<Result<void>> writeMany(std::shared_ptr<UoTPacketConn> pc, int from, int count) {
  for (int i = from; i < from + count; ++i) {
    const auto payload = randomBytes(1000 + static_cast<size_t>(i) * 37 % 4000, static_cast<uint32_t>(i));
    const Addr to = Addr::Udp(AddrPort(*IpAddr::Parse("10.0.0." + std::to_string(i % 250 + 1)), static_cast<uint16_t>(i)));
    auto w = co_await pc->WriteTo(std::as_bytes(std::span(payload)), to);
    if (!w) co_return Fail(w.error());
  }
  co_return Result<void>{};
}

// Writers on every io thread at once over records on hint-encoded streams: each datagram
// arrives whole, with its own address, and none is lost.
TEST(SudokuUoT, ConcurrentWritersKeepDatagramsWholeOverRecords) {
  const auto table = *NewTableWithCustom("uot-seed", "prefer_ascii", "");
  const auto psk = DerivePSKDirectionalBases("uot-seed");
  auto [a, b] = tcpPair(DefaultRuntime().io());
  auto client = std::move(*NewRecordConn(NewConn(std::move(a), table, 0, 5, false), "aes-128-gcm", psk.c2s, psk.s2c));
  // The two bases are swapped against the client's, so that the one each side sends with is the
  // one the other receives with.
  NetConnPtr server = std::move(*NewRecordConn(NewConn(std::move(b), table, 0, 5, false), "aes-128-gcm", psk.s2c, psk.c2s));
  auto pc = std::make_shared<UoTPacketConn>(std::move(client));
  constexpr int kWriters = 4, kEach = 100;
  std::vector<std::future<Result<void>>> done;
  const auto& io = DefaultRuntime().IoExecutors();
  for (int t = 0; t < kWriters; ++t) {
    // The handler runs on an io thread after this pass of the loop has ended, so it shares
    // ownership of the promise that carries the result back.
    auto p = std::make_shared<std::promise<Result<void>>>();
    done.push_back(p->get_future());
    asio::co_spawn(io[static_cast<size_t>(t) % io.size()], writeMany(pc, t * kEach, kEach),
                   [p](std::exception_ptr, Result<void> r) { p->set_value(std::move(r)); });
  }
  (void)server->SetReadDeadline(std::chrono::steady_clock::now() + 30s);
  std::vector<bool> seen(kWriters * kEach);
  // Reading goes on while the writers run. Waiting for them first could hang, as they may be held
  // up once the socket buffers are full.
  for (int n = 0; n < kWriters * kEach; ++n) {
    auto d = RunSync(ex(), ReadDatagram(*server));
    ASSERT_TRUE(d) << d.error().message();
    const auto ap = AddrPort::Parse(d->addr);
    ASSERT_TRUE(ap) << d->addr;
    const int i = ap->Port();
    ASSERT_LT(i, kWriters * kEach);
    // Writers may overtake one another, so only repeats are refused. 400 different numbers below
    // 400 also mean that none is missing.
    EXPECT_FALSE(seen[static_cast<size_t>(i)]);
    seen[static_cast<size_t>(i)] = true;
    EXPECT_EQ(ap->Addr().String(), "10.0.0." + std::to_string(i % 250 + 1));
    const auto want = randomBytes(1000 + static_cast<size_t>(i) * 37 % 4000, static_cast<uint32_t>(i));
    // Has to stop the test on a mismatch, because the comparison below reads want.size() bytes
    // from the payload.
    ASSERT_EQ(d->payload.size(), want.size());
    EXPECT_EQ(std::memcmp(d->payload.data(), want.data(), want.size()), 0) << i;
  }
  for (auto& f : done) {
    // A bounded wait, so a writer that never finishes fails the test instead of hanging it.
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    auto r = f.get();
    EXPECT_TRUE(r) << r.error().message();
  }
  // A reply comes back through WriteDatagram on the server and ReadFrom on the client.
  const auto reply = randomBytes(512, 9);
  // The server side has no UoTPacketConn and frames its reply straight onto the stream, which must
  // give the same format that ReadFrom expects.
  ASSERT_TRUE(RunSync(ex(), WriteDatagram(*server, "10.0.0.9:53", asBytes(reply))));
  (void)pc->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  std::vector<std::byte> buf(2048);
  auto back = RunSync(ex(), pc->ReadFrom(buf));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->first, reply.size());
  EXPECT_EQ(back->second.String(), "10.0.0.9:53");
  EXPECT_EQ(std::memcmp(buf.data(), reply.data(), reply.size()), 0);
}

}  // namespace
}  // namespace lunvo::transport::sudoku
