/*
 * Computes Reed-Solomon parity over groups of datagrams and uses it to rebuild lost ones. Log and
 * power tables give the GF(2^8) arithmetic on which the matrix inversion and the shard sums rest.
 * The encoder numbers each part, caches its size-and-data bytes and emits parity once the group is
 * full. The decoder finds group and slot from the sequence id alone, so both ends must use the
 * same shard counts. It keeps parts until the group can be solved, then drops them and ignores
 * late arrivals.
 */
#include "transport/kcptun/fec.h"

#include <algorithm>
#include <array>

namespace lunvo::transport::kcptun {

namespace {

// Multiplies by adding logarithms: 2 * 0x80 has logs 1 + 7 = 8, and exp[8] is 0x1d. Zero has no
// logarithm, so each operation handles it apart.
struct Gf {
  std::array<uint8_t, 512> exp{};
  std::array<uint8_t, 256> log{};
  Gf() {
    unsigned x = 1;
    for (int i = 0; i < 255; ++i) {
      exp[size_t(i)] = uint8_t(x);
      log[x] = uint8_t(i);
      x <<= 1;
      if (x & 0x100) x ^= 0x11d;
    }
    // The second copy of the 255-step cycle spares a modulo: mul reaches index 508 at most and div
    // 509.
    for (int i = 255; i < 512; ++i) exp[size_t(i)] = exp[size_t(i - 255)];
  }
  uint8_t mul(uint8_t a, uint8_t b) const { return (a == 0 || b == 0) ? 0 : exp[size_t(log[a]) + log[b]]; }
  // b must not be zero; log[0] holds 0 and would act like the logarithm of 1.
  uint8_t div(uint8_t a, uint8_t b) const { return a == 0 ? 0 : exp[size_t(log[a]) + 255 - log[b]]; }
  uint8_t pow(uint8_t a, int n) const {
    // Tested before a == 0 so that 0^0 is 1, which the first Vandermonde row needs.
    if (n == 0) return 1;
    if (a == 0) return 0;
    return exp[size_t(log[a]) * size_t(n) % 255];
  }
};
const Gf& gf() {
  static const Gf g;
  return g;
}

using Matrix = std::vector<std::vector<uint8_t>>;

// Gauss-Jordan inversion; false for a singular matrix.
bool invert(Matrix m, Matrix& out) {
  const size_t n = m.size();
  out.assign(n, std::vector<uint8_t>(n, 0));
  for (size_t i = 0; i < n; ++i) out[i][i] = 1;
  for (size_t c = 0; c < n; ++c) {
    size_t p = c;
    while (p < n && m[p][c] == 0) ++p;
    if (p == n) return false;
    // Row swaps and scalings are applied to out as well, which turns its identity into the
    // inverse.
    std::swap(m[p], m[c]);
    std::swap(out[p], out[c]);
    const uint8_t inv = gf().div(1, m[c][c]);
    for (size_t k = 0; k < n; ++k) {
      m[c][k] = gf().mul(m[c][k], inv);
      out[c][k] = gf().mul(out[c][k], inv);
    }
    for (size_t r = 0; r < n; ++r) {
      if (r == c || m[r][c] == 0) continue;
      // A copy is needed, as the loop clears m[r][c] when k reaches c.
      const uint8_t f = m[r][c];
      for (size_t k = 0; k < n; ++k) {
        m[r][k] ^= gf().mul(f, m[c][k]);
        out[r][k] ^= gf().mul(f, out[c][k]);
      }
    }
  }
  return true;
}

// out ^= coef * in over the first in.size() bytes.
void mulAdd(std::vector<uint8_t>& out, uint8_t coef, std::span<const uint8_t> in) {
  if (coef == 0) return;
  const auto& g = gf();
  const size_t lc = g.log[coef];
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i]) out[i] ^= g.exp[lc + g.log[in[i]]];
  }
}

uint32_t rd32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

}  // namespace

ReedSolomon::ReedSolomon(int dataShards, int parityShards) : data_(dataShards), parity_(parityShards) {
  const size_t total = size_t(data_ + parity_), d = size_t(data_);
  Matrix vm(total, std::vector<uint8_t>(d));
  // Row r holds the powers of r. The rows differ only while the total is at most 256, because r is
  // cut to a byte.
  for (size_t r = 0; r < total; ++r)
    for (size_t c = 0; c < d; ++c) vm[r][c] = gf().pow(uint8_t(r), int(c));
  Matrix top(vm.begin(), vm.begin() + ptrdiff_t(d)), topInv;
  // The top rows are powers of distinct values, so this square can be inverted.
  invert(top, topInv);
  matrix_.assign(total, std::vector<uint8_t>(d, 0));
  for (size_t r = 0; r < total; ++r)
    for (size_t c = 0; c < d; ++c) {
      uint8_t v = 0;
      // Multiplying by the inverse makes the top square the identity, so data shards travel
      // unchanged, while any d rows stay solvable.
      for (size_t k = 0; k < d; ++k) v ^= gf().mul(vm[r][k], topInv[k][c]);
      matrix_[r][c] = v;
    }
}

void ReedSolomon::Encode(const std::vector<std::span<const uint8_t>>& data, std::vector<std::vector<uint8_t>>& parity) const {
  size_t len = 0;
  for (const auto& s : data) len = std::max(len, s.size());
  parity.assign(size_t(parity_), std::vector<uint8_t>(len, 0));
  for (size_t p = 0; p < size_t(parity_); ++p)
    for (size_t c = 0; c < size_t(data_); ++c) mulAdd(parity[p], matrix_[size_t(data_) + p][c], data[c]);
}

bool ReedSolomon::ReconstructData(std::vector<std::optional<std::vector<uint8_t>>>& shards) const {
  const size_t d = size_t(data_);
  std::vector<size_t> rows;
  size_t len = 0;
  // Takes the first d present shards; data comes before parity, so only as many parity shards are
  // used as data shards are missing.
  for (size_t i = 0; i < shards.size() && rows.size() < d; ++i) {
    if (shards[i]) {
      rows.push_back(i);
      len = std::max(len, shards[i]->size());
    }
  }
  if (rows.size() < d) return false;
  Matrix sub(d), inv;
  for (size_t i = 0; i < d; ++i) sub[i] = matrix_[rows[i]];
  if (!invert(sub, inv)) return false;
  for (size_t i = 0; i < d; ++i) {
    if (shards[i]) continue;
    std::vector<uint8_t> out(len, 0);
    // Row i of the inverse expresses data shard i through the d chosen shards. Those were all
    // present, so filling gaps never alters an input.
    for (size_t k = 0; k < d; ++k) mulAdd(out, inv[i][k], *shards[rows[k]]);
    shards[i] = std::move(out);
  }
  return true;
}

FecEncoder::FecEncoder(int dataShards, int parityShards)
    : data_(dataShards),
      paws_(uint32_t(0xffffffffull / uint64_t(dataShards + parityShards) * uint64_t(dataShards + parityShards))),
      rs_(dataShards, parityShards) {}

std::vector<std::vector<uint8_t>> FecEncoder::Encode(std::span<uint8_t> part) {
  for (int i = 0; i < 4; ++i) part[size_t(i)] = uint8_t(next_ >> (8 * i));
  part[4] = uint8_t(kFecTypeData);
  part[5] = uint8_t(kFecTypeData >> 8);
  // The size counts its own two bytes: 100 payload bytes make a part of 108 and a size of 102.
  const size_t size = part.size() - kFecHeaderSize;
  part[6] = uint8_t(size);
  part[7] = uint8_t(size >> 8);
  ++next_;
  // The cached bytes include the size field, so a rebuilt shard tells where its data ends and the
  // zero padding begins.
  cache_.emplace_back(part.begin() + kFecHeaderSize, part.end());
  std::vector<std::vector<uint8_t>> out;
  if (int(cache_.size()) < data_) return out;
  std::vector<std::span<const uint8_t>> shards(cache_.begin(), cache_.end());
  std::vector<std::vector<uint8_t>> parity;
  rs_.Encode(shards, parity);
  for (auto& p : parity) {
    std::vector<uint8_t> pkt(kFecHeaderSize + p.size());
    for (int i = 0; i < 4; ++i) pkt[size_t(i)] = uint8_t(next_ >> (8 * i));
    pkt[4] = uint8_t(kFecTypeParity);
    pkt[5] = uint8_t(kFecTypeParity >> 8);
    std::copy(p.begin(), p.end(), pkt.begin() + kFecHeaderSize);
    out.push_back(std::move(pkt));
    // With 13 shards per group paws_ is 4294967287, a multiple of 13, so id 0 again starts a
    // group.
    next_ = (next_ + 1) % paws_;  // the sequence wraps only at a group's end
  }
  cache_.clear();
  return out;
}

FecDecoder::FecDecoder(int dataShards, int parityShards) : data_(dataShards), parity_(parityShards), rs_(dataShards, parityShards) {}

std::vector<std::vector<uint8_t>> FecDecoder::Decode(std::span<const uint8_t> part) {
  std::vector<std::vector<uint8_t>> recovered;
  if (part.size() < kFecHeaderSize) return recovered;
  const uint32_t seq = rd32(part.data());
  const uint16_t type = uint16_t(part[4] | part[5] << 8);
  if (type != kFecTypeData && type != kFecTypeParity) return recovered;
  if (type == kFecTypeData && part.size() < kFecHeaderSizePlus2) return recovered;
  const uint32_t shardSize = uint32_t(data_ + parity_);
  // With 10 + 3 shards, id 27 belongs to the group starting at 26 and fills slot 1.
  const uint32_t begin = seq - seq % shardSize;
  const size_t index = seq % shardSize;
  auto [it, added] = groups_.try_emplace(begin);
  // Erasing other map entries leaves this reference valid, and the eviction below spares the entry
  // just added.
  Group& g = it->second;
  if (added) {
    g.shards.resize(shardSize);
    // Bounded memory: only the most recent groups are kept.
    while (groups_.size() > 8) groups_.erase(groups_.begin() == it ? std::next(groups_.begin()) : groups_.begin());
  }
  if (g.done || g.shards[index]) return recovered;
  g.shards[index] = std::vector<uint8_t>(part.begin() + kFecHeaderSize, part.end());
  ++g.count;
  int dataCount = 0;
  for (size_t i = 0; i < size_t(data_); ++i) dataCount += g.shards[i] ? 1 : 0;
  if (dataCount == data_) {
    // Nothing is left to rebuild. The emptied entry stays in the map so that late parity is
    // ignored.
    g.done = true;
    g.shards.assign(shardSize, std::nullopt);
    return recovered;
  }
  if (g.count < data_) return recovered;
  // Equal lengths: every present shard padded to the longest (a parity shard's length).
  size_t len = 0;
  for (const auto& s : g.shards)
    if (s) len = std::max(len, s->size());
  // Noted before the rebuild, which fills the gaps and would hide which shards were lost.
  std::vector<bool> missing(static_cast<size_t>(data_));
  for (size_t i = 0; i < size_t(data_); ++i) missing[i] = !g.shards[i];
  for (auto& s : g.shards)
    if (s) s->resize(len, 0);
  if (rs_.ReconstructData(g.shards)) {
    for (size_t i = 0; i < size_t(data_); ++i)
      if (missing[i]) recovered.push_back(std::move(*g.shards[i]));
  }
  g.done = true;
  g.shards.assign(shardSize, std::nullopt);
  return recovered;
}

}  // namespace lunvo::transport::kcptun
