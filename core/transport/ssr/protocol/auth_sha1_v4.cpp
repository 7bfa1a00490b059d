// "auth_sha1_v4": a CRC-checked length, padding, the identity and an HMAC-SHA1 in the first
// packet; later packets carry a CRC-checked length and an Adler-32. No datagram form.
#include "transport/ssr/protocol/internal.h"

namespace lunvo::transport::ssr::protocol {

namespace {

using namespace tools;

// Payloads above 1200 bytes get no padding, so a full chunk makes a packet of 8109 bytes, within
// the 8191 that Decode accepts.
constexpr size_t kMaxPayload = 8100;

size_t getRandDataLength(size_t n) {
  if (n > 1200) return 0;
  if (n <= 400) return RandIntn(512);
  return RandIntn(256);
}

// The length field and r random bytes; the payload follows at 4 + the field's value.
void putPadding(Bytes& out, size_t r) {
  // The value counts the field itself. r = 100 gives the single byte 101 and puts the payload at
  // 105; r = 200 gives 0xFF, then 203, and puts it at 207. The short form goes no higher than 128,
  // so it can't be mistaken for the 0xFF mark.
  if (r < 128) {
    out.push_back(uint8_t(r + 1));
  } else {
    out.push_back(0xFF);
    PutBE16(out, uint16_t(r + 3));
  }
  Append(out, SecureRandomBytes(r));
}

class coder final : public Coder {
public:
  coder(const Base& base, AuthData auth, Bytes iv) : base_(base), auth_(auth), iv_(std::move(iv)) {}

  Result<void> Encode(Bytes& out, std::span<const uint8_t> data) override {
    if (!sent_) {
      const size_t h = getDataLength(data);
      firstPacket(out, data.first(h));
      data = data.subspan(h);
      sent_ = true;
    }
    while (!data.empty()) {
      const size_t n = std::min(kMaxPayload, data.size());
      dataPacket(out, data.first(n));
      data = data.subspan(n);
    }
    return {};
  }

  Result<void> Decode(Bytes& decoded, Bytes& under) override {
    if (sticky_.failed()) return std::unexpected(sticky_.error());
    size_t off = 0;
    while (under.size() - off >= 5) {
      const uint8_t* p = under.data() + off;
      if ((Crc32({p, 2}) & 0xFFFF) != LE16(p + 2)) return sticky_.fail(under, "auth_sha1_v4 decode data wrong crc32");
      const size_t t = BE16(p);
      // Seven bytes is the least that keeps the long padding field, which reaches p[6], inside the
      // packet.
      if (t < 7 || t > 8191) return sticky_.fail(under, "auth_sha1_v4 decode data wrong length");
      if (under.size() - off < t) break;
      if (Adler32({p, t - 4}) != LE32(p + t - 4)) return sticky_.fail(under, "auth_sha1_v4 decode data wrong adler32");
      const size_t start = p[4] == 0xFF ? 4 + size_t(BE16(p + 5)) : 4 + size_t(p[4]);
      // start is computed from a received field, so it is checked before the copy. start == t - 4
      // is an empty payload and passes.
      if (start > t - 4) return sticky_.fail(under, "auth_sha1_v4 decode data wrong length");
      decoded.insert(decoded.end(), p + start, p + t - 4);
      off += t;
    }
    under.erase(under.begin(), under.begin() + std::ptrdiff_t(off));
    return {};
  }

  Result<void> EncodePacket(Bytes& out, std::span<const uint8_t> data) override {
    Append(out, data);
    return {};
  }
  Result<std::span<uint8_t>> DecodePacket(std::span<uint8_t> pkt) override { return pkt; }

private:
  void firstPacket(Bytes& out, std::span<const uint8_t> data) {
    const size_t start = out.size();
    const size_t r = getRandDataLength(data.size() + 12);
    // The 29 is 2 for the length, 4 for the CRC, 1 for the padding field, 12 for the identity and
    // 10 for the HMAC; the long padding field adds 2. With 7 bytes of data and r = 100, t is 136.
    const auto t = uint16_t(data.size() + r + (r < 128 ? 29 : 31));
    PutBE16(out, t);
    Bytes check;
    // The CRC also runs over the protocol's name and the key, neither of which is sent, so the
    // receiver must know both to check the length.
    PutBE16(check, t);
    Append(check, AsU8("auth_sha1_v4"));
    Append(check, base_.Key);
    PutLE32(out, Crc32(check));
    putPadding(out, r);
    putAuthData(out, auth_);
    Append(out, data);
    Bytes key = iv_;
    Append(key, base_.Key);
    Bytes mac = HmacSHA1(key, std::span(out).subspan(start));
    out.insert(out.end(), mac.begin(), mac.begin() + 10);
  }

  void dataPacket(Bytes& out, std::span<const uint8_t> data) {
    const size_t start = out.size();
    const size_t r = getRandDataLength(data.size());
    const auto t = uint16_t(data.size() + r + (r < 128 ? 9 : 11));
    PutBE16(out, t);
    // The CRC reads the two length bytes just written, and the Adler-32 at the end covers
    // everything from start, so the parts must be appended in this order.
    PutLE16(out, uint16_t(Crc32(std::span(out).subspan(start, 2))));
    putPadding(out, r);
    Append(out, data);
    PutLE32(out, Adler32(std::span(out).subspan(start)));
  }

  Base base_;
  AuthData auth_;
  Bytes iv_;
  bool sent_ = false;
  Sticky sticky_;
};

class authSHA1V4 final : public Protocol {
public:
  explicit authSHA1V4(Base b) : base_(std::move(b)) {}
  NetConnPtr StreamConn(NetConnPtr&& c, Bytes iv) const override { return NewConn(std::move(c), NewStreamCoder(std::move(iv))); }
  NetPacketConnPtr PacketConn(NetPacketConnPtr&& pc) const override { return std::move(pc); }
  CoderPtr NewStreamCoder(Bytes iv) const override { return std::make_unique<coder>(base_, master_->Next(), std::move(iv)); }
  // EncodePacket and DecodePacket pass datagrams through unchanged, so an empty identity will do
  // and the counter is left alone.
  CoderPtr NewPacketCoder() const override { return std::make_unique<coder>(base_, AuthData{}, Bytes{}); }

private:
  Base base_;
  std::shared_ptr<AuthCounter> master_ = std::make_shared<AuthCounter>();
};

}  // namespace

ProtocolPtr newAuthSHA1V4(const Base& b) { return std::make_shared<authSHA1V4>(b); }

}  // namespace lunvo::transport::ssr::protocol
