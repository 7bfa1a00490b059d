#pragma once
// ZstdStream: on-demand decompression of one Zstandard stream held in memory. Bytes are
// produced only as a reader asks for them, so a reader that stops early never decompresses the
// rest, and a length read from the data never sizes a buffer before that many bytes arrived.
// The stream gives at most kMaxOutput bytes in all: a few hundred KiB of Zstandard data can
// claim gigabytes, and a request past what is left fails before anything is read or reserved.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/base/error.h"

struct ZSTD_DCtx_s;  // libzstd's decompression context

namespace lunvo::rules::provider {

// "decompressed size exceeds 268435456 bytes": a read or a count past the stream's output cap.
const Error& ErrDecompressedTooLarge();

class ZstdStream {
public:
  // 256 MiB: the largest binary rule sets published are a few MiB decompressed.
  static constexpr uint64_t kMaxOutput = uint64_t(256) << 20;

  // A set-up error (not a Zstandard stream, no decompressor) is returned as the library gives it.
  static Result<std::unique_ptr<ZstdStream>> Open(std::span<const uint8_t> content);
  ~ZstdStream();
  ZstdStream(const ZstdStream&) = delete;
  ZstdStream& operator=(const ZstdStream&) = delete;

  // Fills buf completely. A stream that ends first fails with "length is invalid"; a damaged
  // stream with the decompressor's error; a buf larger than Left() with
  // ErrDecompressedTooLarge(), before anything is read.
  [[nodiscard]] Result<void> ReadFull(std::span<uint8_t> buf);
  // Appends n bytes to out, growing it a bounded chunk at a time as the bytes arrive. An n
  // larger than Left() fails at once with ErrDecompressedTooLarge(), out unchanged.
  [[nodiscard]] Result<void> Append(std::vector<uint8_t>& out, uint64_t n);
  // Reads n bytes and drops them; n counts against the cap as Append's does.
  [[nodiscard]] Result<void> Skip(uint64_t n);
  // The bytes the stream may still give before its output cap.
  uint64_t Left() const { return left_; }
  // The bytes given so far (read or skipped).
  uint64_t Produced() const { return kMaxOutput - left_; }
  // Starts the stream again from its first byte and skips to offset, so a reader can take a
  // second pass over data it has already checked instead of holding the first pass's bytes.
  [[nodiscard]] Result<void> Rewind(uint64_t offset);

private:
  ZstdStream(std::span<const uint8_t> content, ::ZSTD_DCtx_s* d) : all_(content), in_(content), d_(d) {}
  std::span<const uint8_t> all_;  // the whole compressed content
  std::span<const uint8_t> in_;  // compressed bytes not yet given to the decompressor
  ::ZSTD_DCtx_s* d_;
  bool frameEnded_ = false;  // the last bytes given to the decompressor completed a frame
  uint64_t left_ = kMaxOutput;  // output still allowed; taken before the bytes are read
};

}  // namespace lunvo::rules::provider
