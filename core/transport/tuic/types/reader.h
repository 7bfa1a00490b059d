#pragma once
// The sources TUIC commands are read from: a stream (through its buffered reader) or one
// received datagram held in memory. Both fill a buffer completely or fail: a source that ends
// before the first byte gives errors::EOF_(), one that ends inside the buffer
// errors::UnexpectedEOF().

#include <cstddef>
#include <span>

#include "common/base/netconn.h"

namespace lunvo::transport::tuic::types {

class Reader {
public:
  virtual ~Reader() = default;
  virtual Task<Result<void>> ReadFull(std::span<std::byte> buf) = 0;
  Task<Result<uint8_t>> ReadByte();
  Task<Result<uint16_t>> ReadU16();
  Task<Result<uint32_t>> ReadU32();
};

// One datagram (or any bytes already in memory); it borrows them.
class SpanReader final : public Reader {
public:
  explicit SpanReader(std::span<const std::byte> data) : data_(data) {}
  Task<Result<void>> ReadFull(std::span<std::byte> buf) override;
  size_t Remaining() const { return data_.size() - pos_; }

private:
  std::span<const std::byte> data_;
  size_t pos_ = 0;
};

// A connection it borrows (wrap a stream in a buffered connection for byte-sized reads).
class ConnReader final : public Reader {
public:
  explicit ConnReader(NetConn& conn) : conn_(conn) {}
  Task<Result<void>> ReadFull(std::span<std::byte> buf) override;

private:
  NetConn& conn_;
};

// Writers append to a byte buffer that is then sent as one stream write or one datagram.
using Writer = std::vector<std::byte>;
inline void PutU8(Writer& w, uint8_t v) { w.push_back(std::byte{v}); }
inline void PutU16(Writer& w, uint16_t v) {
  w.push_back(std::byte(v >> 8));
  w.push_back(std::byte(v & 0xff));
}
inline void PutU32(Writer& w, uint32_t v) {
  PutU16(w, uint16_t(v >> 16));
  PutU16(w, uint16_t(v & 0xffff));
}
inline void PutBytes(Writer& w, std::span<const uint8_t> b) {
  for (uint8_t c : b) w.push_back(std::byte{c});
}

}  // namespace lunvo::transport::tuic::types
