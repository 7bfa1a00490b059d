/*
 * Converts traffic patterns between base64 text and a plain struct, and checks their values apart
 * from parsing. Decoding turns the text into raw bytes, then eachField walks the fields with a Pb
 * cursor and a callback that stores those it knows; nested messages go through the same walker
 * over a sub-view. Encoding builds nested messages in strings of their own first, because a length
 * must precede their bytes. DecodeTrafficPattern does no range checks, so a caller that needs a
 * usable pattern runs ValidateTrafficPattern on the result.
 */
#include "transport/mieru/pattern.h"

#include "common/base/base64.h"

namespace lunvo::transport::mieru {

namespace {

// A reader of the protocol-buffer wire form over one message.
struct Pb {
  // The bytes are borrowed, so the buffer must outlive the reader and the views that bytes()
  // returns. The reads keep at no greater than b.size(), which is why b.size() - at can't wrap
  // below.
  std::string_view b;
  size_t at = 0;
  bool done() const { return at >= b.size(); }
  Result<uint64_t> varint() {
    uint64_t v = 0;
    // Ten groups of seven bits are enough for 64 bits; an eleventh byte is never read. Groups come
    // lowest first: 0xAC 0x02 gives 44 + (2 << 7) = 300.
    for (int shift = 0; shift < 64; shift += 7) {
      if (at >= b.size()) return Fail("invalid protobuf message: truncated varint");
      const uint8_t c = uint8_t(b[at++]);
      v |= uint64_t(c & 0x7f) << shift;
      if (!(c & 0x80)) return v;
    }
    return Fail("invalid protobuf message: varint too long");
  }
  Result<std::string_view> bytes() {
    auto n = varint();
    if (!n) return Fail(n.error());
    // Compares with the bytes left instead of adding to at, since a huge declared length could
    // overflow the sum.
    if (*n > b.size() - at) return Fail("invalid protobuf message: truncated field");
    auto s = b.substr(at, size_t(*n));
    at += size_t(*n);
    return s;
  }
  // Skips a field of an unknown number.
  Result<void> skip(uint32_t wire) {
    switch (wire) {
      case 0: {
        auto v = varint();
        if (!v) return Fail(v.error());
        return {};
      }
      case 1:
      case 5: {
        const size_t n = wire == 1 ? 8 : 4;
        if (b.size() - at < n) return Fail("invalid protobuf message: truncated field");
        at += n;
        return {};
      }
      case 2: {
        auto s = bytes();
        if (!s) return Fail(s.error());
        return {};
      }
      // Wire types 3, 4, 6 and 7 end up here: their extent is not known to this reader, so the
      // whole message is refused.
      default: return Failf("invalid protobuf message: wire type {}", wire);
    }
  }
};

// Reads every field of one message, handing (number, wire type) to f, which reads the value or
// returns false to have it skipped.
template <typename F>
Result<void> eachField(std::string_view msg, F&& f) {
  Pb pb{msg};
  while (!pb.done()) {
    auto tag = pb.varint();
    if (!tag) return Fail(tag.error());
    // The low three bits are the wire type and the rest the number: a tag of 26 is field 3 with
    // wire type 2.
    const uint32_t number = uint32_t(*tag >> 3), wire = uint32_t(*tag & 7);
    if (number == 0) return Fail("invalid protobuf message: field number 0");
    auto taken = f(pb, number, wire);
    if (!taken) return Fail(taken.error());
    // A callback that returns false must not have read from pb, because skip starts at the value
    // right after the tag.
    if (!*taken) {
      if (auto s = pb.skip(wire); !s) return Fail(s.error());
    }
  }
  return {};
}

// Keeping the low 32 bits lets a negative number arrive either zero-extended in five bytes or
// sign-extended in ten; both give the same int32.
Result<int32_t> int32Of(Pb& pb) {
  auto v = pb.varint();
  if (!v) return Fail(v.error());
  return int32_t(uint32_t(*v));
}

// Writes seven bits a byte, lowest first, with the top bit set on all but the last; zero still
// takes one byte.
void putVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(char(v | 0x80));
    v >>= 7;
  }
  out.push_back(char(v));
}
void putInt(std::string& out, uint32_t number, int64_t v) {
  putVarint(out, uint64_t(number) << 3);
  putVarint(out, uint64_t(v));
}
// Wire type 2 serves both strings and nested messages, so s may be text or an already encoded
// message.
void putBytes(std::string& out, uint32_t number, std::string_view s) {
  putVarint(out, uint64_t(number) << 3 | 2);
  putVarint(out, s.size());
  out.append(s);
}

bool isHex(std::string_view s) {
  if (s.size() % 2) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

Result<TrafficPattern> DecodeTrafficPattern(std::string_view encoded) {
  if (encoded.size() % 4 != 0) return Fail("illegal base64 data: length is not a multiple of 4");
  Base64Error err;
  auto raw = DecodeBase64(encoded, {}, &err);
  if (!raw) return Failf("illegal base64 data at input byte {}", err.at);
  TrafficPattern p;
  // A known number with an unexpected wire type falls to the last branch and is skipped like an
  // unknown field, not reported as an error.
  auto r = eachField(*raw, [&](Pb& pb, uint32_t n, uint32_t wire) -> Result<bool> {
    if (n == 1 && wire == 0) {
      auto v = int32Of(pb);
      if (!v) return Fail(v.error());
      p.seed = *v;
    } else if (n == 2 && wire == 0) {
      auto v = pb.varint();
      if (!v) return Fail(v.error());
      p.unlock_all = *v != 0;
    } else if (n == 3 && wire == 2) {
      auto s = pb.bytes();
      if (!s) return Fail(s.error());
      // Filled from its defaults and stored only once the nested message has parsed to its end.
      TCPFragment f;
      auto in = eachField(*s, [&](Pb& q, uint32_t m, uint32_t w) -> Result<bool> {
        if (w != 0 || (m != 1 && m != 2)) return false;
        auto v = q.varint();
        if (!v) return Fail(v.error());
        if (m == 1) f.enable = *v != 0;
        if (m == 2) f.max_sleep_ms = int32_t(uint32_t(*v));
        return true;
      });
      if (!in) return Fail(in.error());
      p.tcp_fragment = f;
    } else if (n == 4 && wire == 2) {
      auto s = pb.bytes();
      if (!s) return Fail(s.error());
      NoncePattern np;
      auto in = eachField(*s, [&](Pb& q, uint32_t m, uint32_t w) -> Result<bool> {
        if (m == 5 && w == 2) {
          auto h = q.bytes();
          if (!h) return Fail(h.error());
          // Copies the text, since h points into the decoded buffer, which is gone when this
          // function returns.
          np.custom_hex_strings.emplace_back(*h);
          return true;
        }
        if (w != 0 || m < 1 || m > 4) return false;
        auto v = q.varint();
        if (!v) return Fail(v.error());
        const int32_t x = int32_t(uint32_t(*v));
        if (m == 1) np.type = x;
        if (m == 2) np.apply_to_all_udp_packet = x != 0;
        if (m == 3) np.min_len = x;
        if (m == 4) np.max_len = x;
        return true;
      });
      if (!in) return Fail(in.error());
      p.nonce = std::move(np);
    } else {
      return false;
    }
    return true;
  });
  if (!r) return Fail(r.error());
  return p;
}

Result<void> ValidateTrafficPattern(const TrafficPattern& p) {
  if (p.tcp_fragment) {
    const int32_t s = p.tcp_fragment->max_sleep_ms;
    if (s < 0 || s > kMaxFragmentSleepMs) return Failf("TCP fragment max sleep {} is out of range [0, 100]", s);
  }
  if (p.nonce) {
    const auto& n = *p.nonce;
    if (n.type < 0 || n.type > 3) return Failf("invalid nonce type {}", n.type);
    // Both bounds are checked singly before they are compared, so the order error appears only for
    // two lengths that are each in range.
    if (n.min_len < 0 || n.min_len > kMaxNoncePatternLen) return Failf("nonce min length {} is out of range [0, 12]", n.min_len);
    if (n.max_len < 0 || n.max_len > kMaxNoncePatternLen) return Failf("nonce max length {} is out of range [0, 12]", n.max_len);
    if (n.min_len > n.max_len) return Failf("nonce min length {} is larger than max length {}", n.min_len, n.max_len);
    // Custom strings are checked whatever the type is, so a bad one is refused even when the type
    // is not 3.
    for (const auto& h : n.custom_hex_strings) {
      if (!isHex(h)) return Failf("custom nonce \"{}\" is not valid hex", h);
      // isHex has made the digit count even, so halving is exact: 24 digits are 12 bytes and pass,
      // 26 are 13 and fail.
      if (h.size() / 2 > size_t(kMaxNoncePatternLen)) return Failf("custom nonce \"{}\" is longer than 12 bytes", h);
    }
    if (n.type == 3 && n.custom_hex_strings.empty()) return Fail("custom nonce type needs at least one custom hex string");
  }
  return {};
}

std::string EncodeTrafficPattern(const TrafficPattern& p) {
  std::string out;
  // An optional seed is written even when it is 0; fields without a presence flag are left out at
  // their default, which decoding restores.
  if (p.seed) putInt(out, 1, int64_t(uint32_t(*p.seed)));
  if (p.unlock_all) putInt(out, 2, 1);
  if (p.tcp_fragment) {
    std::string f;
    if (p.tcp_fragment->enable) putInt(f, 1, 1);
    if (p.tcp_fragment->max_sleep_ms) putInt(f, 2, int64_t(uint32_t(p.tcp_fragment->max_sleep_ms)));
    // Written even when f is empty, so that a present fragment with default values does not come
    // back as an absent one.
    putBytes(out, 3, f);
  }
  if (p.nonce) {
    std::string n;
    if (p.nonce->type) putInt(n, 1, p.nonce->type);
    if (p.nonce->apply_to_all_udp_packet) putInt(n, 2, 1);
    if (p.nonce->min_len) putInt(n, 3, int64_t(uint32_t(p.nonce->min_len)));
    if (p.nonce->max_len) putInt(n, 4, int64_t(uint32_t(p.nonce->max_len)));
    for (const auto& h : p.nonce->custom_hex_strings) putBytes(n, 5, h);
    putBytes(out, 4, n);
  }
  return EncodeBase64(out);
}

}  // namespace lunvo::transport::mieru
