/*
 * Tests the QUIC sniffer from the key derivation up to the packet sender that wraps another one.
 * The first tests compare keys, mask and a whole protected packet with published values; the later
 * ones push datagrams through a Flow, which joins a QuicPacketSender to a RecordingSender and
 * collects the names it reports. Closed and Result_ are read straight after each send, so the
 * tests rely on sniffing being done within Send. The DoSniff tests share a runtime with a single
 * thread, which makes a blocking wait visible.
 */
#include "component/sniffer/quic.h"

#include <fstream>
#include <future>
#include <iterator>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include "component/sniffer/hello_builder_test_util.h"
#include "component/sniffer/tls.h"

namespace lunvo::component::sniffer {
namespace {

using namespace quic;

// An odd last digit is dropped, and a pair that does not start with a hex digit makes std::stoi
// throw, which fails the test.
std::vector<uint8_t> hex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Turns the fixed-size keys into vectors so that they compare directly with the result of hex().
template <size_t N>
std::vector<uint8_t> vec(const std::array<uint8_t, N>& a) { return {a.begin(), a.end()}; }

// RFC 9001 Appendix A: the client Initial of the worked example. The payload is this CRYPTO
// frame followed by PADDING up to 1162 bytes.
const char* const kRfcCryptoFrame =
    "060040f1010000ed0303ebf8fa56f12939b9584a3896472ec40bb863cfd3e868"
    "04fe3a47f06a2b69484c00000413011302010000c000000010000e00000b6578"
    "616d706c652e636f6dff01000100000a00080006001d00170018001000070005"
    "04616c706e000500050100000000003300260024001d00209370b2c9caa47fba"
    "baf4559fedba753de171fa71f50f1ce15d43e994ec74d748002b000302030400"
    "0d0010000e0403050306030203080408050806002d00020101001c0002400100"
    "3900320408ffffffffffffffff05048000ffff07048000ffff08011001048000"
    "75300901100f088394c8f03e51570806048000ffff";

// The path is relative to the working directory. A missing file gives an empty vector rather than
// an error, so it shows up as a failed size or result check.
std::vector<uint8_t> readFixture(const std::string& name) {
  std::ifstream f("testdata/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

TEST(QuicInitial, Rfc9001Keys) {
  auto k = DeriveClientKeys(kVersion1, hex("8394c8f03e515708"));
  ASSERT_TRUE(k);
  EXPECT_EQ(vec(k->secret), hex("c0002e8dc0d66b261d98970b9c675985f1c757edf601b6547f4a34acba6df9a9"));
  EXPECT_EQ(vec(k->key), hex("1f369613dd76d5467730efcbe3b1a22d"));
  EXPECT_EQ(vec(k->iv), hex("fa044b2f42a3fd3b46fb255c"));
  EXPECT_EQ(vec(k->hp), hex("9f50449e04a0e810283a1e9933adedd2"));
  // The sample is given directly, so this checks the mask without a packet.
  std::array<uint8_t, 16> sample;
  auto s = hex("d1b1c98dd7689fb8ec11d242b123dc9b");
  std::copy(s.begin(), s.end(), sample.begin());
  auto mask = AesEcbBlock(k->hp, sample);
  ASSERT_TRUE(mask);
  // Header protection uses five mask bytes at most: one for the first byte and up to four for the
  // packet number.
  EXPECT_EQ(std::vector<uint8_t>(mask->begin(), mask->begin() + 5), hex("437b9aec36"));
}

// The protected packet of the example: its published header bytes, sample and tag.
TEST(QuicInitial, Rfc9001ProtectedPacket) {
  auto packet = testutil::ProtectInitial(hex(kRfcCryptoFrame));
  // 22 header bytes, 1162 of payload and 16 of tag.
  ASSERT_EQ(packet.size(), 1200u);
  // The last four bytes are the masked packet number: 7b9aec34 XOR the mask bytes 7b9aec36 gives
  // 2.
  EXPECT_EQ(std::vector<uint8_t>(packet.begin(), packet.begin() + 22),
            hex("c000000001088394c8f03e5157080000449e7b9aec34"));
  EXPECT_EQ(std::vector<uint8_t>(packet.begin() + 22, packet.begin() + 38),
            hex("d1b1c98dd7689fb8ec11d242b123dc9b"));
  EXPECT_EQ(std::vector<uint8_t>(packet.end() - 16, packet.end()),
            hex("e221af44860018ab0856972e194cd934"));
  // Ties the builder to the stored file, so tests that use either one start from the same packet.
  EXPECT_EQ(packet, readFixture("rfc9001_client_initial.bin"));
}

// A packet sender that records what reaches it.
class RecordingSender final : public constant::PacketSender {
public:
  void AddMapping(const constant::Metadata&, const constant::Metadata&) override {}
  void Close() override { ++closes; }
  // Succeeds at once, so an error from the outer DoSniff cannot have come from here.
  Task<Result<void>> DoSniff(constant::Metadata&) override {
    ++doSniffs;
    co_return Result<void>{};
  }
  void Process(constant::PacketConnPtr&&, constant::WriteBackProxyPtr) override {}
  IpAddr RestoreReadFrom(const IpAddr& ip) const override { return ip; }
  // Counts the packet and lets it go; the tests look at how many were forwarded, not at their
  // content.
  void Send(constant::PacketAdapterPtr) override { ++sends; }
  int sends = 0, doSniffs = 0, closes = 0;
};

class BytesPacket final : public constant::PacketAdapter {
public:
  explicit BytesPacket(std::vector<uint8_t> b) : b_(std::move(b)) {}
  // A view into b_, valid only while the packet object lives.
  std::span<const std::byte> Data() const override { return std::as_bytes(std::span(b_)); }
  void Drop() override {}
  Addr LocalAddr() const override { return {}; }
  Task<Result<size_t>> WriteBack(std::span<const std::byte> b, const Addr&) override {
    co_return b.size();
  }
  constant::MetadataPtr Metadata() const override { return nullptr; }
  const std::string& Key() const override { return key_; }

private:
  std::vector<uint8_t> b_;
  std::string key_ = "client";
};

// One io thread: a wait that held its thread would stall every other task.
Runtime& oneThread() {
  // Never deleted, so no runtime is torn down at exit while something may still refer to it.
  static Runtime* rt = new Runtime(1);
  return *rt;
}

// The callback given to the sender captures this, so a Flow must stay where it was built: a copy's
// sender would still write to the first object's list, and the callback must not run after the
// Flow is gone.
struct Flow {
  std::shared_ptr<RecordingSender> inner = std::make_shared<RecordingSender>();
  std::vector<std::string> replaced;
  std::shared_ptr<QuicPacketSender> sender;
  explicit Flow(std::chrono::milliseconds wait = std::chrono::seconds(3)) {
    sender = std::make_shared<QuicPacketSender>(
        inner, [this](constant::Metadata&, const std::string& n) { replaced.push_back(n); }, wait);
  }
  void send(std::vector<uint8_t> datagram) {
    sender->Send(std::make_shared<BytesPacket>(std::move(datagram)));
  }
};

// Joins the frames in the given order into one payload, so one packet can carry several frames or
// a deliberately broken one.
std::vector<uint8_t> initialWith(const std::vector<std::vector<uint8_t>>& frames,
                                 testutil::InitialOptions o = {}) {
  std::vector<uint8_t> payload;
  for (const auto& f : frames) payload.insert(payload.end(), f.begin(), f.end());
  return testutil::ProtectInitial(payload, o);
}

TEST(QuicSniffer, Rfc9001ClientInitialGivesItsServerName) {
  Flow f;
  f.send(readFixture("rfc9001_client_initial.bin"));
  EXPECT_TRUE(f.sender->Closed());
  EXPECT_EQ(f.sender->Result_(), "example.com");
  constant::Metadata m;
  ASSERT_TRUE(RunSync(oneThread().executor(), f.sender->DoSniff(m)));
  // Exactly one entry: the name is reported once, and the wrapped sender's own DoSniff still runs
  // after a successful sniff.
  EXPECT_EQ(f.replaced, std::vector<std::string>{"example.com"});
  EXPECT_EQ(f.inner->sends, 1);
  EXPECT_EQ(f.inner->doSniffs, 1);
}

// A ClientHello in two Initial packets, in order, reversed, overlapping, and with a one-byte
// gap that only the missing byte closes.
TEST(QuicSniffer, CryptoReassembly) {
  auto hello = testutil::BuildHandshake({.sni = "split.example", .paddingExt = 1400});
  ASSERT_GT(hello.size(), 1300u);
  // Cuts the half-open range [from, to) and labels it with its own offset, so neighbouring parts
  // share a boundary value and a gap is written by starting one byte later.
  auto part = [&](size_t from, size_t to) {
    return testutil::CryptoFrame(from, std::vector<uint8_t>(hello.begin() + from, hello.begin() + to));
  };
  const size_t n = hello.size();
  struct Row {
    const char* name;
    std::vector<std::vector<uint8_t>> packets;
    bool completeAfterLast;
  };
  testutil::InitialOptions big;
  big.padTo = 1250;
  // Each row takes a different path through the span merge. Parts 0-1100 and 1000-n overlap by 100
  // bytes, while 0-1100 and 1101-n leave byte 1100 missing.
  const std::vector<Row> rows = {
      {"in_order", {initialWith({part(0, 1100)}, big), initialWith({part(1100, n)})}, true},
      {"reversed", {initialWith({part(1100, n)}), initialWith({part(0, 1100)}, big)}, true},
      {"overlapping", {initialWith({part(0, 1100)}, big), initialWith({part(1000, n)})}, true},
      {"two_frames_one_packet_reversed", {initialWith({part(700, n), part(0, 700)}, big)}, true},
      {"one_byte_gap", {initialWith({part(0, 1100)}, big), initialWith({part(1101, n)})}, false},
      {"gap_then_filled",
       {initialWith({part(0, 1100)}, big), initialWith({part(1101, n)}), initialWith({part(1100, 1101)})},
       true},
  };
  for (const auto& r : rows) {
    Flow f;
    for (size_t i = 0; i < r.packets.size(); ++i) {
      f.send(r.packets[i]);
      const bool last = i + 1 == r.packets.size();
      // Checked after every packet, so a sender that closes too early fails as well as one that
      // never closes.
      EXPECT_EQ(f.sender->Closed(), last && r.completeAfterLast) << r.name << " packet " << i;
    }
    EXPECT_EQ(f.sender->Result_(),
              r.completeAfterLast ? std::optional<std::string>("split.example") : std::nullopt)
        << r.name;
    EXPECT_EQ(f.inner->sends, static_cast<int>(r.packets.size())) << r.name;
  }
}

// Packets that end sniffing without a result, and those that are only passed on.
TEST(QuicSniffer, PacketVerdicts) {
  auto good = readFixture("rfc9001_client_initial.bin");
  ASSERT_EQ(good.size(), 1200u);
  auto version2 = good;
  // Bytes 1 to 4 are the version field; an unsupported value is refused before any key is derived.
  version2[1] = 0x6b, version2[2] = 0x33, version2[3] = 0x43, version2[4] = 0xcf;
  auto tampered = good;
  // Byte 600 lies in the ciphertext, so a single flipped bit has to fail authentication.
  tampered[600] ^= 1;
  // The first byte lacks the long-header bit, so the packet is refused at once.
  std::vector<uint8_t> shortHeader = {0x40, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  // Packets of another type are ignored before decryption, so they leave the sender open for the
  // Initial that may follow.
  auto handshake = initialWith({{0x01}}, {.type = 2});
  auto zeroRtt = initialWith({{0x01}}, {.type = 1});
  // The first ACK reads as largest 5, delay 0, one further range, first range 0, then the pair 0
  // and 1. The second has no further ranges and ends with the ECN counts 1, 2 and 3.
  auto ping = initialWith({{0x01}, {0x02, 0x05, 0x00, 0x01, 0x00, 0x00, 0x01},
                           {0x03, 0x01, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03}});
  // Error code 1, frame type 0 and a two-byte reason, which must be skipped exactly for the rest
  // to parse.
  auto close = initialWith({{0x1c, 0x01, 0x00, 0x02, 'h', 'i'}});
  // This frame and the STREAM frame below decrypt correctly but have types that the frame walk
  // refuses.
  auto newToken = initialWith({{0x07, 0x01, 0xaa}});
  auto stream = initialWith({{0x08, 0x00, 0x01}});
  // Ends at 16500, past the limit of 16384, although the offset alone is within it.
  auto beyondLimit = initialWith({testutil::CryptoFrame(16000, std::vector<uint8_t>(500, 1))});
  // No padding here: zero bytes after these two would be read as the missing fields and make the
  // ACK whole.
  auto truncatedAck = initialWith({{0x02, 0x05}}, {.padTo = 0});
  auto dotHello = initialWith({testutil::CryptoFrame(0, testutil::BuildHandshake({.sni = "a.example."}))});
  auto noSni = initialWith({testutil::CryptoFrame(0, testutil::BuildHandshake({.sni = ""}))});
  auto draft29 = initialWith({testutil::CryptoFrame(0, testutil::BuildHandshake({.sni = "d29.example"}))},
                             {.version = kVersionDraft29});
  // Cut to 41 bytes. The header still declares 1182 bytes from offset 18, where only 23 are left,
  // so the length check refuses it.
  std::vector<uint8_t> tooShort(good.begin(), good.begin() + 22 + 19);
  // Byte 5 is the connection id length. Zero is refused although the version is known.
  std::vector<uint8_t> zeroDcid = {0xc3, 0, 0, 0, 1, 0, 0, 0};
  struct Row {
    const char* name;
    std::vector<uint8_t> packet;
    bool closed;
    std::optional<std::string> result;
  };
  // A row with closed = false is one where the sniffer keeps waiting for more packets. Only the
  // draft 29 row gives a name, which shows that the salt follows the version.
  const std::vector<Row> rows = {
      {"quic_v2", version2, true, std::nullopt},
      {"tampered", tampered, true, std::nullopt},
      {"short_header", shortHeader, true, std::nullopt},
      {"empty", {}, true, std::nullopt},
      {"zero_dcid", zeroDcid, true, std::nullopt},
      {"shorter_than_sample", tooShort, true, std::nullopt},
      {"handshake_ignored", handshake, false, std::nullopt},
      {"zero_rtt_ignored", zeroRtt, false, std::nullopt},
      {"ping_ack_go_on", ping, false, std::nullopt},
      {"connection_close_goes_on", close, false, std::nullopt},
      {"new_token", newToken, true, std::nullopt},
      {"stream", stream, true, std::nullopt},
      {"crypto_beyond_16384", beyondLimit, true, std::nullopt},
      {"truncated_ack", truncatedAck, true, std::nullopt},
      {"server_name_with_dot", dotHello, true, std::nullopt},
      {"no_server_name", noSni, true, std::nullopt},
      {"draft_29", draft29, true, "d29.example"},
  };
  for (const auto& r : rows) {
    Flow f;
    f.send(r.packet);
    EXPECT_EQ(f.sender->Closed(), r.closed) << r.name;
    EXPECT_EQ(f.sender->Result_(), r.result) << r.name;
    EXPECT_EQ(f.inner->sends, 1) << r.name << ": every packet is forwarded";
  }
}

// Without a complete ClientHello DoSniff ends sniffing at its wait limit; later packets are
// only forwarded.
TEST(QuicSniffer, DoSniffWaitLimit) {
  Flow f(std::chrono::milliseconds(30));
  f.send(initialWith({{0x01}}));
  constant::Metadata m;
  // Running out of time is a success without a name, not an error; the wrapped sender's DoSniff is
  // still called.
  ASSERT_TRUE(RunSync(oneThread().executor(), f.sender->DoSniff(m)));
  EXPECT_TRUE(f.sender->Closed());
  EXPECT_TRUE(f.replaced.empty());
  // This packet would give a name on an open sender. After the limit it must change nothing except
  // the forward count.
  f.send(readFixture("rfc9001_client_initial.bin"));
  EXPECT_EQ(f.sender->Result_(), std::nullopt);
  EXPECT_EQ(f.inner->sends, 2);
  EXPECT_EQ(f.inner->doSniffs, 1);
  f.sender->Close();
  EXPECT_EQ(f.inner->closes, 1);
}

// DoSniff waits without holding its thread: on a one-thread runtime another task runs while
// the sniff waits, and the ClientHello that arrives later still ends the wait with its name.
TEST(QuicSniffer, DoSniffWaitLeavesTheThreadFree) {
  // The limit is far above the 10 seconds allowed below, so the test cannot pass just because the
  // wait ran out.
  Flow f(std::chrono::seconds(30));
  auto ex = oneThread().executor();
  constant::Metadata m;
  std::promise<Result<void>> sniffed;
  auto done = sniffed.get_future();
  const auto start = std::chrono::steady_clock::now();
  // The coroutine keeps a reference to m, and the handler one to the promise; both live in this
  // frame, so the sniff must finish before the test returns.
  asio::co_spawn(ex, f.sender->DoSniff(m),
                 [&sniffed](std::exception_ptr, Result<void> r) { sniffed.set_value(std::move(r)); });
  // With one thread this task can finish only if the waiting sniff has given the thread up.
  EXPECT_EQ(RunSync(ex, []() -> Task<int> { co_return 7; }()), 7);
  EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the other task ran only after the sniff had ended";
  f.send(readFixture("rfc9001_client_initial.bin"));
  // An assertion rather than an expectation, since get() below would block if the sniff were still
  // waiting.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(f.replaced, std::vector<std::string>{"example.com"});
  EXPECT_EQ(f.inner->doSniffs, 1);
}

// Takes the shared pointers by value so that the coroutine frame keeps the sender and the result
// slot alive. The slot stays empty unless DoSniff returns.
Task<void> recordSniff(std::shared_ptr<QuicPacketSender> s, constant::Metadata* m,
                       std::shared_ptr<std::optional<Result<void>>> out) {
  *out = co_await s->DoSniff(*m);
}

// A cancelled awaiter ends the wait at once (long before the limit): the sniff gives the
// canceled error, sniffing ends, and the wrapped sender is not asked.
TEST(QuicSniffer, DoSniffEndsWhenItsAwaiterIsCancelled) {
  Flow f(std::chrono::seconds(30));
  f.send(initialWith({{0x01}}));
  constant::Metadata m;
  auto out = std::make_shared<std::optional<Result<void>>>();
  const auto start = std::chrono::steady_clock::now();
  // The || operator cancels the loser and waits for it to finish before it resumes, so out can be
  // read as soon as RunSync returns. Index 1 is the second operand, the 20 ms timer.
  auto race = RunSync(oneThread().executor(), [&]() -> Task<std::variant<std::monostate, bool>> {
    using namespace asio::experimental::awaitable_operators;
    co_return co_await OnStrand(recordSniff(f.sender, &m, out) || Sleep(std::chrono::milliseconds(20)));
  }());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(race.index(), 1u) << "the timer wins the race";
  ASSERT_TRUE(out->has_value()) << "the sniff ended before the race did";
  ASSERT_FALSE(**out);
  EXPECT_TRUE((*out)->error().Is(errors::Canceled()));
  EXPECT_TRUE(f.sender->Closed());
  EXPECT_TRUE(f.replaced.empty());
  // Unlike the wait limit, which still calls the wrapped sender once, cancellation stops before
  // it.
  EXPECT_EQ(f.inner->doSniffs, 0);
}

TEST(QuicSniffer, Settings) {
  QuicSniffer s{Ports{}};
  EXPECT_EQ(s.Protocol(), "quic");
  EXPECT_EQ(s.SupportNetwork(), NetWork::UDP);
  EXPECT_TRUE(s.SupportPort(443));
  // SniffData fails for this sniffer even though it accepts port 443 by default; the other tests
  // get names through QuicPacketSender instead.
  auto r = s.SniffData({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unsupported sniffer");
}

}  // namespace
}  // namespace lunvo::component::sniffer
