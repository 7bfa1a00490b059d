/*
 * Decompresses Zstandard data held in memory, only as far as a caller asks. ReadFull is where the
 * decompressor runs; Append and Skip split larger requests into bounded steps and pass them to it.
 * These calls share the unread input in in_ and the output allowance in left_, which Rewind resets
 * before skipping forward again.
 */
#include "rules/provider/zstd_stream.h"

#include <zstd.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "component/trie/domain_set.h"

namespace lunvo::rules::provider {

namespace {

constexpr uint64_t kChunk = 1 << 20;
// Frames may ask for a window of at most 128 MiB, the library's own default bound; a hostile
// frame header can make the decompressor allocate no more than that.
constexpr int kWindowLogMax = 27;

Error zstdError(size_t code) { return Error::New(std::string("zstd: ") + ZSTD_getErrorName(code)); }

}  // namespace

const Error& ErrDecompressedTooLarge() {
  static const Error& e = *new Error(Error::New(fmt::format("decompressed size exceeds {} bytes", ZstdStream::kMaxOutput)));
  return e;
}

// The content is kept as a view, not copied, so the caller's bytes must outlive the stream.
Result<std::unique_ptr<ZstdStream>> ZstdStream::Open(std::span<const uint8_t> content) {
  if (content.empty()) return Fail("zstd: unexpected EOF");
  if (content.size() < 4 || content[0] != 0x28 || content[1] != 0xB5 || content[2] != 0x2F || content[3] != 0xFD) {
    return Fail("zstd: invalid magic number");
  }
  ZSTD_DCtx* d = ZSTD_createDCtx();
  if (d == nullptr) return Fail("zstd: out of memory");
  // The stream owns the context from here, so the failing return below frees it through the
  // destructor.
  std::unique_ptr<ZstdStream> s(new ZstdStream(content, d));
  if (size_t r = ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, kWindowLogMax); ZSTD_isError(r)) {
    return Fail(zstdError(r));
  }
  return s;
}

ZstdStream::~ZstdStream() { ZSTD_freeDCtx(d_); }

Result<void> ZstdStream::ReadFull(std::span<uint8_t> buf) {
  if (buf.size() > left_) return Fail(ErrDecompressedTooLarge());
  left_ -= buf.size();
  while (!buf.empty()) {
    ZSTD_inBuffer in{in_.data(), in_.size(), 0};
    ZSTD_outBuffer out{buf.data(), buf.size(), 0};
    const size_t r = ZSTD_decompressStream(d_, &out, &in);
    if (ZSTD_isError(r)) return Fail(zstdError(r));
    // A call that moves no bytes says nothing about the frame, so the flag keeps its value from
    // the last call that did.
    if (in.pos > 0 || out.pos > 0) frameEnded_ = r == 0;
    in_ = in_.subspan(in.pos);
    buf = buf.subspan(out.pos);
    if (out.pos == 0 && in_.empty()) {
      // Nothing more will come: the data ended inside a frame, or after its last frame.
      if (!frameEnded_) return Fail("zstd: unexpected EOF");
      return Fail(component::trie::ErrLengthInvalid());
    }
  }
  return {};
}

Result<void> ZstdStream::Append(std::vector<uint8_t>& out, uint64_t n) {
  if (n > left_) return Fail(ErrDecompressedTooLarge());
  while (n > 0) {
    const size_t step = static_cast<size_t>(std::min(n, kChunk));
    const size_t old = out.size();
    out.resize(old + step);
    // A failure drops just the failing step; chunks appended earlier stay in out. For 2.5 MiB the
    // steps are 1, 1 and 0.5 MiB.
    if (auto r = ReadFull(std::span<uint8_t>(out.data() + old, step)); !r) {
      out.resize(old);
      return r;
    }
    n -= step;
  }
  return {};
}

Result<void> ZstdStream::Rewind(uint64_t offset) {
  // A session-only reset keeps the parameters, so the window limit set in Open still holds.
  if (size_t r = ZSTD_DCtx_reset(d_, ZSTD_reset_session_only); ZSTD_isError(r)) return Fail(zstdError(r));
  in_ = all_;
  frameEnded_ = false;
  left_ = kMaxOutput;
  return Skip(offset);
}

Result<void> ZstdStream::Skip(uint64_t n) {
  if (n > left_) return Fail(ErrDecompressedTooLarge());
  uint8_t scratch[16384];
  while (n > 0) {
    const size_t step = static_cast<size_t>(std::min<uint64_t>(n, sizeof scratch));
    if (auto r = ReadFull(std::span<uint8_t>(scratch, step)); !r) return r;
    n -= step;
  }
  return {};
}

}  // namespace lunvo::rules::provider
