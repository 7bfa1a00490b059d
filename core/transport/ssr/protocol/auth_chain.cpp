// "auth_chain_a" and "auth_chain_b": RC4 over the payload under a per-connection key, a hash
// chain whose every link masks the next packet's length and seeds its padding, and the payload
// at a random place inside that padding. auth_chain_b draws its padding lengths from two lists of
// packet sizes made from the proxy key.
#include <algorithm>
#include <optional>

#include "transport/ssr/protocol/internal.h"

namespace lunvo::transport::ssr::protocol {

namespace {

using namespace tools;

// A full chunk is above the 1440-byte limit in randLength, so it carries no padding and makes a
// packet of 2804 bytes; Decode refuses payload and padding of 4096 or more together.
constexpr size_t kMaxPayload = 2800;
constexpr uint64_t kPositionModulus = 8589934609ull;

struct shared {
  Base base;
  UserData user;
  std::string salt;
  bool b = false;  // auth_chain_b
};

// The longer the payload, the narrower the range: 1000 bytes draw 0 to 126, 100 bytes draw 0 to
// 1020. Exactly one number is taken from g, which matters because the payload's position is the
// next draw.
size_t lengthByRange(size_t n, XorShift128Plus& g) {
  if (n > 1300) return g.Next() % 31;
  if (n > 900) return g.Next() % 127;
  if (n > 400) return g.Next() % 521;
  return g.Next() % 1021;
}

size_t udpRandLength(std::span<const uint8_t> hash, XorShift128Plus& g) {
  g.InitFromBin(hash);
  return g.Next() % 127;
}

class coder final : public Coder {
public:
  coder(std::shared_ptr<const shared> s, AuthData auth, Bytes iv) : auth_(auth), s_(std::move(s)), iv_(std::move(iv)) {
    if (s_->b) initDataSize();
  }

  Result<void> Encode(Bytes& out, std::span<const uint8_t> data) override {
    // The authentication packet goes out on the first call even when data is empty; later calls
    // with empty data write nothing.
    if (!sent_) {
      const size_t h = getDataLength(data);
      packAuthData(out, data.first(h));
      data = data.subspan(h);
      sent_ = true;
    }
    while (!data.empty()) {
      const size_t n = std::min(kMaxPayload, data.size());
      packData(out, data.first(n));
      data = data.subspan(n);
    }
    return {};
  }

  Result<void> Decode(Bytes& decoded, Bytes& under) override {
    if (sticky_.failed()) return std::unexpected(sticky_.error());
    // The server speaks only after our first packet, which set the keys of its direction.
    if (!decrypter_ && !under.empty()) return sticky_.fail(under, "auth_chain decode data before the first packet");
    size_t off = 0;
    while (under.size() - off > 4) {
      const uint8_t* p = under.data() + off;
      const Bytes key = withCounter(recvID_);
      const size_t n = size_t(LE16(p) ^ LE16(lastServerHash_.data() + 14));
      // The padding length isn't sent: reseeding from the last server hash gives it again. If the
      // packet is incomplete, the loop breaks with counter and hash untouched, so the next call
      // repeats these steps and gets the same n and r.
      const size_t r = randLength(n, lastServerHash_, randomServer_);
      if (n + r >= 4096) return sticky_.fail(under, "auth_chain decode data wrong length");
      if (under.size() - off < n + r + 4) break;
      // The MAC covers the length field, padding and payload. With n = 10 and r = 20 it runs over
      // 32 bytes, its first two bytes are at offsets 32 and 33, and the packet takes 34.
      const Bytes mac = HmacMD5(key, {p, n + r + 2});
      if (mac[0] != p[n + r + 2] || mac[1] != p[n + r + 3]) return sticky_.fail(under, "auth_chain decode data wrong checksum");
      std::copy(mac.begin(), mac.begin() + 16, lastServerHash_.begin());
      size_t pos = 2;
      // This must be the draw right after those in randLength, from the same generator. It gives 0
      // to r - 1, so the payload ends before the MAC.
      if (n > 0 && r > 0) pos += size_t(randomServer_.Next() % kPositionModulus % r);
      // The first packet's payload opens with two bytes of its own.
      if (recvID_ == 1 && n < 2) return sticky_.fail(under, "auth_chain decode data wrong length");
      Bytes payload(p + pos, p + pos + n);
      decrypter_->XOR(payload);
      decoded.insert(decoded.end(), payload.begin() + (recvID_ == 1 ? 2 : 0), payload.end());
      ++recvID_;
      off += n + r + 4;
    }
    under.erase(under.begin(), under.begin() + std::ptrdiff_t(off));
    return {};
  }

  Result<void> EncodePacket(Bytes& out, std::span<const uint8_t> data) override {
    const size_t start = out.size();
    const Bytes a = SecureRandomBytes(3);
    const Bytes h = HmacMD5(s_->base.Key, a);
    const size_t r = udpRandLength(h, randomClient_);
    RC4 rc4(base64Key(s_->user.userKey, h));
    Bytes body(data.begin(), data.end());
    rc4.XOR(body);
    Append(out, body);
    Append(out, SecureRandomBytes(r));
    Append(out, a);
    for (int i = 0; i < 4; ++i) out.push_back(s_->user.userID[size_t(i)] ^ h[size_t(i)]);
    out.push_back(HmacMD5(s_->user.userKey, std::span(out).subspan(start))[0]);
    return {};
  }

  Result<std::span<uint8_t>> DecodePacket(std::span<uint8_t> pkt) override {
    const size_t m = pkt.size();
    if (m < 9) return Fail("auth_chain decode data wrong length");
    if (HmacMD5(s_->user.userKey, pkt.first(m - 1))[0] != pkt[m - 1]) return Fail("auth_chain decode data wrong checksum");
    // A server datagram ends in 7 bytes that are hashed here, then one MAC byte; EncodePacket
    // hashes only its 3 random bytes. With m = 60 and r = 20 the payload is the first 32 bytes.
    const Bytes h = HmacMD5(s_->base.Key, pkt.subspan(m - 8, 7));
    const size_t r = udpRandLength(h, randomServer_);
    if (r > m - 8) return Fail("auth_chain decode data wrong length");
    auto payload = pkt.first(m - 8 - r);
    RC4 rc4(base64Key(s_->user.userKey, h));
    rc4.XOR(payload);
    return payload;
  }

private:
  // Appending the packet's number to the user key makes a packet that is repeated or moved within
  // the stream fail its MAC.
  Bytes withCounter(uint32_t id) const {
    Bytes k = s_->user.userKey;
    PutLE32(k, id);
    return k;
  }

  // Seeded with the proxy key alone, so coders of one proxy get the same lists: 4 to 11 sizes,
  // then 8 to 23, all below 1440. The order of the draws fixes the values, and randLength's
  // lower_bound needs them sorted.
  void initDataSize() {
    randomServer_.InitFromBin(s_->base.Key);
    const size_t k = randomServer_.Next() % 8 + 4;
    for (size_t i = 0; i < k; ++i) sizes_.push_back(size_t(randomServer_.Next() % 2340 % 2040 % 1440));
    std::sort(sizes_.begin(), sizes_.end());
    const size_t k2 = randomServer_.Next() % 16 + 8;
    for (size_t i = 0; i < k2; ++i) sizes2_.push_back(size_t(randomServer_.Next() % 2340 % 2040 % 1440));
    std::sort(sizes2_.begin(), sizes2_.end());
  }

  size_t randLength(size_t n, const std::array<uint8_t, 16>& hash, XorShift128Plus& g) const {
    if (!s_->b) {
      if (n > 1440) return 0;
      g.InitFromBinAndLength(hash, n);
      return lengthByRange(n, g);
    }
    if (n >= 1440) return 0;
    g.InitFromBinAndLength(hash, n);
    // Padding fills the packet up to a listed size. With sizes 100, 500, 900 and 1300, n = 396 and
    // Overhead 4, need is 400 and p1 is 1: a draw of 2 picks 1300 and returns 900, while a draw of
    // 3 runs off the end and moves on to the second list.
    const size_t need = n + size_t(s_->base.Overhead);
    const size_t p1 = size_t(std::lower_bound(sizes_.begin(), sizes_.end(), need) - sizes_.begin());
    const size_t f1 = p1 + size_t(g.Next() % sizes_.size());
    if (f1 < sizes_.size()) return sizes_[f1] - need;
    const size_t p2 = size_t(std::lower_bound(sizes2_.begin(), sizes2_.end(), need) - sizes2_.begin());
    const size_t f2 = p2 + size_t(g.Next() % sizes2_.size());
    if (f2 < sizes2_.size()) return sizes2_[f2] - need;
    // Past the end of the second list, only the highest draw still gets padding. With 8 sizes and
    // p2 = 3, draws 0 to 4 pick a size, 5 and 6 return 0, and 7 goes on to lengthByRange.
    if (f2 < p2 + sizes2_.size() - 1) return 0;
    return lengthByRange(n, g);
  }

  // Must run before any other packData or Decode, as it sets both starting hashes and both
  // ciphers. It writes 36 bytes (4 random, 8 of the hash, 4 of masked id, 16 encrypted, 4 of the
  // second hash) and then the first data packet.
  void packAuthData(Bytes& out, std::span<const uint8_t> data) {
    Bytes k1 = iv_;
    Append(k1, s_->base.Key);
    const Bytes r = SecureRandomBytes(4);
    Append(out, r);
    const Bytes h = HmacMD5(k1, r);
    std::copy(h.begin(), h.end(), lastClientHash_.begin());
    const auto rc4Key = base64Key(s_->user.userKey, lastClientHash_);
    encrypter_.emplace(rc4Key);
    decrypter_.emplace(rc4Key);
    out.insert(out.end(), h.begin(), h.begin() + 8);
    const size_t idStart = out.size();
    for (int i = 0; i < 4; ++i) out.push_back(s_->user.userID[size_t(i)] ^ h[size_t(8 + i)]);
    putEncryptedData(out, s_->user.userKey, s_->salt, auth_, uint16_t(s_->base.Overhead), 0);
    const Bytes sh = HmacMD5(s_->user.userKey, std::span(out).subspan(idStart, 20));
    std::copy(sh.begin(), sh.end(), lastServerHash_.begin());
    out.insert(out.end(), sh.begin(), sh.begin() + 4);
    packData(out, data);
  }

  void packData(Bytes& out, std::span<const uint8_t> data) {
    const size_t start = out.size();
    Bytes payload(data.begin(), data.end());
    encrypter_->XOR(payload);
    const Bytes key = withCounter(packID_++);
    const size_t n = payload.size();
    // The length mask and the padding seed both come from the previous link, so the new MAC may
    // replace lastClientHash_ only once the packet is complete.
    PutLE16(out, uint16_t(n ^ LE16(lastClientHash_.data() + 14)));
    const size_t r = randLength(n, lastClientHash_, randomClient_);
    if (n == 0) {
      Append(out, SecureRandomBytes(r));
    } else if (r == 0) {
      Append(out, payload);
    } else {
      const size_t p = size_t(randomClient_.Next() % kPositionModulus % r);
      Append(out, SecureRandomBytes(p));
      Append(out, payload);
      Append(out, SecureRandomBytes(r - p));
    }
    const Bytes mac = HmacMD5(key, std::span(out).subspan(start));
    std::copy(mac.begin(), mac.end(), lastClientHash_.begin());
    out.insert(out.end(), mac.begin(), mac.begin() + 2);
  }

  AuthData auth_;
  std::shared_ptr<const shared> s_;
  Bytes iv_;
  bool sent_ = false;
  std::array<uint8_t, 16> lastClientHash_{}, lastServerHash_{};
  std::optional<RC4> encrypter_, decrypter_;
  XorShift128Plus randomClient_, randomServer_;
  std::vector<size_t> sizes_, sizes2_;
  uint32_t packID_ = 1, recvID_ = 1;
  Sticky sticky_;
};

class authChain final : public Protocol {
public:
  authChain(const Base& b, std::string salt) {
    auto s = std::make_shared<shared>();
    s->base = b;
    s->salt = salt;
    s->b = salt == "auth_chain_b";
    std::string key;
    if (auto id = parseUserID(salt, b.Param, &key)) {
      s->user.userID = {uint8_t(*id), uint8_t(*id >> 8), uint8_t(*id >> 16), uint8_t(*id >> 24)};
      s->user.userKey.assign(key.begin(), key.end());
    }
    // A parameter such as "7:" gives an id but no key; the proxy key is then used and the id is
    // replaced by a random one.
    if (s->user.userKey.empty()) {
      s->user.userKey = b.Key;
      SecureRandom(s->user.userID);
    }
    s_ = std::move(s);
  }
  NetConnPtr StreamConn(NetConnPtr&& c, Bytes iv) const override { return NewConn(std::move(c), NewStreamCoder(std::move(iv))); }
  NetPacketConnPtr PacketConn(NetPacketConnPtr&& pc) const override { return NewPacketConn(std::move(pc), NewPacketCoder()); }
  CoderPtr NewStreamCoder(Bytes iv) const override { return std::make_unique<coder>(s_, master_->Next(), std::move(iv)); }
  // Datagrams use neither the identity nor the IV, so no connection id is taken from the counter.
  CoderPtr NewPacketCoder() const override { return std::make_unique<coder>(s_, AuthData{}, Bytes{}); }

private:
  std::shared_ptr<const shared> s_;
  std::shared_ptr<AuthCounter> master_ = std::make_shared<AuthCounter>();
};

}  // namespace

ProtocolPtr newAuthChainA(const Base& b) { return std::make_shared<authChain>(b, "auth_chain_a"); }
ProtocolPtr newAuthChainB(const Base& b) { return std::make_shared<authChain>(b, "auth_chain_b"); }

}  // namespace lunvo::transport::ssr::protocol
