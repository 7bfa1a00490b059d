// Feeds arbitrary bytes to the mieru segment reader as a peer's stream. The first byte picks the
// read size (bits 0-2, 0: whole reads), the reader (bit 3: the session stream, which also checks
// session and sequence, else the bare segment reader; bit 4: instead, each piece is one UDP
// packet for the packet opener) and the input's form (bit 7): raw bytes
// under a fixed key, or length-prefixed chunks that are sealed as data segments (so the fuzzer
// reaches the paths after a good tag; some low-entropy, with paddings) with one byte of the result flipped at the position the
// second byte names (0: none). Every payload handed over must match its metadata and the caps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/base/clock.h"
#include "common/base/testing/fuzz_conn.h"
#include "transport/mieru/session.h"
#include "transport/mieru/udp.h"

using namespace lunvo;
using namespace lunvo::transport::mieru;
using common::base::testing::FuzzConn;

namespace {

Key fixedKey() {
  Key k{};
  k.fill(7);
  return k;
}
Nonce fixedNonce() {
  Nonce n{};
  n.fill(3);
  return n;
}

// The plaintext length a segment's metadata announces.
size_t payloadOf(const Metadata& m) { return IsLowEntropyType(m.type) ? m.le_extracted_len : m.payload_len; }

Task<void> readSegments(std::vector<uint8_t> in, size_t step, size_t* total) {
  FuzzConn c(in, step, co_await asio::this_coro::executor);
  SegmentReader r(c, Cipher(fixedKey(), fixedNonce()));
  for (int i = 0; i < 100000; ++i) {
    auto s = co_await r.Next();
    if (!s) co_return;
    if (s->payload.size() != payloadOf(s->meta) || s->payload.size() > kMaxPayload) std::abort();
    *total += s->payload.size();
  }
}

Task<void> readSession(std::vector<uint8_t> in, size_t step, size_t* total) {
  auto c = std::make_unique<FuzzConn>(in, step, co_await asio::this_coro::executor);
  SessionConn s(std::move(c), true, 9, "u", fixedKey(), fixedNonce(), true, Cipher(fixedKey(), fixedNonce()));
  std::vector<std::byte> buf(700);
  for (int i = 0; i < 100000; ++i) {
    auto n = co_await s.Read(buf);
    if (!n) co_return;
    if (*n > buf.size()) std::abort();
    *total += *n;
  }
}

// Every third piece becomes a low-entropy segment (mode and rotation from its length), the
// others plain ones; paddings on both sides of the payload come from the length too.
std::vector<uint8_t> sealedPieces(std::span<const uint8_t> data) {
  static constexpr uint32_t kHalfMasks[] = {0x0f0f0f0f, 0x1f1f1f1f, 0x3f3f3f3f, 0x7f7f7f7f};
  Cipher c(fixedKey(), fixedNonce());
  std::vector<uint8_t> out;
  uint32_t seq = 1;
  for (auto piece : common::base::testing::SplitPieces(data)) {
    Metadata m;
    m.type = SegmentType::DataServerToClient;
    m.timestamp = NowMinutes();
    m.session_id = 9;
    m.seq = seq++;
    const std::vector<uint8_t> suffix(piece.size() % 5, 0), prefix(piece.size() % 3, 1);
    std::vector<uint8_t> seg;
    if (seq % 3 == 0) {
      m.type = SegmentType::DataServerToClientLowEntropy;
      m.le_mode = uint8_t(1 + piece.size() % 4);
      m.le_half_mask = kHalfMasks[m.le_mode - 1];
      m.le_rotation = uint8_t(piece.size() % 2 ? piece.size() % 16 : (piece.size() % 16) * 16);
      seg = SealLowEntropySegment(c, m, piece.first(std::min(piece.size(), kMaxLowEntropyFragment)), piece.size() % 7 == 0,
                                  suffix, prefix);
    } else {
      seg = SealSegment(c, m, piece.first(std::min(piece.size(), kMaxPayload)), suffix, prefix);
    }
    out.insert(out.end(), seg.begin(), seg.end());
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // Segment timestamps are checked against the clock: a fixed one keeps every input meaningful.
  static auto clock = std::make_shared<FakeClock>();
  ScopedClock at(clock);
  const size_t step = data[0] & 7;
  if (data[0] & 0x10) {
    for (auto piece : common::base::testing::SplitPieces(std::span(data + 1, size - 1))) {
      auto s = OpenPacket(fixedKey(), piece);
      if (s && (s->payload.size() != payloadOf(s->meta) || s->payload.size() > piece.size())) std::abort();
    }
    return 0;
  }
  std::vector<uint8_t> in;
  if (data[0] & 0x80) {
    in = sealedPieces(std::span(data + 2, size - 2));
    if (data[1] != 0 && !in.empty()) in[data[1] % in.size()] ^= 0x5a;
  } else {
    in.assign(data + 1, data + size);
  }
  size_t total = 0;
  const bool ok = (data[0] & 8) ? common::base::testing::RunToEnd(readSession(in, step, &total))
                                : common::base::testing::RunToEnd(readSegments(in, step, &total));
  if (!ok || total > in.size()) std::abort();
  return 0;
}
