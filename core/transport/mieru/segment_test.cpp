// The segment codec: metadata layout and its refusals, keys by time slot, sealing (tampered
// bytes and wrong keys refused, padding in the clear), and the reader over split reads.
#include "transport/mieru/segment.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/base/clock.h"
#include "common/base/testing/fuzz_conn.h"
#include "transport/mieru/session.h"

namespace lunvo::transport::mieru {
namespace {

using common::base::testing::FuzzConn;
using common::base::testing::RunToEnd;

constexpr uint32_t kNow = 29'000'000;  // minutes

struct MetaCase {
  std::string name;
  Metadata m;
  std::vector<std::pair<size_t, uint8_t>> bytes;  // offset, expected byte
};

class MetadataLayout : public ::testing::TestWithParam<MetaCase> {};

TEST_P(MetadataLayout, EncodesAtFixedOffsetsAndDecodesBack) {
  const auto& c = GetParam();
  const auto b = EncodeMetadata(c.m);
  for (auto [at, v] : c.bytes) EXPECT_EQ(b[at], v) << "offset " << at;
  auto d = DecodeMetadata(b, kNow);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(*d, c.m);
}

Metadata session() {
  Metadata m;
  m.type = SegmentType::OpenSessionRequest;
  m.timestamp = kNow;
  m.session_id = 0x01020304;
  m.seq = 0x0a0b0c0d;
  m.status = 7;
  m.payload_len = 0x0123;
  m.padding_len = 0xfe;
  return m;
}
Metadata data() {
  Metadata m;
  m.type = SegmentType::DataServerToClient;
  m.timestamp = kNow + 1;
  m.session_id = 0x11121314;
  m.seq = 5;
  m.unack_seq = 0x21222324;
  m.window = 0x3132;
  m.fragment = 9;
  m.payload_len = 0x4000;
  m.padding_len = 3;
  return m;
}

INSTANTIATE_TEST_SUITE_P(
    Mieru, MetadataLayout,
    ::testing::Values(MetaCase{"session", session(),
                               {{0, 2}, {1, 0}, {2, 0x01}, {6, 0x01}, {9, 0x04}, {10, 0x0a}, {13, 0x0d}, {14, 7},
                                {15, 0x01}, {16, 0x23}, {17, 0xfe}, {18, 0}, {31, 0}}},
                      MetaCase{"data", data(),
                               {{0, 7}, {6, 0x11}, {9, 0x14}, {13, 5}, {14, 0x21}, {17, 0x24}, {18, 0x31}, {19, 0x32},
                                {20, 9}, {21, 0}, {22, 0x40}, {23, 0x00}, {24, 3}, {31, 0}}}),
    [](const auto& i) { return i.param.name; });

TEST(MieruMetadata, RefusesMalformedBlocks) {
  struct Case {
    std::string name;
    std::function<void(std::array<uint8_t, kMetadataSize>&)> edit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"unknown_type", [](auto& b) { b[0] = 10; }, "invalid segment type: 10"},
      {"reserved_byte_1", [](auto& b) { b[1] = 1; }, "metadata has non-zero reserved bytes"},
      {"session_tail", [](auto& b) { b[31] = 1; }, "metadata has non-zero reserved bytes"},
      {"payload_too_large", [](auto& b) { b[15] = 0x40, b[16] = 0x01; }, "payload too large: 16385"},
      {"too_old", [](auto& b) { b[5] = uint8_t(b[5] - 6); }, "segment timestamp out of range"},
      {"too_new", [](auto& b) { b[5] = uint8_t(b[5] + 6); }, "segment timestamp out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Metadata m = session();
    m.payload_len = 10;
    auto b = EncodeMetadata(m);
    c.edit(b);
    auto d = DecodeMetadata(b, kNow);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), c.error);
  }
  // Five minutes either way still pass.
  Metadata m = session();
  m.timestamp = kNow - 5;
  EXPECT_TRUE(DecodeMetadata(EncodeMetadata(m), kNow));
  m.timestamp = kNow + 5;
  EXPECT_TRUE(DecodeMetadata(EncodeMetadata(m), kNow));
  // Data segments check their own reserved bytes: the prefix padding and the tail.
  auto b = EncodeMetadata(data());
  b[21] = 1;
  EXPECT_FALSE(DecodeMetadata(b, kNow));
}

TEST(MieruKeys, SlotIsTheNearestTwoMinutes) {
  const std::vector<std::pair<int64_t, int64_t>> cases = {
      {0, 0}, {59, 0}, {60, 120}, {179, 120}, {180, 240}, {1'700'000'039, 1'700'000'040}, {-61, -120}, {-60, 0}};
  for (auto [t, slot] : cases) EXPECT_EQ(KeySlot(t), slot) << t;
  const auto h = HashPassword("u", "p");
  EXPECT_EQ(DeriveKey(h, 60), DeriveKey(h, 179));
  EXPECT_NE(DeriveKey(h, 59), DeriveKey(h, 60));
  // The key depends on both user name and password.
  EXPECT_NE(HashPassword("u", "p"), HashPassword("v", "p"));
  EXPECT_NE(HashPassword("u", "p"), HashPassword("u", "q"));
  EXPECT_NE(HashPassword("ab", "c"), HashPassword("a", "bc"));
}

TEST(MieruKeys, ServerAcceptsTheNeighbouringSlotsOnly) {
  const auto h = HashPassword("u", "p");
  const int64_t server = 1'700'000'040;  // a slot start
  struct Case {
    int64_t client;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {server, true},        {server - 60, true},   {server - 61, true},  {server - 180, true},
      {server - 181, false}, {server + 179, true},  {server + 180, false}, {server + 59, true},
  };
  for (const auto& c : cases) {
    const Key k = DeriveKey(h, c.client);
    bool found = false;
    for (const Key& s : CandidateKeys(h, server)) found = found || s == k;
    EXPECT_EQ(found, c.accepted) << "client at " << c.client - server;
  }
}

TEST(MieruCipher, NonceAdvancesAndWrongKeyOrTamperIsRefused) {
  Key k{};
  k[0] = 1;
  Nonce n{};
  n[23] = 0xff;
  Cipher a(k, n), b(k, n);
  const std::vector<uint8_t> msg = {1, 2, 3};
  auto s1 = a.Seal(msg);
  EXPECT_EQ(a.NextNonce()[22], 1);  // carried into the next byte
  EXPECT_EQ(a.NextNonce()[23], 0);
  auto s2 = a.Seal(msg);
  EXPECT_NE(s1, s2);
  // Out of order: the second block does not open under the first nonce, and the failure leaves
  // the receiver where it was.
  EXPECT_FALSE(b.Open(s2));
  auto o1 = b.Open(s1);
  ASSERT_TRUE(o1);
  EXPECT_EQ(*o1, msg);
  auto o2 = b.Open(s2);
  ASSERT_TRUE(o2);
  Key other = k;
  other[31] ^= 1;
  EXPECT_FALSE(Cipher(other, n).Open(s1));
}

TEST(MieruNonce, CarriesTheUserHint) {
  for (int i = 0; i < 20; ++i) {
    const Nonce n = NewNonce("alice");
    EXPECT_TRUE(HintMatches(n, "alice"));
    EXPECT_FALSE(HintMatches(n, "bob"));
  }
}

// Reads every segment of wire with reads of at most step bytes.
Task<void> readAll(std::vector<uint8_t> wire, size_t step, Key k, Nonce n, std::vector<Segment>* out, Error* end) {
  FuzzConn c(wire, step, co_await asio::this_coro::executor);
  SegmentReader r(c, Cipher(k, n));
  for (;;) {
    auto s = co_await r.Next();
    if (!s) {
      *end = s.error();
      co_return;
    }
    out->push_back(std::move(*s));
  }
}

struct Wire {
  Key k{};
  Nonce n{};
  std::vector<uint8_t> bytes;
  std::vector<std::vector<uint8_t>> payloads;
  size_t firstPayloadAt = 0, firstPaddingAt = 0;
};

Wire threeSegments() {
  Wire w;
  w.k.fill(7);
  w.n.fill(3);
  Cipher c(w.k, w.n);
  w.payloads = {std::vector<uint8_t>(100, 0xaa), {}, std::vector<uint8_t>(kMaxPayload, 0x55)};
  for (size_t i = 0; i < w.payloads.size(); ++i) {
    Metadata m;
    m.type = SegmentType::DataClientToServer;
    m.timestamp = NowMinutes();
    m.session_id = 9;
    m.seq = uint32_t(i);
    std::vector<uint8_t> pad(i == 0 ? 17 : 0, 0x99);
    if (i == 0) {
      w.firstPayloadAt = kSealedMetadataSize;
      w.firstPaddingAt = kSealedMetadataSize + 100 + kTagSize;
    }
    auto seg = SealSegment(c, m, w.payloads[i], pad);
    w.bytes.insert(w.bytes.end(), seg.begin(), seg.end());
  }
  return w;
}

TEST(MieruSegmentReader, ReadsSegmentsWhateverTheReadSize) {
  const Wire w = threeSegments();
  for (size_t step : {size_t(0), size_t(1), size_t(7), size_t(48), size_t(4096)}) {
    SCOPED_TRACE(step);
    std::vector<Segment> got;
    Error end;
    ASSERT_TRUE(RunToEnd(readAll(w.bytes, step, w.k, w.n, &got, &end)));
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(got[i].payload, w.payloads[i]);
      EXPECT_EQ(got[i].meta.seq, i);
    }
    EXPECT_EQ(got[0].meta.padding_len, 17);
    EXPECT_TRUE(end.Is(errors::EOF_())) << end.message();
  }
}

TEST(MieruSegmentReader, TamperedBytesAndCutsAreRefused) {
  const Wire w = threeSegments();
  struct Case {
    std::string name;
    std::function<void(std::vector<uint8_t>&)> edit;
    size_t segments;  // read before the failure
    std::string error;
  };
  const std::vector<Case> cases = {
      {"metadata_byte", [](auto& b) { b[3] ^= 1; }, 0, "cipher: message authentication failed"},
      {"metadata_tag", [](auto& b) { b[kSealedMetadataSize - 1] ^= 1; }, 0, "cipher: message authentication failed"},
      {"payload_byte", [&](auto& b) { b[w.firstPayloadAt + 5] ^= 0x80; }, 0, "cipher: message authentication failed"},
      {"cut_inside_metadata", [](auto& b) { b.resize(20); }, 0, "unexpected EOF"},
      {"cut_inside_payload", [&](auto& b) { b.resize(w.firstPayloadAt + 10); }, 0, "unexpected EOF"},
      {"cut_inside_padding", [&](auto& b) { b.resize(w.firstPaddingAt + 3); }, 0, "unexpected EOF"},
      {"last_segment_tag", [](auto& b) { b.back() ^= 1; }, 2, "cipher: message authentication failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = w.bytes;
    c.edit(bytes);
    std::vector<Segment> got;
    Error end;
    ASSERT_TRUE(RunToEnd(readAll(bytes, 5, w.k, w.n, &got, &end)));
    EXPECT_EQ(got.size(), c.segments);
    EXPECT_EQ(end.message(), c.error);
  }
  // Padding travels in the clear: changing it changes nothing.
  auto bytes = w.bytes;
  bytes[w.firstPaddingAt + 2] ^= 0xff;
  std::vector<Segment> got;
  Error end;
  ASSERT_TRUE(RunToEnd(readAll(bytes, 0, w.k, w.n, &got, &end)));
  EXPECT_EQ(got.size(), 3u);
}

// Serves bytes in pieces of 5 and fails one read with a time-out at each of the given offsets,
// as a deadline does: the failed read moves nothing.
class TimingOutConn final : public common::base::testing::InertConn<> {
public:
  TimingOutConn(std::vector<uint8_t> in, std::vector<size_t> at, asio::any_io_executor ex)
      : in_(std::move(in)), at_(std::move(at)), ex_(std::move(ex)) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (!at_.empty() && pos_ >= at_.front()) {
      at_.erase(at_.begin());
      co_return Fail(errors::DeadlineExceeded());
    }
    if (pos_ >= in_.size()) co_return Fail(errors::EOF_());
    size_t n = std::min({b.size(), in_.size() - pos_, size_t(5)});
    if (!at_.empty()) n = std::min(n, at_.front() - pos_);
    std::memcpy(b.data(), in_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  asio::any_io_executor GetExecutor() const override { return ex_; }

private:
  std::vector<uint8_t> in_;
  std::vector<size_t> at_;
  size_t pos_ = 0;
  asio::any_io_executor ex_;
};

Task<void> readThroughTimeouts(std::vector<uint8_t> wire, std::vector<size_t> at, Key k, Nonce n, std::vector<Segment>* out,
                               int* timeouts) {
  TimingOutConn c(std::move(wire), std::move(at), co_await asio::this_coro::executor);
  SegmentReader r(c, Cipher(k, n));
  for (int i = 0; i < 100; ++i) {
    auto s = co_await r.Next();
    if (!s) {
      if (!s.error().Is(errors::DeadlineExceeded())) co_return;
      ++*timeouts;
      continue;
    }
    out->push_back(std::move(*s));
  }
}

TEST(MieruSegmentReader, ATimedOutReadLosesNothing) {
  const Wire w = threeSegments();
  // Inside the first metadata block, inside a payload, inside padding, at a segment boundary.
  const std::vector<size_t> at = {20, w.firstPayloadAt + 30, w.firstPaddingAt + 4, w.firstPaddingAt + 17};
  std::vector<Segment> got;
  int timeouts = 0;
  ASSERT_TRUE(RunToEnd(readThroughTimeouts(w.bytes, at, w.k, w.n, &got, &timeouts)));
  EXPECT_EQ(timeouts, 4);
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(got[i].payload, w.payloads[i]);
}

TEST(MieruSegment, LayoutIsMetadataPayloadPadding) {
  Key k{};
  Nonce n{};
  Cipher c(k, n);
  Metadata m;
  m.type = SegmentType::DataClientToServer;
  m.timestamp = NowMinutes();
  const std::vector<uint8_t> payload(33, 1), pad(9, 0xee);
  auto seg = SealSegment(c, m, payload, pad);
  ASSERT_EQ(seg.size(), kSealedMetadataSize + payload.size() + kTagSize + pad.size());
  EXPECT_TRUE(std::equal(pad.begin(), pad.end(), seg.end() - 9));
  // No payload: no sealed payload block at all.
  Cipher c2(k, n);
  EXPECT_EQ(SealSegment(c2, m, {}, {}).size(), kSealedMetadataSize);
  // The lengths come from the pieces, not from what the caller left in m.
  Cipher open(k, n);
  auto meta = open.Open(std::span(seg).first(kSealedMetadataSize));
  ASSERT_TRUE(meta);
  auto d = DecodeMetadata(std::span<const uint8_t, kMetadataSize>(meta->data(), kMetadataSize), NowMinutes());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->payload_len, 33);
  EXPECT_EQ(d->padding_len, 9);
}

}  // namespace
}  // namespace lunvo::transport::mieru
