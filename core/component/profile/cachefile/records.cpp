/*
 * Turns records into MessagePack maps and back. The encoders append to one string through the
 * write helpers, which pick the shortest header that fits the value. The decoders go through
 * decodeMap, which moves a single Reader over the input and offers each key to a callback that
 * stores the value in the record. The Reader's position is the only state they share, so each
 * value must be consumed exactly once, either by the callback or by skip(). Errors are passed up
 * as Result values, and bytes after the last map entry are not examined.
 */
#include "component/profile/cachefile/records.h"

#include <chrono>
#include <limits>

#include <fmt/format.h>

namespace lunvo::component::cachefile {
namespace {

// Appends the low bytes of v, most significant first. Higher bits are dropped, so the width has to
// fit the value: 300 in 2 bytes gives 01 2c.
void putBE(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// n counts pairs, not items: n keys and n values must follow. A map of 3 is the single byte 83.
void writeMapHeader(std::string& out, size_t n) {
  if (n < 16) {
    out.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xffff) {
    out.push_back(static_cast<char>(0xde));
    putBE(out, n, 2);
  } else {
    out.push_back(static_cast<char>(0xdf));
    putBE(out, n, 4);
  }
}

// Lengths below 32 share the header byte with the tag, so 5 bytes of text start with a5, while 40
// bytes need d9 28.
void writeStr(std::string& out, std::string_view s) {
  const size_t n = s.size();
  if (n < 32) {
    out.push_back(static_cast<char>(0xa0 | n));
  } else if (n <= 0xff) {
    out.push_back(static_cast<char>(0xd9));
    putBE(out, n, 1);
  } else if (n <= 0xffff) {
    out.push_back(static_cast<char>(0xda));
    putBE(out, n, 2);
  } else {
    out.push_back(static_cast<char>(0xdb));
    putBE(out, n, 4);
  }
  out.append(s);
}

// Binary has no form with the length inside the tag, so even empty data takes two bytes, c4 00.
void writeBin(std::string& out, std::span<const uint8_t> b) {
  const size_t n = b.size();
  if (n <= 0xff) {
    out.push_back(static_cast<char>(0xc4));
    putBE(out, n, 1);
  } else if (n <= 0xffff) {
    out.push_back(static_cast<char>(0xc5));
    putBE(out, n, 2);
  } else {
    out.push_back(static_cast<char>(0xc6));
    putBE(out, n, 4);
  }
  out.append(reinterpret_cast<const char*>(b.data()), n);
}

constexpr int64_t kNanos = 1'000'000'000;

void writeTimestamp(std::string& out, WallTime t) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / kNanos;
  int64_t nsec = ns % kNanos;
  // Division truncates toward zero, but the nanoseconds must count forward from the second. One
  // nanosecond before the epoch gives sec 0 and nsec -1, which becomes sec -1 and nsec 999999999.
  if (nsec < 0) {
    nsec += kNanos;
    sec -= 1;
  }
  // The two short forms hold seconds as an unsigned 34-bit number, so negative or larger values
  // fall through to the 96-bit form.
  if (sec >= 0 && (sec >> 34) == 0) {
    // Nanoseconds take the upper 30 bits and seconds the lower 34. The upper half is zero only
    // when there are no nanoseconds and the seconds fit in 32 bits, which is when four bytes are
    // enough. One second and one nanosecond packs to 0000000400000001.
    const uint64_t packed = (static_cast<uint64_t>(nsec) << 34) | static_cast<uint64_t>(sec);
    if ((packed & 0xffffffff00000000ULL) == 0) {
      out.push_back(static_cast<char>(0xd6));  // fixext 4
      out.push_back(static_cast<char>(0xff));
      putBE(out, packed, 4);
    } else {
      out.push_back(static_cast<char>(0xd7));  // fixext 8
      out.push_back(static_cast<char>(0xff));
      putBE(out, packed, 8);
    }
    return;
  }
  out.push_back(static_cast<char>(0xc7));  // ext 8, 12 bytes
  out.push_back(static_cast<char>(12));
  out.push_back(static_cast<char>(0xff));
  // In this form the nanoseconds come first. Negative seconds are written as two's complement, and
  // timestamp() casts them back.
  putBE(out, static_cast<uint64_t>(nsec), 4);
  putBE(out, static_cast<uint64_t>(sec), 8);
}

// A bounded reader over one encoded value; every read checks the remaining length.
class Reader {
public:
  explicit Reader(std::string_view in) : in_(in) {}

  Result<uint8_t> byte() {
    if (pos_ >= in_.size()) return Fail("msgpack: unexpected end of data");
    return static_cast<uint8_t>(in_[pos_++]);
  }
  // Reads n big-endian bytes, n being at most 8. The check subtracts rather than adding to pos_,
  // which cannot wrap because pos_ stays within the input. A failed read leaves pos_ where it was.
  Result<uint64_t> be(int n) {
    if (in_.size() - pos_ < static_cast<size_t>(n)) return Fail("msgpack: unexpected end of data");
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(in_[pos_++]);
    return v;
  }
  // Returns a view into the input, not a copy, so whatever must outlive the input has to be copied
  // out. Comparing n with what remains also refuses huge 64-bit lengths without overflow.
  Result<std::string_view> take(uint64_t n) {
    if (in_.size() - pos_ < n) return Fail("msgpack: unexpected end of data");
    auto s = in_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  Result<uint8_t> peek() const {
    if (pos_ >= in_.size()) return Fail("msgpack: unexpected end of data");
    return static_cast<uint8_t>(in_[pos_]);
  }

  // Returns the pair count as the header claims it, unchecked against the remaining input. Don't
  // reserve memory from it; loop with reads that can fail.
  Result<size_t> mapLen() {
    auto c = byte();
    if (!c) return Fail(c.error());
    if ((*c & 0xf0) == 0x80) return *c & 0x0f;
    if (*c == 0xde) return lenOf(2);
    if (*c == 0xdf) return lenOf(4);
    return Failf("msgpack: unexpected code={:#x} decoding map length", *c);
  }

  // A string or binary value (the format has both; a string field written as binary or the
  // other way round still reads). nullopt for nil.
  Result<std::optional<std::string_view>> bytesOrNil() {
    auto c = byte();
    if (!c) return Fail(c.error());
    uint64_t n = 0;
    if (*c == 0xc0) return std::optional<std::string_view>{};
    if ((*c & 0xe0) == 0xa0) {
      n = *c & 0x1f;
    } else if (*c == 0xd9 || *c == 0xc4) {
      auto l = be(1);
      if (!l) return Fail(l.error());
      n = *l;
    } else if (*c == 0xda || *c == 0xc5) {
      auto l = be(2);
      if (!l) return Fail(l.error());
      n = *l;
    } else if (*c == 0xdb || *c == 0xc6) {
      auto l = be(4);
      if (!l) return Fail(l.error());
      n = *l;
    } else {
      return Failf("msgpack: unexpected code={:#x} decoding bytes length", *c);
    }
    auto s = take(n);
    if (!s) return Fail(s.error());
    return std::optional<std::string_view>(*s);
  }

  // A timestamp extension, or nil (the zero time).
  Result<WallTime> timestamp() {
    auto c = byte();
    if (!c) return Fail(c.error());
    if (*c == 0xc0) return WallTime{};
    // Payload size without the type byte. The two fixext codes imply it, and ext 8 carries it in
    // the next byte.
    uint64_t n = 0;
    if (*c == 0xd6) {
      n = 4;
    } else if (*c == 0xd7) {
      n = 8;
    } else if (*c == 0xc7) {
      auto l = be(1);
      if (!l) return Fail(l.error());
      n = *l;
    } else {
      return Failf("msgpack: unexpected code={:#x} decoding time", *c);
    }
    auto type = byte();
    if (!type) return Fail(type.error());
    if (*type != 0xff) return Failf("msgpack: unexpected extension type {} decoding time", static_cast<int8_t>(*type));
    int64_t sec = 0;
    int64_t nsec = 0;
    // The length alone picks the layout, so an ext 8 header with length 4 or 8 reads like the
    // matching fixext. The 4-byte form has no nanoseconds.
    if (n == 4) {
      auto v = be(4);
      if (!v) return Fail(v.error());
      sec = static_cast<int64_t>(*v);
    } else if (n == 8) {
      auto v = be(8);
      if (!v) return Fail(v.error());
      nsec = static_cast<int64_t>(*v >> 34);
      sec = static_cast<int64_t>(*v & ((uint64_t{1} << 34) - 1));
    } else if (n == 12) {
      auto ns = be(4);
      if (!ns) return Fail(ns.error());
      auto s = be(8);
      if (!s) return Fail(s.error());
      nsec = static_cast<int64_t>(*ns);
      sec = static_cast<int64_t>(*s);
    } else {
      return Failf("msgpack: invalid timestamp length {}", n);
    }
    if (nsec >= kNanos) return Fail("msgpack: timestamp nanoseconds out of range");
    // The clock counts nanoseconds in 64 bits (years 1677 to 2262); refuse what it cannot hold.
    constexpr int64_t kMaxSec = std::numeric_limits<int64_t>::max() / kNanos - 1;
    // The limit works out to 9223372035 seconds, one less than the clock's last whole second. That
    // spare second leaves room for nsec, so the sum below cannot overflow. The 64-bit form can
    // fail here too, since its 34 bits reach past the limit.
    if (sec > kMaxSec || sec < -kMaxSec) return Fail("msgpack: timestamp out of range");
    return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(sec * kNanos + nsec)));
  }

  // Skips any one value, nested containers included (bounded by the input: every element
  // needs at least one byte, so a forged count runs out of data instead of looping long).
  Result<void> skip(int depth = 0) {
    // depth is the number of containers around this value. Each level is a recursive call, so the
    // limit keeps a long run of nested headers from using up the stack. A value inside 64
    // containers is still read.
    if (depth > 64) return Fail("msgpack: nesting too deep");
    auto c = byte();
    if (!c) return Fail(c.error());
    const uint8_t b = *c;
    auto skipN = [this](uint64_t n) -> Result<void> {
      auto s = take(n);
      if (!s) return Fail(s.error());
      return {};
    };
    // extra covers bytes the length field leaves out: extensions have a type byte before the
    // payload, so c7 0c skips 13 bytes after the length.
    auto skipLen = [this, &skipN](int lenBytes, uint64_t extra) -> Result<void> {
      auto l = be(lenBytes);
      if (!l) return Fail(l.error());
      return skipN(*l + extra);
    };
    // n counts single values, so callers double the count for maps. Each item starts one level
    // deeper.
    auto skipItems = [this, depth](uint64_t n) -> Result<void> {
      for (uint64_t i = 0; i < n; ++i) {
        if (auto r = skip(depth + 1); !r) return r;
      }
      return {};
    };
    // Small integers, nil, false and true are complete in this one byte.
    if (b <= 0x7f || b >= 0xe0 || b == 0xc0 || b == 0xc2 || b == 0xc3) return {};
    if ((b & 0xf0) == 0x80) return skipItems(2 * uint64_t{b & 0x0fu});
    if ((b & 0xf0) == 0x90) return skipItems(b & 0x0fu);
    if ((b & 0xe0) == 0xa0) return skipN(b & 0x1fu);
    switch (b) {
      case 0xc4: case 0xd9: return skipLen(1, 0);
      case 0xc5: case 0xda: return skipLen(2, 0);
      case 0xc6: case 0xdb: return skipLen(4, 0);
      case 0xc7: return skipLen(1, 1);
      case 0xc8: return skipLen(2, 1);
      case 0xc9: return skipLen(4, 1);
      case 0xcc: case 0xd0: return skipN(1);
      case 0xcd: case 0xd1: return skipN(2);
      case 0xca: case 0xce: case 0xd2: return skipN(4);
      case 0xcb: case 0xcf: case 0xd3: return skipN(8);
      // Fixed-size extensions: the payload of 1, 2, 4, 8 or 16 bytes plus the type byte.
      case 0xd4: return skipN(2);
      case 0xd5: return skipN(3);
      case 0xd6: return skipN(5);
      case 0xd7: return skipN(9);
      case 0xd8: return skipN(17);
      case 0xdc: case 0xde: {
        auto l = be(2);
        if (!l) return Fail(l.error());
        return skipItems(b == 0xde ? 2 * *l : *l);
      }
      case 0xdd: case 0xdf: {
        auto l = be(4);
        if (!l) return Fail(l.error());
        return skipItems(b == 0xdf ? 2 * *l : *l);
      }
      default:
        // Only c1 gets here; the cases above cover every other byte.
        return Failf("msgpack: invalid code={:#x}", b);
    }
  }

private:
  Result<size_t> lenOf(int n) {
    auto l = be(n);
    if (!l) return Fail(l.error());
    return static_cast<size_t>(*l);
  }

  std::string_view in_;
  size_t pos_ = 0;
};

std::span<const uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Walks the map and hands each known key's value to field(key, reader); others are skipped.
template <typename F>
Result<void> decodeMap(std::string_view bytes, F&& field) {
  Reader r(bytes);
  auto n = r.mapLen();
  if (!n) return Fail(n.error());
  for (size_t i = 0; i < *n; ++i) {
    auto key = r.bytesOrNil();
    if (!key) return Fail(key.error());
    if (!*key) return Fail("msgpack: nil map key");
    // A key that appears twice is decoded twice, so the later value wins. A key that is absent
    // leaves its field as the caller passed it in, without an error.
    auto handled = field(**key, r);
    if (!handled) return Fail(handled.error());
    // False means the key is unknown and the callback has read nothing. If it had moved the
    // reader, skip() would start in the middle of a value.
    if (!*handled) {
      if (auto s = r.skip(); !s) return s;
    }
  }
  return {};
}

}  // namespace

std::string EncodeTimestamp(WallTime t) {
  std::string out;
  writeTimestamp(out, t);
  return out;
}

// Reads one timestamp from the start of bytes and ignores whatever follows it.
Result<WallTime> DecodeTimestamp(std::string_view bytes) {
  Reader r(bytes);
  return r.timestamp();
}

std::string EncodeEtagWithHash(const EtagWithHash& record) {
  std::string out;
  // The count must match the pairs written below. If a field is added without raising it,
  // decodeMap stops before the last pair.
  writeMapHeader(out, 3);
  writeStr(out, "Hash");
  const auto hash = record.Hash.Bytes();
  writeBin(out, hash);
  writeStr(out, "ETag");
  writeStr(out, record.ETag);
  writeStr(out, "Time");
  writeTimestamp(out, record.Time);
  return out;
}

Result<void> DecodeEtagWithHash(std::string_view bytes, EtagWithHash& record) {
  return decodeMap(bytes, [&record](std::string_view key, Reader& r) -> Result<bool> {
    if (key == "Hash") {
      auto v = r.bytesOrNil();
      if (!v) return Fail(v.error());
      // Nil becomes an empty span, so it fails the same length check as any hash of the wrong
      // size.
      auto ok = record.Hash.UnmarshalBinary(*v ? asBytes(**v) : std::span<const uint8_t>{});
      if (!ok) return Fail(ok.error());
      return true;
    }
    if (key == "ETag") {
      auto v = r.bytesOrNil();
      if (!v) return Fail(v.error());
      // Copies the text out of the input. Nil reads as an empty string, so the two are the same
      // once decoded.
      record.ETag = *v ? std::string(**v) : std::string();
      return true;
    }
    if (key == "Time") {
      auto t = r.timestamp();
      if (!t) return Fail(t.error());
      record.Time = *t;
      return true;
    }
    return false;
  });
}

std::string EncodeStorageData(const StorageData& record) {
  std::string out;
  writeMapHeader(out, 2);
  writeStr(out, "Data");
  // Absent data and an empty vector stay distinct on the wire: c0 for the first, c4 00 for the
  // second.
  if (record.Data) {
    writeBin(out, *record.Data);
  } else {
    out.push_back(static_cast<char>(0xc0));
  }
  writeStr(out, "Time");
  writeTimestamp(out, record.Time);
  return out;
}

Result<void> DecodeStorageData(std::string_view bytes, StorageData& record) {
  return decodeMap(bytes, [&record](std::string_view key, Reader& r) -> Result<bool> {
    if (key == "Data") {
      auto v = r.bytesOrNil();
      if (!v) return Fail(v.error());
      if (*v) {
        // Replaces whatever the record held before; the nil branch clears it, so a reused record
        // keeps no old blob.
        record.Data.emplace((*v)->begin(), (*v)->end());
      } else {
        record.Data.reset();
      }
      return true;
    }
    if (key == "Time") {
      auto t = r.timestamp();
      if (!t) return Fail(t.error());
      record.Time = *t;
      return true;
    }
    return false;
  });
}

}  // namespace lunvo::component::cachefile
