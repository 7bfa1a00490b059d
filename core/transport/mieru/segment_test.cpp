// The segment codec: metadata layout and its refusals, keys by time slot (with known answers for
// the key, the user hint and one sealed segment, computed apart from this code), sealing
// (tampered bytes and wrong keys refused, paddings in the clear), the low-entropy encoding, and
// the reader over split reads.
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
  m.suffix_len = 0xfe;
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
  m.prefix_len = 0xa5;
  m.payload_len = 0x8000;
  m.suffix_len = 3;
  return m;
}
Metadata lowEntropy() {
  Metadata m = data();
  m.type = SegmentType::DataClientToServerLowEntropy;
  m.le_mode = 2;
  m.le_half_mask = 0x1f1f1f1f;
  m.le_extracted_len = 1001;
  m.payload_len = 1608;  // 201 chunks of 5 bytes, the last one short
  m.le_rotation = 0x30;
  return m;
}

INSTANTIATE_TEST_SUITE_P(
    Mieru, MetadataLayout,
    ::testing::Values(MetaCase{"session", session(),
                               {{0, 2}, {1, 0}, {2, 0x01}, {6, 0x01}, {9, 0x04}, {10, 0x0a}, {13, 0x0d}, {14, 7},
                                {15, 0x01}, {16, 0x23}, {17, 0xfe}, {18, 0}, {31, 0}}},
                      MetaCase{"data", data(),
                               {{0, 7}, {6, 0x11}, {9, 0x14}, {13, 5}, {14, 0x21}, {17, 0x24}, {18, 0x31}, {19, 0x32},
                                {20, 9}, {21, 0xa5}, {22, 0x80}, {23, 0x00}, {24, 3}, {1, 0}, {25, 0}, {31, 0}}},
                      MetaCase{"low_entropy", lowEntropy(),
                               {{0, 10}, {1, 2}, {21, 0xa5}, {22, 0x06}, {23, 0x48}, {24, 3}, {25, 0x1f}, {28, 0x1f},
                                {29, 0x03}, {30, 0xe9}, {31, 0x30}}}),
    [](const auto& i) { return i.param.name; });

TEST(MieruMetadata, RefusesMalformedBlocks) {
  struct Case {
    std::string name;
    Metadata m;
    std::function<void(std::array<uint8_t, kMetadataSize>&)> edit;
    std::string error;
  };
  Metadata small = session();
  small.payload_len = 10;
  const std::vector<Case> cases = {
      {"unknown_type", small, [](auto& b) { b[0] = 12; }, "invalid segment type: 12"},
      {"session_payload_too_large", small, [](auto& b) { b[15] = 0x04, b[16] = 0x01; }, "payload too large: 1025"},
      {"data_payload_too_large", data(), [](auto& b) { b[22] = 0x80, b[23] = 0x01; }, "payload too large: 32769"},
      {"too_old", small, [](auto& b) { b[5] = uint8_t(b[5] - 6); }, "segment timestamp out of range"},
      {"too_new", small, [](auto& b) { b[5] = uint8_t(b[5] + 6); }, "segment timestamp out of range"},
      {"low_entropy_mode_0", lowEntropy(), [](auto& b) { b[1] = 0; }, "invalid low-entropy mode: 0"},
      {"low_entropy_mode_5", lowEntropy(), [](auto& b) { b[1] = 5; }, "invalid low-entropy mode: 5"},
      {"low_entropy_mask_bits", lowEntropy(), [](auto& b) { b[25] = 0x3f; }, "invalid low-entropy mask"},
      {"low_entropy_rotation", lowEntropy(), [](auto& b) { b[31] = 0x31; }, "invalid low-entropy rotation: 49"},
      {"low_entropy_lengths", lowEntropy(), [](auto& b) { b[30] = 0xf0; }, "invalid low-entropy length"},
      {"low_entropy_extracted", lowEntropy(), [](auto& b) { b[29] = 0x80, b[30] = 0x01; }, "payload too large: 32769"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = EncodeMetadata(c.m);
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
}

TEST(MieruMetadata, TakesWhatAPeerMaySend) {
  // The largest payloads of each kind, and bytes a kind leaves unused filled in: a peer may set
  // them, the receiver ignores them.
  struct Case {
    std::string name;
    Metadata m;
    std::vector<size_t> unused;
  };
  Metadata bigSession = session();
  bigSession.payload_len = 1024;
  Metadata bigData = data();
  bigData.payload_len = 32768;
  Metadata bigLowEntropy = lowEntropy();
  bigLowEntropy.le_mode = 1;
  bigLowEntropy.le_half_mask = 0x0f0f0f0f;
  bigLowEntropy.le_extracted_len = 32764;
  bigLowEntropy.payload_len = 65528;
  const std::vector<Case> cases = {
      {"session", bigSession, {1, 18, 24, 31}},
      {"data", bigData, {1, 25, 28, 31}},
      {"low_entropy", bigLowEntropy, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = EncodeMetadata(c.m);
    for (size_t at : c.unused) b[at] = 0x5c;
    auto d = DecodeMetadata(b, kNow);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(*d, c.m);
  }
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

std::vector<uint8_t> unhex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}
template <size_t N>
std::vector<uint8_t> vec(const std::array<uint8_t, N>& a) {
  return {a.begin(), a.end()};
}

// Values computed apart from this code (Python's hashlib and an XChaCha20-Poly1305 built from
// the cryptography package's ChaCha20-Poly1305 and a hand-written HChaCha20).
TEST(MieruKnownAnswers, KeyOfAUserPasswordAndTime) {
  const auto hashed = HashPassword("alice", "secret");
  EXPECT_EQ(vec(hashed), unhex("67b378bdeeeb08cba0d9b00d6087d4b5873da34042df8d02a50a30d22982780c"));
  EXPECT_EQ(KeySlot(1'700'000'000), 1'700'000'040);
  EXPECT_EQ(vec(DeriveKey(hashed, 1'700'000'000)),
            unhex("5a6f31e64d069e26a69872e574c1fac00d5bad8595de4f01744b11ea596c315a"));
}

TEST(MieruKnownAnswers, TheHintCoversTheFirstSixteenNonceBytes) {
  Nonce n{};
  for (size_t i = 0; i < kNonceSize; ++i) n[i] = uint8_t(i);
  std::memcpy(n.data() + 20, unhex("4e3b9a70").data(), 4);
  EXPECT_TRUE(HintMatches(n, "alice"));
  // Bytes 16 to 19 are not covered; a hint over 20 bytes is not ours.
  n[17] ^= 0xff;
  EXPECT_TRUE(HintMatches(n, "alice"));
  std::memcpy(n.data() + 20, unhex("ec64f112").data(), 4);
  EXPECT_FALSE(HintMatches(n, "alice"));
}

TEST(MieruKnownAnswers, OneSealedSegment) {
  // A client's first data segment: the nonce (bytes 0-15 counting, 16-19 a0..a3, the hint),
  // prefix padding 11 22, payload "hello mieru", suffix padding 33 44 55, under alice's key.
  const auto key = DeriveKey(HashPassword("alice", "secret"), 1'700'000'000);
  Key k{};
  std::memcpy(k.data(), key.data(), kKeySize);
  const auto nonceBytes = unhex("000102030405060708090a0b0c0d0e0fa0a1a2a34e3b9a70");
  Nonce n{};
  std::memcpy(n.data(), nonceBytes.data(), kNonceSize);
  ASSERT_TRUE(HintMatches(n, "alice"));
  const auto want = unhex(
      "000102030405060708090a0b0c0d0e0fa0a1a2a34e3b9a707251f5b6d328cfecf643c1c47690b49c9589ead0229f5c252c09c72d539dd06f"
      "5d00365b6c57f29915083363bb469a211122652cd85000f50b2a6c853631fb4b35c4db239f69e7b8d995b5eb33334455");
  Metadata m;
  m.type = SegmentType::DataClientToServer;
  m.timestamp = 1'700'000'000 / 60;
  m.session_id = 0x01020304;
  m.seq = 1;
  m.window = 128;
  const std::string_view text = "hello mieru";
  const std::vector<uint8_t> payload(text.begin(), text.end()), prefix{0x11, 0x22}, suffix{0x33, 0x44, 0x55};
  Cipher c(k, n);
  auto seg = SealSegment(c, m, payload, suffix, prefix);
  std::vector<uint8_t> wire(n.begin(), n.end());
  wire.insert(wire.end(), seg.begin(), seg.end());
  EXPECT_EQ(wire, want);
  // And the reader takes the same bytes back.
  Cipher r(k, n);
  auto meta = r.Open(std::span(want).subspan(kNonceSize, kSealedMetadataSize));
  ASSERT_TRUE(meta);
  auto d = DecodeMetadata(std::span<const uint8_t, kMetadataSize>(meta->data(), kMetadataSize), m.timestamp);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->prefix_len, 2);
  EXPECT_EQ(d->suffix_len, 3);
  auto p = OpenSegmentRest(r, *d, std::span(want).subspan(kNonceSize + kSealedMetadataSize));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*p, payload);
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
  w.payloads = {std::vector<uint8_t>(100, 0xaa), {}, std::vector<uint8_t>(kMaxPayload, 0x55), std::vector<uint8_t>(7, 0x66)};
  for (size_t i = 0; i < w.payloads.size(); ++i) {
    Metadata m;
    m.type = SegmentType::DataClientToServer;
    m.timestamp = NowMinutes();
    m.session_id = 9;
    m.seq = uint32_t(i);
    // The first segment has both paddings, the last one a prefix only.
    std::vector<uint8_t> pad(i == 0 ? 17 : 0, 0x99), prefix(i == 0 ? 5 : i == 3 ? 255 : 0, 0x77);
    if (i == 0) {
      w.firstPayloadAt = kSealedMetadataSize + prefix.size();
      w.firstPaddingAt = w.firstPayloadAt + 100 + kTagSize;
    }
    auto seg = SealSegment(c, m, w.payloads[i], pad, prefix);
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
    ASSERT_EQ(got.size(), w.payloads.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].payload, w.payloads[i]);
      EXPECT_EQ(got[i].meta.seq, i);
    }
    EXPECT_EQ(got[0].meta.prefix_len, 5);
    EXPECT_EQ(got[0].meta.suffix_len, 17);
    EXPECT_EQ(got[3].meta.prefix_len, 255);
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
      {"last_segment_tag", [](auto& b) { b.back() ^= 1; }, 3, "cipher: message authentication failed"},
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
  // Paddings travel in the clear: changing them changes nothing.
  auto bytes = w.bytes;
  bytes[w.firstPaddingAt + 2] ^= 0xff;
  bytes[kSealedMetadataSize + 1] ^= 0xff;
  std::vector<Segment> got;
  Error end;
  ASSERT_TRUE(RunToEnd(readAll(bytes, 0, w.k, w.n, &got, &end)));
  ASSERT_EQ(got.size(), w.payloads.size());
  EXPECT_EQ(got[0].payload, w.payloads[0]);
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
  // Inside the first metadata block, inside the prefix padding, inside a payload, inside the
  // suffix padding, at a segment boundary.
  const std::vector<size_t> at = {20, kSealedMetadataSize + 2, w.firstPayloadAt + 30, w.firstPaddingAt + 4,
                                  w.firstPaddingAt + 17};
  std::vector<Segment> got;
  int timeouts = 0;
  ASSERT_TRUE(RunToEnd(readThroughTimeouts(w.bytes, at, w.k, w.n, &got, &timeouts)));
  EXPECT_EQ(timeouts, 5);
  ASSERT_EQ(got.size(), w.payloads.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].payload, w.payloads[i]);
}

TEST(MieruSegment, LayoutIsMetadataPrefixPayloadSuffix) {
  Key k{};
  Nonce n{};
  Cipher c(k, n);
  Metadata m;
  m.type = SegmentType::DataClientToServer;
  m.timestamp = NowMinutes();
  const std::vector<uint8_t> payload(33, 1), pad(9, 0xee), prefix(4, 0xdd);
  auto seg = SealSegment(c, m, payload, pad, prefix);
  ASSERT_EQ(seg.size(), kSealedMetadataSize + prefix.size() + payload.size() + kTagSize + pad.size());
  EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), seg.begin() + kSealedMetadataSize));
  EXPECT_TRUE(std::equal(pad.begin(), pad.end(), seg.end() - 9));
  // No payload: no sealed payload block at all.
  Cipher c2(k, n);
  EXPECT_EQ(SealSegment(c2, m, {}, {}).size(), kSealedMetadataSize);
  // Session metadata has no prefix length: none is written.
  Cipher c3(k, n);
  Metadata open = m;
  open.type = SegmentType::OpenSessionRequest;
  EXPECT_EQ(SealSegment(c3, open, {}, {}, prefix).size(), kSealedMetadataSize);
  // The lengths come from the pieces, not from what the caller left in m.
  Cipher r(k, n);
  auto meta = r.Open(std::span(seg).first(kSealedMetadataSize));
  ASSERT_TRUE(meta);
  auto d = DecodeMetadata(std::span<const uint8_t, kMetadataSize>(meta->data(), kMetadataSize), NowMinutes());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->payload_len, 33);
  EXPECT_EQ(d->prefix_len, 4);
  EXPECT_EQ(d->suffix_len, 9);
}

Metadata leMeta(uint8_t mode, uint32_t halfMask, uint8_t rotation) {
  Metadata m;
  m.type = SegmentType::DataClientToServerLowEntropy;
  m.timestamp = NowMinutes();
  m.le_mode = mode;
  m.le_half_mask = halfMask;
  m.le_rotation = rotation;
  return m;
}

TEST(MieruLowEntropy, TheDescribedVector) {
  Metadata m = leMeta(1, 0x0f0f0f0f, 0);
  m.le_extracted_len = 4;
  m.payload_len = 8;
  const std::vector<uint8_t> src{0x12, 0x34, 0x56, 0x78};
  EXPECT_EQ(LowEntropyEncode(m, src, false), unhex("0102030405060708"));
  EXPECT_EQ(LowEntropyEncode(m, src, true), unhex("f1f2f3f4f5f6f7f8"));
  for (auto enc : {unhex("0102030405060708"), unhex("f1f2f3f4f5f6f7f8")}) {
    auto d = LowEntropyDecode(m, enc);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(*d, src);
  }
}

TEST(MieruKnownAnswers, OneLowEntropySegment) {
  // Sealed and expanded apart from this code: key 07..07, nonce 03..03, mode 2 (half mask
  // 1f1f1f1f), rotation 3, padding bit 1, prefix padding 01, payload "low entropy data", suffix
  // padding 02 02.
  const auto wire = unhex(
      "8e044aab2034c6f0771943fb47d3ce492a9a70e703143635a84023123f2431b95d5a52d8d421335de3a1543810692f3401f5fbe1e3f8e3e3"
      "f6fc7cfe3dfe1fbe3ca79787f3bff39bb3fffffffffffffcf3103a348aa0b6dd4e696162a019e28f820202");
  Key k{};
  k.fill(7);
  Nonce n{};
  n.fill(3);
  auto clock = std::make_shared<FakeClock>();  // the segment's minute is 1,700,000,000 s
  ScopedClock at(clock);
  std::vector<Segment> got;
  Error end;
  ASSERT_TRUE(RunToEnd(readAll(wire, 0, k, n, &got, &end)));
  ASSERT_EQ(got.size(), 1u) << end.message();
  EXPECT_EQ(std::string(got[0].payload.begin(), got[0].payload.end()), "low entropy data");
  EXPECT_EQ(got[0].meta.le_mode, 2);
  EXPECT_EQ(got[0].meta.payload_len, 32);
  // Our encoder gives the same bytes.
  Cipher c(k, n);
  Metadata m = got[0].meta;
  const std::string_view text = "low entropy data";
  EXPECT_EQ(SealLowEntropySegment(c, m, std::vector<uint8_t>(text.begin(), text.end()), true, std::vector<uint8_t>(2, 2),
                                  std::vector<uint8_t>{1}),
            wire);
}

TEST(MieruLowEntropy, RotationMovesTheMaskPerChunk) {
  // Two chunks of mode 1, rotated right by 4 bits per chunk: the second chunk's mask is
  // f0f0f0f0f0f0f0f0, so its data sits in the high nibbles. Left by 4 bits (0x40) gives the same
  // mask for this one; left by 8 (0x80) leaves it where it was.
  const std::vector<uint8_t> src{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0};
  struct Case {
    uint8_t rotation;
    std::string encoded;
  };
  for (const Case& c : {Case{4, "010203040506070890a0b0c0d0e0f000"}, Case{0x40, "010203040506070890a0b0c0d0e0f000"},
                        Case{0x80, "0102030405060708090a0b0c0d0e0f00"}}) {
    SCOPED_TRACE(int(c.rotation));
    Metadata m = leMeta(1, 0x0f0f0f0f, c.rotation);
    m.le_extracted_len = 8;
    m.payload_len = 16;
    EXPECT_EQ(LowEntropyEncode(m, src, false), unhex(c.encoded));
    auto d = LowEntropyDecode(m, unhex(c.encoded));
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(*d, src);
  }
}

TEST(MieruLowEntropy, EveryModeAndRotationRoundTrips) {
  const uint32_t masks[] = {0x0f0f0f0f, 0x1f1f1f1f, 0x3f3f3f3f, 0x7f7f7f7f};
  std::vector<uint8_t> src(61);
  for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 37 + 1);
  for (uint8_t mode = 1; mode <= 4; ++mode)
    for (uint8_t rotation : {0, 3, 15, 0x10, 0xf0})
      for (bool pad : {false, true}) {
        SCOPED_TRACE(testing::Message() << int(mode) << "/" << int(rotation) << "/" << pad);
        Metadata m = leMeta(mode, masks[mode - 1], rotation);
        m.le_extracted_len = uint16_t(src.size());
        const auto enc = LowEntropyEncode(m, src, pad);
        m.payload_len = uint16_t(enc.size());
        EXPECT_EQ(enc.size(), (src.size() + mode + 2) / (mode + 3) * 8);
        ASSERT_TRUE(DecodeMetadata(EncodeMetadata(m), NowMinutes()));
        auto d = LowEntropyDecode(m, enc);
        ASSERT_TRUE(d) << d.error().message();
        EXPECT_EQ(*d, src);
      }
}

TEST(MieruLowEntropy, MixedPaddingIsRefused) {
  Metadata m = leMeta(1, 0x0f0f0f0f, 0);
  const std::vector<uint8_t> src{0x12, 0x34, 0x56, 0x78, 0x9a};  // the second chunk is short
  m.le_extracted_len = 5;
  m.payload_len = 16;
  const auto good = LowEntropyEncode(m, src, true);
  ASSERT_TRUE(LowEntropyDecode(m, good));
  struct Case {
    std::string name;
    size_t byte;
    uint8_t flip;
  };
  // A padding bit of the first chunk, of the second, and an unused data position of the short
  // last chunk (its selected bits above the one byte it carries).
  for (const Case& c : {Case{"first_chunk", 0, 0x80}, Case{"second_chunk", 9, 0x10}, Case{"unused_data_bits", 8, 0x01}}) {
    SCOPED_TRACE(c.name);
    auto bad = good;
    bad[c.byte] ^= c.flip;
    auto d = LowEntropyDecode(m, bad);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), "invalid low-entropy padding");
  }
}

TEST(MieruLowEntropy, TheReaderOpensLowEntropySegments) {
  Key k{};
  k.fill(5);
  Nonce n{};
  n.fill(9);
  Cipher c(k, n);
  std::vector<uint8_t> wire;
  std::vector<uint8_t> big(kMaxLowEntropyFragment);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i);
  const std::vector<std::vector<uint8_t>> payloads = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, big, {}};
  // Mode 1 for the first two (the largest fragment expands to 65,528 bytes), mode 4 for the last.
  const uint8_t modes[] = {1, 1, 4};
  for (size_t i = 0; i < payloads.size(); ++i) {
    Metadata m = leMeta(modes[i], modes[i] == 1 ? 0x0f0f0f0f : 0x7f7f7f7f, 0x10);
    auto seg = SealLowEntropySegment(c, m, payloads[i], i == 0, std::vector<uint8_t>(3, 0xcc), std::vector<uint8_t>(2, 0xbb));
    wire.insert(wire.end(), seg.begin(), seg.end());
  }
  std::vector<Segment> got;
  Error end;
  ASSERT_TRUE(RunToEnd(readAll(wire, 1000, k, n, &got, &end)));
  ASSERT_EQ(got.size(), payloads.size()) << end.message();
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].payload, payloads[i]);
  EXPECT_EQ(got[1].meta.payload_len, 65528);
  // The tag still guards the body: a data bit changed in the encoding fails the AEAD.
  auto bad = wire;
  bad[kSealedMetadataSize + 2 + 7] ^= 0x01;  // the first chunk's lowest data bit (mask 0f...)
  got.clear();
  ASSERT_TRUE(RunToEnd(readAll(bad, 0, k, n, &got, &end)));
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(end.message(), "cipher: message authentication failed");
}

}  // namespace
}  // namespace lunvo::transport::mieru
