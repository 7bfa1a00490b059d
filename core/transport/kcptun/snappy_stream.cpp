/*
 * Compresses what is written to an inner connection and restores what is read from it, one chunk
 * at a time. Write frames its whole input with SnappyFrame and passes the result on in one inner
 * write. Read gathers a chunk, checks and unpacks it into decoded_, then serves callers from there
 * until decodedOff_ reaches its end. The two directions share only the inner connection; each has
 * its own flag for the stream identifier.
 */
#include "transport/kcptun/snappy_stream.h"

#include <snappy-c.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "common/net/read_full.h"
#include "transport/kcptun/crypt.h"

namespace lunvo::transport::kcptun {

namespace {

constexpr size_t kMaxBlock = 65536;
constexpr uint8_t kStreamId[] = {0xff, 0x06, 0x00, 0x00, 's', 'N', 'a', 'P', 'p', 'Y'};

// Reader and writer both mask: Read masks the sum it computes and compares that with the one
// received, so nothing here undoes the rotation or the wrapping addition.
uint32_t maskedCrc(std::span<const uint8_t> d) {
  const uint32_t c = Crc32Reflected(d, 0x82F63B78u);
  return ((c >> 15) | (c << 17)) + 0xa282ead8u;
}

void put24(std::vector<uint8_t>& o, size_t v) {
  o.push_back(uint8_t(v));
  o.push_back(uint8_t(v >> 8));
  o.push_back(uint8_t(v >> 16));
}
void put32(std::vector<uint8_t>& o, uint32_t v) {
  for (int i = 0; i < 4; ++i) o.push_back(uint8_t(v >> (8 * i)));
}

}  // namespace

std::vector<uint8_t> SnappyFrame(std::span<const std::byte> data, bool first) {
  std::vector<uint8_t> out;
  out.reserve(sizeof kStreamId + data.size() + data.size() / 8 + 64);
  if (first) {
    for (uint8_t c : kStreamId) out.push_back(c);
  }
  // Sized for the worst case of a full block, so one buffer serves every round of the loop.
  std::vector<char> comp(snappy_max_compressed_length(kMaxBlock));
  while (!data.empty()) {
    const size_t n = std::min(data.size(), kMaxBlock);
    auto block = std::span(reinterpret_cast<const uint8_t*>(data.data()), n);
    // snappy_compress reads clen as the buffer's capacity and overwrites it with the compressed
    // size, so it must be set again for each block.
    size_t clen = comp.size();
    const bool ok = snappy_compress(reinterpret_cast<const char*>(block.data()), n, comp.data(), &clen) == SNAPPY_OK;
    const uint32_t crc = maskedCrc(block);
    // Compression has to save more than an eighth of the block, otherwise the block is stored: a
    // full block of 65536 bytes must shrink below 57344.
    if (ok && clen < n - n / 8) {
      out.push_back(0x00);
      // The length field counts the 4 checksum bytes too; a stored full block gives 65540, written
      // low byte first as 04 00 01.
      put24(out, clen + 4);
      put32(out, crc);
      out.insert(out.end(), comp.begin(), comp.begin() + ptrdiff_t(clen));
    } else {
      out.push_back(0x01);
      put24(out, n + 4);
      put32(out, crc);
      out.insert(out.end(), block.begin(), block.end());
    }
    data = data.subspan(n);
  }
  return out;
}

CompStream::CompStream(NetConnPtr&& conn) : WrappedConn(std::move(conn)) {}

Task<Result<size_t>> CompStream::Write(std::span<const std::byte> b) {
  auto frame = SnappyFrame(b, !wroteHeader_);
  auto w = co_await inner_->Write(std::as_bytes(std::span(frame)));
  if (!w) co_return Fail(w.error());
  // Set only once the inner write succeeded, so after a failed write the next one carries the
  // identifier again.
  wroteHeader_ = true;
  co_return b.size();
}

Task<Result<size_t>> CompStream::Read(std::span<std::byte> b) {
  // A loop, not a single test: a chunk that unpacks to no bytes must not end in a zero-length
  // read.
  while (decodedOff_ >= decoded_.size()) {
    std::array<std::byte, 4> head{};
    // An EOF here is passed on as it came, since a stream may end between chunks; inside a chunk
    // body it becomes an unexpected EOF.
    if (auto r = co_await common::net::ReadFull(*inner_, head); !r) co_return Fail(r.error());
    const uint8_t type = uint8_t(head[0]);
    const size_t len = size_t(uint8_t(head[1])) | size_t(uint8_t(head[2])) << 8 | size_t(uint8_t(head[3])) << 16;
    if (type != 0xff && !readHeader_) co_return Fail("snappy: corrupt input: missing stream identifier");
    // Bounds the allocation below, as the 24-bit field could ask for nearly 16 MiB, and guarantees
    // the 4 checksum bytes read later.
    if ((type == 0x00 || type == 0x01) && (len < 4 || len > snappy_max_compressed_length(kMaxBlock) + 4))
      co_return Fail("snappy: corrupt input: bad chunk length");
    if (type >= 0x02 && type <= 0x7f) co_return Fail("snappy: unsupported input: reserved unskippable chunk");
    if (type == 0xff && len != 6) co_return Fail("snappy: corrupt input: bad stream identifier");
    if (type >= 0x80 && type != 0xff) {
      // Padding and skippable chunks are passed over in pieces: their length (up to 16 MiB)
      // is only the peer's word, so nothing is allocated by it.
      std::array<std::byte, 4096> sink;
      for (size_t left = len; left > 0;) {
        const size_t n = std::min(left, sink.size());
        if (auto r = co_await common::net::ReadFull(*inner_, std::span(sink).first(n)); !r) {
          co_return Fail(r.error().Is(errors::EOF_()) ? errors::UnexpectedEOF() : r.error());
        }
        left -= n;
      }
      continue;
    }
    in_.resize(len);
    if (len > 0) {
      if (auto r = co_await common::net::ReadFull(*inner_, std::as_writable_bytes(std::span(in_))); !r) {
        co_return Fail(r.error().Is(errors::EOF_()) ? errors::UnexpectedEOF() : r.error());
      }
    }
    if (type == 0xff) {
      if (std::memcmp(in_.data(), kStreamId + 4, 6) != 0) co_return Fail("snappy: corrupt input: bad stream identifier");
      readHeader_ = true;
      continue;
    }
    const uint32_t want = uint32_t(in_[0]) | uint32_t(in_[1]) << 8 | uint32_t(in_[2]) << 16 | uint32_t(in_[3]) << 24;
    const auto body = std::span(in_).subspan(4);
    if (type == 0x00) {
      size_t n = 0;
      if (snappy_uncompressed_length(reinterpret_cast<const char*>(body.data()), body.size(), &n) != SNAPPY_OK ||
          n > kMaxBlock)
        co_return Fail("snappy: corrupt input");
      decoded_.resize(n);
      if (snappy_uncompress(reinterpret_cast<const char*>(body.data()), body.size(),
                            reinterpret_cast<char*>(decoded_.data()), &n) != SNAPPY_OK)
        co_return Fail("snappy: corrupt input");
    } else {
      // The earlier limit allows for compression overhead, so a stored body of, say, 70000 bytes
      // passes it and has to be refused here.
      if (body.size() > kMaxBlock) co_return Fail("snappy: corrupt input: bad chunk length");
      decoded_.assign(body.begin(), body.end());
    }
    if (maskedCrc(decoded_) != want) co_return Fail("snappy: corrupt input: checksum mismatch");
    decodedOff_ = 0;
  }
  const size_t n = std::min(b.size(), decoded_.size() - decodedOff_);
  std::memcpy(b.data(), decoded_.data() + decodedOff_, n);
  decodedOff_ += n;
  co_return n;
}

}  // namespace lunvo::transport::kcptun
