#pragma once
// Byte-level helpers for TLS messages: a writer with nested length prefixes and a bounded
// reader. The reader never reads past its input: every take is checked and a short input turns
// into a failed read, which callers map to a decode_error alert.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lunvo::component::tlsclient {

using Bytes = std::vector<uint8_t>;

class Writer {
public:
  void u8(uint8_t v) { b_.push_back(v); }
  void u16(uint16_t v) {
    b_.push_back(static_cast<uint8_t>(v >> 8));
    b_.push_back(static_cast<uint8_t>(v));
  }
  void u24(uint32_t v) {
    b_.push_back(static_cast<uint8_t>(v >> 16));
    u16(static_cast<uint16_t>(v));
  }
  void u32(uint32_t v) {
    u16(static_cast<uint16_t>(v >> 16));
    u16(static_cast<uint16_t>(v));
  }
  void raw(std::span<const uint8_t> s) { b_.insert(b_.end(), s.begin(), s.end()); }
  void raw(std::string_view s) { b_.insert(b_.end(), s.begin(), s.end()); }
  void zeros(size_t n) { b_.insert(b_.end(), n, 0); }
  // Opens a length prefix of width bytes (1, 2 or 3); Close fills it in.
  size_t Open(int width) {
    const size_t at = b_.size();
    b_.insert(b_.end(), static_cast<size_t>(width), 0);
    widths_.push_back(width);
    return at;
  }
  void Close(size_t at) {
    const int width = widths_.back();
    widths_.pop_back();
    size_t len = b_.size() - at - static_cast<size_t>(width);
    for (int i = width - 1; i >= 0; --i) {
      b_[at + static_cast<size_t>(i)] = static_cast<uint8_t>(len);
      len >>= 8;
    }
  }
  Bytes& bytes() { return b_; }
  Bytes take() { return std::move(b_); }
  size_t size() const { return b_.size(); }

private:
  Bytes b_;
  std::vector<int> widths_;
};

class Reader {
public:
  Reader() = default;
  explicit Reader(std::span<const uint8_t> s) : s_(s) {}
  bool empty() const { return s_.empty(); }
  size_t left() const { return s_.size(); }
  std::span<const uint8_t> rest() const { return s_; }
  bool u8(uint8_t& v) {
    if (s_.size() < 1) return false;
    v = s_[0];
    s_ = s_.subspan(1);
    return true;
  }
  bool u16(uint16_t& v) {
    if (s_.size() < 2) return false;
    v = static_cast<uint16_t>(s_[0] << 8 | s_[1]);
    s_ = s_.subspan(2);
    return true;
  }
  bool u24(uint32_t& v) {
    if (s_.size() < 3) return false;
    v = static_cast<uint32_t>(s_[0]) << 16 | static_cast<uint32_t>(s_[1]) << 8 | s_[2];
    s_ = s_.subspan(3);
    return true;
  }
  bool u32(uint32_t& v) {
    uint16_t hi = 0, lo = 0;
    if (s_.size() < 4) return false;
    u16(hi);
    u16(lo);
    v = static_cast<uint32_t>(hi) << 16 | lo;
    return true;
  }
  bool bytes(size_t n, std::span<const uint8_t>& out) {
    if (s_.size() < n) return false;
    out = s_.first(n);
    s_ = s_.subspan(n);
    return true;
  }
  // A length-prefixed block of width bytes (1, 2 or 3) as a sub-reader.
  bool block(int width, Reader& out) {
    size_t n = 0;
    if (width == 1) {
      uint8_t v;
      if (!u8(v)) return false;
      n = v;
    } else if (width == 2) {
      uint16_t v;
      if (!u16(v)) return false;
      n = v;
    } else {
      uint32_t v;
      if (!u24(v)) return false;
      n = v;
    }
    std::span<const uint8_t> b;
    if (!bytes(n, b)) return false;
    out = Reader(b);
    return true;
  }

private:
  std::span<const uint8_t> s_;
};

inline std::span<const uint8_t> AsU8(std::span<const std::byte> b) {
  return {reinterpret_cast<const uint8_t*>(b.data()), b.size()};
}
inline std::span<const uint8_t> AsU8(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace lunvo::component::tlsclient
