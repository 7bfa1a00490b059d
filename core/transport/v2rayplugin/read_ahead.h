#pragma once
// Bytes read ahead of a layer's caller (the WebSocket's answer head and frame headers, the
// Mux.Cool frame heads): fill(c, n) reads until n bytes are buffered, taking none, so a read that
// fails or is cancelled part-way leaves what came for the next call. Running out before n is
// EOF when nothing was buffered, unexpected EOF otherwise.

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "common/base/netconn.h"

namespace lunvo::transport::v2rayplugin {

class readAhead {
public:
  explicit readAhead(size_t cap) : buf_(cap) {}
  Task<Result<void>> fill(NetConn& c, size_t n) {
    if (end_ - pos_ >= n) co_return Result<void>{};
    if (pos_ + n > buf_.size()) {
      std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    while (end_ - pos_ < n) {
      auto r = co_await c.Read(std::span(buf_).subspan(end_));
      if (!r) co_return Fail(r.error().Is(errors::EOF_()) && end_ != pos_ ? errors::UnexpectedEOF() : r.error());
      if (*r == 0) co_return Fail(end_ == pos_ ? errors::EOF_() : errors::UnexpectedEOF());
      end_ += *r;
    }
    co_return Result<void>{};
  }
  std::span<std::byte> avail() { return std::span(buf_).subspan(pos_, end_ - pos_); }
  void consume(size_t n) { pos_ += n; }
  size_t take(std::span<std::byte> b) {
    const size_t n = std::min(b.size(), end_ - pos_);
    std::memcpy(b.data(), buf_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  size_t buffered() const { return end_ - pos_; }
  std::vector<std::byte> buf_;
  size_t pos_ = 0, end_ = 0;
};

}  // namespace lunvo::transport::v2rayplugin
