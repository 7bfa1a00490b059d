/*
 * Turns payload bytes into table-defined wire bytes and back, on top of another connection. On the
 * write side, Encode fills writeBuf_, which goes out in one inner write. On the read side, raw_
 * receives a chunk, Decode appends what it yields to pending_, and the caller is served from there
 * through pendingOff_. Decoder state lives in members, so a group may be cut anywhere between
 * reads. Read and Write each reuse their own buffers across a suspension, so a connection can have
 * at most one read and one write in progress.
 */
#include "transport/sudoku/obfs_conn.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace lunvo::transport::sudoku {

namespace {

constexpr size_t kRawRead = 32 * 1024;

// The 24 orders of (0, 1, 2, 3), lexicographic.
constexpr auto kPerms = [] {
  // The copy is taken before each step, so entry 0 is the identity order; the step after the last
  // entry merely wraps around.
  std::array<std::array<uint8_t, 4>, 24> p{};
  std::array<uint8_t, 4> cur{0, 1, 2, 3};
  for (auto& e : p) {
    e = cur;
    std::next_permutation(cur.begin(), cur.end());
  }
  return p;
}();

uint64_t secureSeed() {
  uint8_t b[8];
  if (RAND_bytes(b, sizeof b) != 1) {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  }
  uint64_t v = 0;
  for (uint8_t x : b) v = v << 8 | x;
  return v;
}

// Scales a percentage to a fraction of 2^32, rounding down: 50 gives 2^31 and 100 gives 2^32. The
// latter does not fit in 32 bits, which is why thresholds are 64-bit.
uint64_t thresholdOf(int64_t pct) { return static_cast<uint64_t>(pct) * (uint64_t{1} << 31) / 50; }

// Needs off <= pending.size(). A short b leaves the rest for the next call; once everything is
// taken, the buffer and offset restart at zero and the capacity is kept.
size_t takePending(std::vector<uint8_t>& pending, size_t& off, std::span<std::byte> b) {
  const size_t n = std::min(b.size(), pending.size() - off);
  std::memcpy(b.data(), pending.data() + off, n);
  off += n;
  if (off == pending.size()) {
    pending.clear();
    off = 0;
  }
  return n;
}

// Erases only when at least half is consumed, so the bytes moved never outnumber those dropped:
// with size 10 and off 5, five move.
void compactPending(std::vector<uint8_t>& pending, size_t& off) {
  if (off > 0 && off >= pending.size() / 2) {
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(off));
    off = 0;
  }
}

// Succeeds without doing anything when no connection in the chain offers a write close.
Result<void> closeWriteOf(NetConn* inner) {
  if (auto* w = FindInChain<WriteCloser>(inner)) return w->CloseWrite();
  return {};
}
Result<void> closeReadOf(NetConn* inner) {
  if (auto* r = FindInChain<ReadCloser>(inner)) return r->CloseRead();
  return {};
}

}  // namespace

const Error& ErrMapMiss() {
  static const Error e = Error::New("INVALID_SUDOKU_MAP_MISS");
  return e;
}

SudokuRand::SudokuRand() : SudokuRand(secureSeed()) {}

// The state only steps by an odd constant, so it passes through all 2^64 values before repeating.
// The mixing works on a copy and never feeds back.
uint64_t SudokuRand::Uint64() {
  state_ += 0x9E3779B97F4A7C15ull;
  uint64_t z = state_;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

Padding::Padding(SudokuRand& rng, int64_t min, int64_t max) {
  min = std::max<int64_t>(min, 0);
  // Raising max comes before the cap at 100, so 50/20 becomes 50/50 and 150/300 becomes 100/100.
  max = std::max(max, min);
  min = std::min<int64_t>(min, 100);
  max = std::min<int64_t>(max, 100);
  const uint64_t lo = thresholdOf(min), hi = thresholdOf(max);
  // Scales a 32-bit draw onto the range from lo up to, but not including, hi. The product cannot
  // overflow: hi - lo is at most 2^32 and the draw is below 2^32.
  threshold_ = hi <= lo ? lo : lo + ((uint64_t{rng.Uint32()} * (hi - lo)) >> 32);
}

// The two extremes answer without a draw, so they leave the generator where it was.
bool Padding::Should(SudokuRand& rng) const {
  if (threshold_ == 0) return false;
  if (threshold_ >= (uint64_t{1} << 32)) return true;
  return rng.Uint32() < threshold_;
}

// ---- SudokuConn ----

SudokuConn::SudokuConn(NetConnPtr&& inner, TablePtr table, int64_t padMin, int64_t padMax, bool record)
    : BasicForwardingConn(std::move(inner)), table_(std::move(table)), padding_(rng_, padMin, padMax),
      raw_(kRawRead) {
  writeBuf_.reserve(4096);
  pending_.reserve(4096);
  recording_ = record;
}

void SudokuConn::Encode(std::span<const uint8_t> payload, std::vector<uint8_t>& out) {
  out.clear();
  if (payload.empty()) return;
  // At most nine bytes per payload byte (four hints, five padding chances) and a last padding
  // chance. Written through a local pointer with a local generator: stores through a byte
  // pointer may alias the members, which would otherwise be reloaded for every output byte.
  out.resize(payload.size() * 9 + 1);
  uint8_t* o = out.data();
  const Table& table = *table_;
  const auto& pool = table.PaddingPool;
  const int poolSize = static_cast<int>(pool.size());
  const Padding padding = padding_;
  SudokuRand rng = rng_;
  auto pad = [&] {
    if (padding.Should(rng)) *o++ = pool[static_cast<size_t>(rng.Intn(poolSize))];
  };
  for (uint8_t b : payload) {
    pad();
    // Needs at least one group for each byte value: Intn(0) returns 0, which would index an empty
    // list.
    const auto& groups = table.EncodeTable[b];
    const auto& g = groups[static_cast<size_t>(rng.Intn(static_cast<int>(groups.size())))];
    const auto& order = kPerms[static_cast<size_t>(rng.Intn(24))];
    for (uint8_t j : order) {
      pad();
      *o++ = g[j];
    }
  }
  pad();
  // Stores the advanced generator back; otherwise the next call would repeat the same padding and
  // group choices.
  rng_ = rng;
  out.resize(static_cast<size_t>(o - out.data()));
}

Result<void> SudokuConn::Decode(std::span<const uint8_t> raw) {
  // Works on locals and a pre-sized output: stores through a byte pointer may alias the
  // members, which would otherwise be reloaded for every input byte.
  const Table& table = *table_;
  const auto& hint = table.Layout().hintTable;
  std::array<uint8_t, 4> hints = hints_;
  int count = hintCount_;
  const size_t base = pending_.size();
  // Upper bound, reached when every raw byte is a hint: with 2 hints held over and 7 raw bytes, at
  // most (7 + 2) / 4 = 2 bytes come out. The final resize trims what padding left unused.
  pending_.resize(base + (raw.size() + static_cast<size_t>(count)) / 4);
  uint8_t* out = pending_.data() + base;
  size_t made = 0;
  for (uint8_t c : raw) {
    if (!hint[c]) continue;
    hints[static_cast<size_t>(count++)] = c;
    if (count < 4) continue;
    // Reset before the lookup, so a failed group is not carried into a later call.
    count = 0;
    // Encode shuffles the four hints, so the lookup has to accept them in whatever order they
    // arrive.
    auto v = table.Decode(hints[0], hints[1], hints[2], hints[3]);
    if (!v) {
      pending_.resize(base + made);
      hints_ = hints;
      hintCount_ = count;
      return Fail(ErrMapMiss());
    }
    out[made++] = *v;
  }
  pending_.resize(base + made);
  hints_ = hints;
  hintCount_ = count;
  return {};
}

Task<Result<size_t>> SudokuConn::Read(std::span<std::byte> b) {
  if (b.empty()) co_return size_t{0};
  if (pendingOff_ < pending_.size()) co_return takePending(pending_, pendingOff_, b);
  if (failed_) co_return Fail(failed_);
  // A chunk may hold only padding or part of a group, so this keeps reading until at least one
  // byte is decoded or an error occurs.
  for (;;) {
    auto r = co_await inner_->Read(std::as_writable_bytes(std::span(raw_)));
    if (!r) co_return Fail(r.error());
    const std::span<const uint8_t> chunk(raw_.data(), *r);
    // The first check spares the lock when recording is off. The second, under the lock, catches a
    // StopRecording that ran in between; without it, bytes would land in the cleared recorder.
    // Recording precedes Decode, so a chunk that fails to decode is still kept.
    if (recording_.load(std::memory_order_acquire)) {
      std::lock_guard lk(recordMu_);
      if (recording_.load(std::memory_order_relaxed)) recorder_.insert(recorder_.end(), chunk.begin(), chunk.end());
    }
    compactPending(pending_, pendingOff_);
    if (auto d = Decode(chunk); !d) {
      // Remembered so that later reads report the map miss again instead of decoding from an
      // arbitrary point. Errors of the inner connection are not stored.
      failed_ = d.error();
      co_return Fail(failed_);
    }
    if (pendingOff_ < pending_.size()) co_return takePending(pending_, pendingOff_, b);
  }
}

Task<Result<size_t>> SudokuConn::Write(std::span<const std::byte> b) {
  if (b.empty()) co_return size_t{0};
  Encode(std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()), writeBuf_);
  auto w = co_await inner_->Write(std::as_bytes(std::span(writeBuf_)));
  if (!w) co_return Fail(w.error());
  // Reports payload bytes, not the larger number put on the wire.
  co_return b.size();
}

Result<void> SudokuConn::CloseWrite() { return closeWriteOf(inner_.get()); }
Result<void> SudokuConn::CloseRead() { return closeReadOf(inner_.get()); }

void SudokuConn::StopRecording() {
  std::lock_guard lk(recordMu_);
  recording_ = false;
  recorder_.clear();
  // clear() alone would keep the capacity allocated.
  recorder_.shrink_to_fit();
}

std::vector<uint8_t> SudokuConn::GetBufferedAndRecorded() {
  std::lock_guard lk(recordMu_);
  return recorder_;
}

// ---- PackedConn ----

PackedConn::PackedConn(NetConnPtr&& inner, TablePtr table, int64_t padMin, int64_t padMax)
    : BasicForwardingConn(std::move(inner)), table_(std::move(table)), padding_(rng_, padMin, padMax),
      padMarker_(table_->Layout().padMarker), raw_(kRawRead) {
  // The marker is left out because the reader drops its partial bits on seeing it; used as padding
  // inside a group, it would lose payload.
  for (uint8_t p : table_->PaddingPool) {
    if (p != padMarker_) padPool_.push_back(p);
  }
  if (padPool_.empty()) padPool_.push_back(padMarker_);
  writeBuf_.reserve(4096);
  pending_.reserve(4096);
}

void PackedConn::maybePad(std::vector<uint8_t>& out) {
  if (padding_.Should(rng_)) forcedPad(out);
}
void PackedConn::forcedPad(std::vector<uint8_t>& out) {
  out.push_back(padPool_[static_cast<size_t>(rng_.Intn(static_cast<int>(padPool_.size())))]);
}
// Emits the oldest six bits first and masks them off, leaving fewer than six. After pushing 0xA5
// onto an empty buffer, group 0x29 goes out and the two bits 01 remain.
void PackedConn::drain(std::vector<uint8_t>& out) {
  while (bitCount_ >= 6) {
    bitCount_ -= 6;
    const auto g = static_cast<size_t>((bitBuf_ >> bitCount_) & 0x3F);
    bitBuf_ = bitCount_ == 0 ? 0 : bitBuf_ & ((uint64_t{1} << bitCount_) - 1);
    maybePad(out);
    out.push_back(table_->Layout().encodeGroup[g]);
  }
}
void PackedConn::push(uint8_t byte, std::vector<uint8_t>& out) {
  bitBuf_ = bitBuf_ << 8 | byte;
  bitCount_ += 8;
  drain(out);
}
// Fills the last group with zero bits on the right: the 01 left from 0xA5 becomes 0x10. The marker
// then makes the reader discard the fill, which would otherwise shift every bit of the next write.
void PackedConn::closeGroup(std::vector<uint8_t>& out) {
  if (bitCount_ <= 0) return;
  const auto g = static_cast<size_t>((bitBuf_ << (6 - bitCount_)) & 0x3F);
  bitBuf_ = 0;
  bitCount_ = 0;
  maybePad(out);
  out.push_back(table_->Layout().encodeGroup[g]);
  out.push_back(padMarker_);
}

void PackedConn::Encode(std::span<const uint8_t> p, std::vector<uint8_t>& out) {
  out.clear();
  const size_t n = p.size();
  if (n == 0) return;
  out.reserve(3 * n / 2 + 32);
  const auto& enc = table_->Layout().encodeGroup;
  // Leading padding: one or two forced pads.
  for (int i = 0;; ++i) {
    // The limit is redrawn on each pass: the first pass always pads, the second does so half the
    // time, and the third always stops.
    const int k = rng_.Intn(2) + 1;
    if (i >= k) break;
    forcedPad(out);
  }
  size_t pos = 0;
  int gap = rng_.Intn(2) + 1, counter = 0;
  // For the first 14 bytes, a pad follows every one or two payload bytes whatever the padding
  // rate, with the gap redrawn after each pad.
  for (; pos < std::min<size_t>(n, 14); ++pos) {
    push(p[pos], out);
    if (++counter >= gap) {
      forcedPad(out);
      gap = rng_.Intn(2) + 1;
      counter = 0;
    }
  }
  while (bitCount_ > 0 && pos < n) push(p[pos++], out);
  // This loop bypasses bitBuf_, so the buffer must be empty here. Fourteen bytes are 112 bits,
  // which leaves 4 over; the alignment loop above pushes one more byte, making 120 bits or exactly
  // 20 groups.
  for (; pos + 3 <= n; pos += 3) {
    const uint8_t b0 = p[pos], b1 = p[pos + 1], b2 = p[pos + 2];
    // Splits 24 bits into four groups: 0x00, 0x10, 0x83 give 0, 1, 2, 3.
    const std::array<uint8_t, 4> gs{static_cast<uint8_t>(b0 >> 2), static_cast<uint8_t>(((b0 & 3) << 4) | (b1 >> 4)),
                                    static_cast<uint8_t>(((b1 & 0x0F) << 2) | (b2 >> 6)), static_cast<uint8_t>(b2 & 0x3F)};
    for (uint8_t g : gs) {
      maybePad(out);
      out.push_back(enc[g]);
    }
  }
  for (; pos < n; ++pos) push(p[pos], out);
  // Every call ends on a closed group, so the peer can decode a whole write without waiting for
  // the next one, and the next call starts with no bits pending.
  closeGroup(out);
  maybePad(out);
}

Result<void> PackedConn::Decode(std::span<const uint8_t> raw) {
  const auto& l = table_->Layout();
  for (uint8_t c : raw) {
    if (l.hintTable[c]) {
      if (!l.groupValid[c]) return Fail(ErrMapMiss());
      readBitBuf_ = (readBitBuf_ << 6) | l.decodeGroup[c];
      readBits_ += 6;
      // At most 6 bits are held before a group is added, so a group completes at most one byte.
      // Groups 0x29 and 0x10 make 12 bits, 0xA50: the top eight give 0xA5 and four zero bits stay
      // until the marker clears them.
      if (readBits_ >= 8) {
        readBits_ -= 8;
        pending_.push_back(static_cast<uint8_t>(readBitBuf_ >> readBits_));
        readBitBuf_ &= (uint64_t{1} << readBits_) - 1;
      }
    } else if (c == padMarker_) {
      readBitBuf_ = 0;
      readBits_ = 0;
    }
  }
  return {};
}

Task<Result<size_t>> PackedConn::Read(std::span<std::byte> b) {
  if (b.empty()) co_return size_t{0};
  if (pendingOff_ < pending_.size()) co_return takePending(pending_, pendingOff_, b);
  for (;;) {
    auto r = co_await inner_->Read(std::as_writable_bytes(std::span(raw_)));
    if (!r) {
      // Fewer than eight bits can be left at the end of the stream, too few for a byte, so they
      // are dropped.
      if (r.error().Is(errors::EOF_())) {
        readBitBuf_ = 0;
        readBits_ = 0;
      }
      co_return Fail(r.error());
    }
    compactPending(pending_, pendingOff_);
    if (auto d = Decode(std::span<const uint8_t>(raw_.data(), *r)); !d) co_return Fail(d.error());
    if (pendingOff_ < pending_.size()) co_return takePending(pending_, pendingOff_, b);
  }
}

Task<Result<size_t>> PackedConn::Write(std::span<const std::byte> b) {
  if (b.empty()) co_return size_t{0};
  Encode(std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()), writeBuf_);
  auto w = co_await inner_->Write(std::as_bytes(std::span(writeBuf_)));
  if (!w) co_return Fail(w.error());
  co_return b.size();
}

// Shares writeBuf_ with Write, so the two must not overlap. Nothing is sent when no bits are
// pending and the padding draw says no.
Task<Result<void>> PackedConn::Flush() {
  writeBuf_.clear();
  closeGroup(writeBuf_);
  maybePad(writeBuf_);
  if (writeBuf_.empty()) co_return Result<void>{};
  auto w = co_await inner_->Write(std::as_bytes(std::span(writeBuf_)));
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

Result<void> PackedConn::CloseWrite() { return closeWriteOf(inner_.get()); }
Result<void> PackedConn::CloseRead() { return closeReadOf(inner_.get()); }

std::unique_ptr<SudokuConn> NewConn(NetConnPtr&& conn, TablePtr table, int64_t padMin, int64_t padMax, bool record) {
  return std::make_unique<SudokuConn>(std::move(conn), std::move(table), padMin, padMax, record);
}

// The table must not be null, since the constructor reads its layout and padding pool at once. The
// new connection takes over conn.
std::unique_ptr<PackedConn> NewPackedConn(NetConnPtr&& conn, TablePtr table, int64_t padMin, int64_t padMax) {
  return std::make_unique<PackedConn>(std::move(conn), std::move(table), padMin, padMax);
}

}  // namespace lunvo::transport::sudoku
