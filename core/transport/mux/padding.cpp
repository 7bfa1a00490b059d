/*
 * Puts small frames around the first writes of a connection and takes them off again on the
 * reading side. Read and Write keep separate counters, so each direction leaves framing on its own
 * after its sixteenth frame. Read works as a state machine over the bytes still owed by the
 * current frame: data first, then padding, then the next header or the plain stream.
 */
#include "transport/mux/padding.h"

#include <array>
#include <cstring>

#include "common/net/read_full.h"
#include "transport/mux/protocol.h"

namespace lunvo::transport::mux {

using common::net::ReadFull;

// The vector starts zeroed, so the padding needs no fill of its own. 300 data bytes with a padding
// of 256 give the header 01 2c 01 00 and 560 bytes in all.
std::vector<std::byte> EncodePaddedFrame(std::span<const std::byte> data, uint16_t paddingLength) {
  std::vector<std::byte> out(4 + data.size() + paddingLength);
  out[0] = std::byte(data.size() >> 8);
  out[1] = std::byte(data.size() & 0xff);
  out[2] = std::byte(paddingLength >> 8);
  out[3] = std::byte(paddingLength & 0xff);
  if (!data.empty()) std::memcpy(out.data() + 4, data.data(), data.size());
  return out;
}

Task<Result<size_t>> PaddingConn::Read(std::span<std::byte> b) {
  for (;;) {
    if (readRemaining_ > 0) {
      auto n = co_await inner_->Read(b.first(std::min(b.size(), readRemaining_)));
      if (!n) co_return n;
      readRemaining_ -= *n;
      co_return n;
    }
    // Padding is skipped on the call after the data was used up, so data already received is
    // returned without waiting for its padding.
    if (paddingRemaining_ > 0) {
      std::array<std::byte, 1024> sink{};
      while (paddingRemaining_ > 0) {
        const size_t k = std::min(paddingRemaining_, sink.size());
        if (auto r = co_await ReadFull(*inner_, std::span(sink).first(k)); !r) co_return Fail(r.error());
        paddingRemaining_ -= k;
      }
    }
    // Checked only once the last frame's data and padding are used up; earlier, the rest of frame
    // sixteen would reach the caller as raw bytes.
    if (readPadding_ >= kFirstPaddings) co_return co_await inner_->Read(b);
    std::array<std::byte, 4> head{};
    if (auto r = co_await ReadFull(*inner_, head); !r) co_return Fail(r.error());
    ++readPadding_;
    readRemaining_ = size_t(uint8_t(head[0])) << 8 | uint8_t(head[1]);
    paddingRemaining_ = size_t(uint8_t(head[2])) << 8 | uint8_t(head[3]);
    // A frame of padding alone gives no data: go on to the next one rather than report 0 bytes.
  }
}

Task<Result<size_t>> PaddingConn::Write(std::span<const std::byte> b) {
  size_t done = 0;
  // An empty write sends nothing and uses up no frame. A write of 100,000 bytes becomes frames of
  // 65,535 and 34,465 and counts as two of the sixteen.
  while (writePadding_ < kFirstPaddings && done < b.size()) {
    const auto chunk = b.subspan(done, std::min<size_t>(b.size() - done, 0xffff));
    auto frame = EncodePaddedFrame(chunk, RandomPaddingLength());
    ++writePadding_;
    auto w = co_await inner_->Write(frame);
    if (!w) co_return Fail(w.error());
    done += chunk.size();
  }
  // Whatever is left once the frames are used up goes out unframed, even in the middle of one
  // caller's write.
  if (done < b.size()) {
    auto w = co_await inner_->Write(b.subspan(done));
    if (!w) co_return Fail(w.error());
  }
  co_return b.size();
}

}  // namespace lunvo::transport::mux
