/*
 * Hashes a byte stream as a tree of 1024-byte chunks. Update fills the open chunk block by block
 * and, once more input shows that the chunk is not the last, folds its chaining value into a stack
 * of finished subtrees. Finalize works on a copy of the open chunk's state, joins it with the
 * stacked values from the top down, and sets the root flag only for the output itself. The plain,
 * keyed and derivation modes share this path and differ in the key words and the mode flag.
 */
#include "common/crypto/blake3.h"

#include <algorithm>
#include <cstring>

namespace lunvo::common::crypto {

namespace {

constexpr std::array<uint32_t, 8> kIV = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                         0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::array<uint8_t, 16> kPermutation = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

constexpr uint32_t kChunkStart = 1 << 0;
constexpr uint32_t kChunkEnd = 1 << 1;
constexpr uint32_t kParent = 1 << 2;
constexpr uint32_t kRoot = 1 << 3;
constexpr uint32_t kKeyedHash = 1 << 4;
constexpr uint32_t kDeriveKeyContext = 1 << 5;
constexpr uint32_t kDeriveKeyMaterial = 1 << 6;

constexpr size_t kChunkLen = 1024;
constexpr size_t kBlockLen = 64;

inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline void g(std::array<uint32_t, 16>& s, int a, int b, int c, int d, uint32_t mx, uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

std::array<uint32_t, 16> compress(const std::array<uint32_t, 8>& cv, const std::array<uint32_t, 16>& block,
                                  uint64_t counter, uint32_t blockLen, uint32_t flags) {
  std::array<uint32_t, 16> s = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
                                kIV[0], kIV[1], kIV[2], kIV[3], uint32_t(counter), uint32_t(counter >> 32),
                                blockLen, flags};
  std::array<uint32_t, 16> m = block;
  for (int round = 0; round < 7; ++round) {
    g(s, 0, 4, 8, 12, m[0], m[1]);
    g(s, 1, 5, 9, 13, m[2], m[3]);
    g(s, 2, 6, 10, 14, m[4], m[5]);
    g(s, 3, 7, 11, 15, m[6], m[7]);
    g(s, 0, 5, 10, 15, m[8], m[9]);
    g(s, 1, 6, 11, 12, m[10], m[11]);
    g(s, 2, 7, 8, 13, m[12], m[13]);
    g(s, 3, 4, 9, 14, m[14], m[15]);
    // The permuted words serve the next round, so the seventh and last round skips the step.
    if (round < 6) {
      std::array<uint32_t, 16> p;
      for (size_t i = 0; i < 16; ++i) p[i] = m[kPermutation[i]];
      m = p;
    }
  }
  // The first eight words are the chaining value; the other eight, mixed with the input cv, are
  // used only by RootBytes, which emits all 64 bytes.
  for (size_t i = 0; i < 8; ++i) {
    s[i] ^= s[i + 8];
    s[i + 8] ^= cv[i];
  }
  return s;
}

std::array<uint32_t, 16> wordsOf(const std::array<uint8_t, 64>& b) {
  std::array<uint32_t, 16> w;
  for (size_t i = 0; i < 16; ++i)
    w[i] = uint32_t(b[4 * i]) | uint32_t(b[4 * i + 1]) << 8 | uint32_t(b[4 * i + 2]) << 16 | uint32_t(b[4 * i + 3]) << 24;
  return w;
}

std::array<uint32_t, 8> first8(const std::array<uint32_t, 16>& w) {
  std::array<uint32_t, 8> r;
  std::copy_n(w.begin(), 8, r.begin());
  return r;
}

}  // namespace

std::array<uint32_t, 8> Blake3::Output::ChainingValue() const { return first8(compress(cv, block, counter, blockLen, flags)); }

void Blake3::Output::RootBytes(std::span<uint8_t> out) const {
  // This block counter replaces the stored chunk counter. Each step yields 64 bytes, so a 131-byte
  // output takes three compressions and uses 3 bytes of the last; both inner loops test off
  // because out may end inside a word.
  uint64_t blockCounter = 0;
  size_t off = 0;
  while (off < out.size()) {
    const auto w = compress(cv, block, blockCounter++, blockLen, flags | kRoot);
    for (size_t i = 0; i < 16 && off < out.size(); ++i)
      for (int k = 0; k < 4 && off < out.size(); ++k) out[off++] = uint8_t(w[i] >> (8 * k));
  }
}

Blake3::Blake3(const std::array<uint32_t, 8>& key, uint32_t flags) : key_(key), flags_(flags) {
  chunk_.cv = key;
  chunk_.flags = flags;
}

Blake3::Blake3() : Blake3(kIV, 0) {}

// The delegated constructor has already copied kIV into the chunk, so the real key must be written
// to both key_ and chunk_.cv.
Blake3::Blake3(std::span<const uint8_t, kKeyLen> key) : Blake3(kIV, kKeyedHash) {
  for (size_t i = 0; i < 8; ++i)
    key_[i] = uint32_t(key[4 * i]) | uint32_t(key[4 * i + 1]) << 8 | uint32_t(key[4 * i + 2]) << 16 |
              uint32_t(key[4 * i + 3]) << 24;
  chunk_.cv = key_;
}

// Runs two hashes: the context text is hashed first and its 32 bytes become the key of the
// returned hasher. The keyed constructor set kKeyedHash in two places, so both are overwritten;
// otherwise the first chunk and the later ones would disagree on the mode.
Blake3 Blake3::DeriveKey(std::string_view context) {
  Blake3 ctx(kIV, kDeriveKeyContext);
  ctx.Update({reinterpret_cast<const uint8_t*>(context.data()), context.size()});
  std::array<uint8_t, 32> ck;
  ctx.Finalize(ck);
  Blake3 h{std::span<const uint8_t, 32>(ck)};
  h.flags_ = kDeriveKeyMaterial;
  h.chunk_.flags = kDeriveKeyMaterial;
  return h;
}

void Blake3::chunkUpdate(ChunkState& cs, std::span<const uint8_t> in) {
  while (!in.empty()) {
    // A full block waits until more bytes arrive, because the last block of a chunk needs
    // kChunkEnd, which only chunkOutput adds.
    if (cs.blockLen == kBlockLen) {
      const uint32_t start = cs.blocksCompressed == 0 ? kChunkStart : 0;
      cs.cv = first8(compress(cs.cv, wordsOf(cs.block), cs.counter, kBlockLen, cs.flags | start));
      ++cs.blocksCompressed;
      // A short final block is hashed with zero padding, so bytes of the previous block must not
      // remain here.
      cs.block.fill(0);
      cs.blockLen = 0;
    }
    const size_t take = std::min(kBlockLen - cs.blockLen, in.size());
    std::memcpy(cs.block.data() + cs.blockLen, in.data(), take);
    cs.blockLen = uint8_t(cs.blockLen + take);
    in = in.subspan(take);
  }
}

Blake3::Output Blake3::chunkOutput(const ChunkState& cs) {
  // A chunk of at most 64 bytes has a single block carrying both the start and end flags; empty
  // input takes this path with length 0.
  const uint32_t start = cs.blocksCompressed == 0 ? kChunkStart : 0;
  return Output{cs.cv, wordsOf(cs.block), cs.counter, cs.blockLen, cs.flags | start | kChunkEnd};
}

Blake3::Output Blake3::parentOutput(const std::array<uint32_t, 8>& left, const std::array<uint32_t, 8>& right) const {
  std::array<uint32_t, 16> block;
  std::copy(left.begin(), left.end(), block.begin());
  std::copy(right.begin(), right.end(), block.begin() + 8);
  return Output{key_, block, 0, kBlockLen, kParent | flags_};
}

// totalChunks includes the new chunk and must not be 0, or the loop would not end. With 4 chunks
// (binary 100) the stack holds a 2-chunk and a 1-chunk subtree; two merges leave one entry
// covering all 4.
void Blake3::pushChunk(std::array<uint32_t, 8> cv, uint64_t totalChunks) {
  // Merge completed subtrees: each trailing zero bit of the chunk count closes one.
  while ((totalChunks & 1) == 0) {
    cv = parentOutput(stack_[--stackLen_], cv).ChainingValue();
    totalChunks >>= 1;
  }
  stack_[stackLen_++] = cv;
}

void Blake3::Update(std::span<const uint8_t> in) {
  while (!in.empty()) {
    // A full chunk also stays open until more input comes, since it may be the root: after exactly
    // 2048 bytes the stack holds one value and the second chunk is still in chunk_.
    if (chunk_.Len() == kChunkLen) {
      const auto cv = chunkOutput(chunk_).ChainingValue();
      const uint64_t total = chunk_.counter + 1;
      pushChunk(cv, total);
      chunk_ = ChunkState{};
      chunk_.cv = key_;
      chunk_.counter = total;
      chunk_.flags = flags_;
    }
    const size_t take = std::min(kChunkLen - chunk_.Len(), in.size());
    chunkUpdate(chunk_, in.first(take));
    in = in.subspan(take);
  }
}

void Blake3::Finalize(std::span<uint8_t> out) const {
  Output o = chunkOutput(chunk_);
  // The top entry is the subtree directly left of the open chunk, so it joins first. Without
  // stacked entries the chunk itself is the root.
  for (size_t i = stackLen_; i > 0; --i) o = parentOutput(stack_[i - 1], o.ChainingValue());
  o.RootBytes(out);
}

std::array<uint8_t, 32> Blake3Hash(std::span<const uint8_t> in) {
  Blake3 h;
  h.Update(in);
  std::array<uint8_t, 32> out;
  h.Finalize(out);
  return out;
}

std::array<uint8_t, 32> Blake3KeyedHash(std::span<const uint8_t, 32> key, std::span<const uint8_t> in) {
  Blake3 h(key);
  h.Update(in);
  std::array<uint8_t, 32> out;
  h.Finalize(out);
  return out;
}

void Blake3DeriveKey(std::string_view context, std::span<const uint8_t> material, std::span<uint8_t> out) {
  Blake3 h = Blake3::DeriveKey(context);
  h.Update(material);
  h.Finalize(out);
}

}  // namespace lunvo::common::crypto
