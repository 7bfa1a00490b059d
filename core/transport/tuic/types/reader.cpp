/*
 * Builds the byte and big-endian integer reads on ReadFull, which SpanReader serves by copying
 * from memory and advancing a position and ConnReader by passing the call to its connection, with
 * errors handed on to the caller.
 */
#include "transport/tuic/types/reader.h"

#include <cstring>

#include "common/net/read_full.h"

namespace lunvo::transport::tuic::types {

Task<Result<uint8_t>> Reader::ReadByte() {
  std::array<std::byte, 1> b{};
  auto r = co_await ReadFull(b);
  if (!r) co_return Fail(r.error());
  co_return uint8_t(b[0]);
}

Task<Result<uint16_t>> Reader::ReadU16() {
  std::array<std::byte, 2> b{};
  auto r = co_await ReadFull(b);
  if (!r) co_return Fail(r.error());
  co_return uint16_t((uint16_t(b[0]) << 8) | uint16_t(b[1]));
}

Task<Result<uint32_t>> Reader::ReadU32() {
  std::array<std::byte, 4> b{};
  auto r = co_await ReadFull(b);
  if (!r) co_return Fail(r.error());
  co_return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
}

Task<Result<void>> SpanReader::ReadFull(std::span<std::byte> buf) {
  // An empty read succeeds even at the end of the data, which a Packet with LEN 0 relies on.
  if (buf.empty()) co_return Result<void>{};
  size_t left = data_.size() - pos_;
  if (left == 0) co_return Fail(errors::EOF_());
  if (left < buf.size()) {
    // A short read uses up the rest, so the next non-empty read reports EOF and not the leftover
    // bytes.
    pos_ = data_.size();
    co_return Fail(errors::UnexpectedEOF());
  }
  std::memcpy(buf.data(), data_.data() + pos_, buf.size());
  pos_ += buf.size();
  co_return Result<void>{};
}

Task<Result<void>> ConnReader::ReadFull(std::span<std::byte> buf) {
  co_return co_await ::lunvo::common::net::ReadFull(conn_, buf);
}

}  // namespace lunvo::transport::tuic::types
