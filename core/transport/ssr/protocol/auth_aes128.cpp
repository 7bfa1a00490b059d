// "auth_aes128_md5" and "auth_aes128_sha1": an AES-encrypted identity and MACs keyed with the
// user key in the first packet; later packets carry a MAC of their length and of their whole,
// keyed with the packet counter of their direction. Datagrams carry the user id and a MAC.
#include <charconv>
#include <cmath>

#include "log/log.h"
#include "transport/ssr/protocol/internal.h"

namespace lunvo::transport::ssr::protocol {

namespace {

using namespace tools;

// Frames a stream into padded packets with MACs and checks those coming back. The protocol object
// prepares the user id and key once and shares them, read-only, with its coders. A stream coder
// sends the identity packet on its first Encode, then data packets, while Decode takes packets
// apart in arrival order. The two directions count packets separately, both from 1, and a packet
// skipped or repeated would no longer match its key. Datagram coders use no counter.
constexpr size_t kMaxPayload = 8100;

struct function {
  std::string_view salt;
  Bytes (*hmac)(std::span<const uint8_t>, std::span<const uint8_t>);
  Bytes (*hashDigest)(std::span<const uint8_t>);
};

Bytes withCounter(const Bytes& key, uint32_t id) {
  Bytes k = key;
  PutLE32(k, id);
  return k;
}

// The 53 random bits fit a double exactly, so the fraction starts in [0, 1).
size_t trapezoidRandom(int64_t max, double d) {
  double u = double(RandU64() & ((uint64_t(1) << 53) - 1)) / double(uint64_t(1) << 53);
  if (d > 0.000001) u = (std::sqrt((1 - d) * (1 - d) + 4 * d * u) - (1 - d)) / (2 * d);
  return size_t(int64_t(double(max) * u));
}

// The length field counts itself as well as the padding. With r = 5 it is the byte 6, and with r =
// 300 it is 0xFF and then 303, so Decode finds the payload at 4 + 6 or 4 + 303.
void putPadding(Bytes& out, size_t r) {
  if (r < 128) {
    out.push_back(uint8_t(r + 1));
  } else {
    out.push_back(0xFF);
    PutLE16(out, uint16_t(r + 3));
  }
  Append(out, SecureRandomBytes(r));
}

struct shared {
  Base base;
  function fn;
  UserData user;
};

class coder final : public Coder {
public:
  coder(std::shared_ptr<const shared> s, AuthData auth, Bytes iv) : s_(std::move(s)), auth_(auth), iv_(std::move(iv)) {}

  Result<void> Encode(Bytes& out, std::span<const uint8_t> data) override {
    // The size of the whole write is taken before the first packet is split off, because
    // randLength() drops padding by the total and not by the piece.
    const size_t full = data.size();
    if (!sent_) {
      const size_t h = getDataLength(data);
      if (h > 0) firstPacket(out, data.first(h));
      data = data.subspan(h);
      sent_ = true;
    }
    while (!data.empty()) {
      const size_t n = std::min(kMaxPayload, data.size());
      dataPacket(out, data.first(n), full);
      data = data.subspan(n);
    }
    return {};
  }

  Result<void> Decode(Bytes& decoded, Bytes& under) override {
    if (sticky_.failed()) return std::unexpected(sticky_.error());
    const Bytes& userKey = s_->user.userKey;
    size_t off = 0;
    while (under.size() - off >= 5) {
      const uint8_t* p = under.data() + off;
      const Bytes key = withCounter(userKey, recvID_);
      // The length has its own MAC, so it is checked before the code waits for that many bytes. A
      // mismatch is kept in sticky_ and fails later calls too.
      if (!std::equal(p + 2, p + 4, s_->fn.hmac(key, {p, 2}).begin()))
        return sticky_.fail(under, "auth_aes128 decode data wrong mac");
      const size_t t = LE16(p);
      // At least 7 bytes guarantee that the 16-bit padding length at p + 5 lies inside the packet.
      // The encoder stays below the upper bound: 8,100 bytes of payload get at most 31 of padding
      // and 9 of framing, 8,140 in all.
      if (t < 7 || t > 8191) return sticky_.fail(under, "auth_aes128 decode data wrong length");
      if (under.size() - off < t) break;
      if (!std::equal(p + t - 4, p + t, s_->fn.hmac(key, {p, t - 4}).begin()))
        return sticky_.fail(under, "auth_aes128 decode data wrong checksum");
      const size_t start = p[4] == 0xFF ? 4 + size_t(LE16(p + 5)) : 4 + size_t(p[4]);
      if (start > t - 4) return sticky_.fail(under, "auth_aes128 decode data wrong length");
      // Advanced only once a packet is complete and accepted, so an unfinished one is checked
      // again with the same key on the next call.
      ++recvID_;
      decoded.insert(decoded.end(), p + start, p + t - 4);
      off += t;
    }
    under.erase(under.begin(), under.begin() + std::ptrdiff_t(off));
    return {};
  }

  Result<void> EncodePacket(Bytes& out, std::span<const uint8_t> data) override {
    const size_t start = out.size();
    Append(out, data);
    out.insert(out.end(), s_->user.userID.begin(), s_->user.userID.end());
    const Bytes mac = s_->fn.hmac(s_->user.userKey, std::span(out).subspan(start));
    out.insert(out.end(), mac.begin(), mac.begin() + 4);
    return {};
  }

  // Replies differ from what EncodePacket() builds: the MAC is keyed with the proxy key and no
  // user id is stripped. The result is a view into pkt, valid only as long as that memory.
  Result<std::span<uint8_t>> DecodePacket(std::span<uint8_t> pkt) override {
    if (pkt.size() < 4) return Fail("auth_aes128 decode data wrong length");
    const auto body = pkt.first(pkt.size() - 4);
    if (!std::equal(pkt.end() - 4, pkt.end(), s_->fn.hmac(s_->base.Key, body).begin()))
      return Fail("auth_aes128 decode data wrong checksum");
    return body;
  }

private:
  void firstPacket(Bytes& out, std::span<const uint8_t> data) {
    const size_t start = out.size();
    const size_t r = data.size() <= 400 ? RandIntn(1024) : RandIntn(512);
    Bytes k1 = iv_;
    Append(k1, s_->base.Key);
    const uint8_t head = uint8_t(RandIntn(256));
    out.push_back(head);
    const Bytes headMac = s_->fn.hmac(k1, {&head, 1});
    out.insert(out.end(), headMac.begin(), headMac.begin() + 6);
    const size_t idStart = out.size();
    out.insert(out.end(), s_->user.userID.begin(), s_->user.userID.end());
    // The 35 counts head 1, its MAC 6, identity block 20, its MAC 4 and the closing MAC 4. With
    // 100 data bytes and r = 200 the announced length is 335.
    putEncryptedData(out, s_->user.userKey, s_->fn.salt, auth_, uint16_t(data.size() + r + 35), uint16_t(r));
    const Bytes idMac = s_->fn.hmac(k1, std::span(out).subspan(idStart, 20));
    out.insert(out.end(), idMac.begin(), idMac.begin() + 4);
    Append(out, SecureRandomBytes(r));
    Append(out, data);
    const Bytes mac = s_->fn.hmac(s_->user.userKey, std::span(out).subspan(start));
    out.insert(out.end(), mac.begin(), mac.begin() + 4);
  }

  // Returning early for 1451 also keeps RandIntn() from being called with 0. For n = 1000 the
  // padding is 0 to 450, keeping the sum below 1451; for n = 2000 the sum stays below 2911; from n
  // = 2911 on it is at most 31.
  size_t randLength(size_t n, size_t full) const {
    if (int64_t(full) >= 32768 - s_->base.Overhead || n == 1451) return 0;
    const int64_t v = 1451 - int64_t(n);
    if (v < 0) return v > -1460 ? trapezoidRandom(2911 - int64_t(n), -0.3) : RandIntn(32);
    return n <= 900 ? trapezoidRandom(v, -0.3) : RandIntn(uint64_t(v));
  }

  void dataPacket(Bytes& out, std::span<const uint8_t> data, size_t full) {
    const size_t start = out.size();
    const Bytes key = withCounter(s_->user.userKey, packID_++);
    const size_t r = randLength(data.size(), full);
    PutLE16(out, uint16_t(data.size() + r + (r < 128 ? 9 : 11)));
    const Bytes lenMac = s_->fn.hmac(key, std::span(out).subspan(start, 2));
    out.insert(out.end(), lenMac.begin(), lenMac.begin() + 2);
    putPadding(out, r);
    Append(out, data);
    const Bytes mac = s_->fn.hmac(key, std::span(out).subspan(start));
    out.insert(out.end(), mac.begin(), mac.begin() + 4);
  }

  std::shared_ptr<const shared> s_;
  AuthData auth_;
  Bytes iv_;
  bool sent_ = false;
  uint32_t packID_ = 1, recvID_ = 1;
  Sticky sticky_;
};

class authAES128 final : public Protocol {
public:
  authAES128(const Base& b, function fn) {
    auto s = std::make_shared<shared>(shared{b, fn, {}});
    InitAES128UserData(s->user, b, fn.salt, fn.hashDigest);
    s_ = std::move(s);
  }
  NetConnPtr StreamConn(NetConnPtr&& c, Bytes iv) const override { return NewConn(std::move(c), NewStreamCoder(std::move(iv))); }
  NetPacketConnPtr PacketConn(NetPacketConnPtr&& pc) const override { return NewPacketConn(std::move(pc), NewPacketCoder()); }
  CoderPtr NewStreamCoder(Bytes iv) const override { return std::make_unique<coder>(s_, master_->Next(), std::move(iv)); }
  // Datagrams use neither the auth data nor the IV, so both are empty and the connection counter
  // is not advanced.
  CoderPtr NewPacketCoder() const override { return std::make_unique<coder>(s_, AuthData{}, Bytes{}); }

private:
  std::shared_ptr<const shared> s_;
  std::shared_ptr<AuthCounter> master_ = std::make_shared<AuthCounter>();
};

}  // namespace

// "12:abc:x" gives 12 and sets rest to "abc". Without a colon the result is empty and nothing is
// logged; a non-digit or a number beyond 32 bits also logs a warning. rest is written only on
// success.
std::optional<uint32_t> parseUserID(std::string_view protocolName, const std::string& param, std::string* rest) {
  const size_t colon = param.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string_view id(param.data(), colon);
  std::string_view second(param);
  second.remove_prefix(colon + 1);
  second = second.substr(0, second.find(':'));
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(id.data(), id.data() + id.size(), v);
  if (id.empty() || ec != std::errc{} || p != id.data() + id.size()) {
    log::Warnln("Wrong protocol-param for {}, only digits are expected before ':'", protocolName);
    return std::nullopt;
  }
  *rest = std::string(second);
  return v;
}

void InitAES128UserData(UserData& u, const Base& b, std::string_view name, Bytes (*hashDigest)(std::span<const uint8_t>)) {
  std::string key;
  if (auto id = parseUserID(name, b.Param, &key)) {
    u.userID = {uint8_t(*id), uint8_t(*id >> 8), uint8_t(*id >> 16), uint8_t(*id >> 24)};
    u.userKey = hashDigest(AsU8(key));
  }
  // Without a usable id the proxy key serves as user key and the id is random. The test expects u
  // to arrive with an empty userKey, as the constructor passes it.
  if (u.userKey.empty()) {
    u.userKey = b.Key;
    SecureRandom(u.userID);
  }
}

ProtocolPtr newAuthAES128MD5(const Base& b) {
  return std::make_shared<authAES128>(b, function{"auth_aes128_md5", &HmacMD5, &MD5Sum});
}
ProtocolPtr newAuthAES128SHA1(const Base& b) {
  return std::make_shared<authAES128>(b, function{"auth_aes128_sha1", &HmacSHA1, &SHA1Sum});
}

}  // namespace lunvo::transport::ssr::protocol
