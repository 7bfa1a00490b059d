/*
 * Writes records of type, length and value, and cuts them back out of a byte stream that arrives
 * in pieces. Feed copies input behind the unread bytes; Next parses from pos_ and moves it only
 * past a whole record, so a partial one is parsed again from its type on the next call. The first
 * framing error is kept in failed_: Feed then drops input, and Next and Finish return that error.
 */
#include "component/h3/capsule.h"

#include "component/h3/varint.h"

namespace lunvo::component::h3 {

void AppendCapsule(std::vector<uint8_t>& out, uint64_t type, std::span<const uint8_t> value) {
  AppendVarint(out, type);
  AppendVarint(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

std::vector<uint8_t> EncodeCapsule(uint64_t type, std::span<const uint8_t> value) {
  std::vector<uint8_t> out;
  // Two variable-length integers take at most 8 bytes each, so one allocation covers head and
  // value.
  out.reserve(16 + value.size());
  AppendCapsule(out, type, value);
  return out;
}

Error ErrCapsuleTooLong() {
  static const Error e = Error::New("capsule longer than the reader's limit");
  return e;
}

Error ErrCapsuleTruncated() {
  static const Error e = Error::New("stream ended inside a capsule");
  return e;
}

void CapsuleReader::Feed(std::span<const uint8_t> bytes) {
  if (failed_ || bytes.empty()) return;
  // Taken bytes are dropped before the buffer grows, so it never holds more than one record
  // beyond what the caller has not asked for.
  if (pos_ > 0 && (pos_ == buf_.size() || pos_ >= buf_.size() / 2)) {
    // With 6 of 10 bytes taken, 4 move to the front; with 2 of 10 the buffer just grows, so small
    // records do not each cost a shift.
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(pos_));
    pos_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

Result<std::optional<Capsule>> CapsuleReader::Next() {
  if (failed_) return std::unexpected(failed_);
  std::span<const uint8_t> in(buf_.data() + pos_, buf_.size() - pos_);
  size_t typeLen = 0, lenLen = 0;
  auto type = ReadVarint(in, &typeLen);
  if (!type) return std::nullopt;
  auto len = ReadVarint(in.subspan(typeLen), &lenLen);
  if (!len) return std::nullopt;
  // Tested before the wait for value bytes; otherwise a huge length would keep Next asking for
  // more while the buffer grew.
  if (*len > maxValue_) {
    failed_ = Errorf("capsule of type {:#x} announces {} bytes, over the limit of {}: %w", ErrCapsuleTooLong(), *type,
                     *len, maxValue_);
    return std::unexpected(failed_);
  }
  const size_t head = typeLen + lenLen;
  // Both integers were read from in, so the subtraction cannot wrap. For 00 03 01 02 head is 2,
  // and 2 bytes are left where 3 are due, so pos_ stays.
  if (in.size() - head < *len) return std::nullopt;
  Capsule c{*type, std::vector<uint8_t>(in.begin() + static_cast<ptrdiff_t>(head),
                                        in.begin() + static_cast<ptrdiff_t>(head + *len))};
  pos_ += head + *len;
  return c;
}

Result<void> CapsuleReader::Finish() {
  if (failed_) return std::unexpected(failed_);
  // Whole records not yet taken count here too.
  if (Buffered() != 0) {
    failed_ = Errorf("{} bytes left: %w", ErrCapsuleTruncated(), Buffered());
    return std::unexpected(failed_);
  }
  return {};
}

}  // namespace lunvo::component::h3
