// The auth_chain server half, the coder factory and the server's protocol stream.
#include <algorithm>
#include <cstring>
#include <optional>

#include "common/net/forwarding_conn.h"
#include "transport/ssr/protocol/internal.h"
#include "transport/ssr/testing/server.h"

namespace lunvo::transport::ssr::testing {

std::unique_ptr<ServerCoder> newOriginServer();
std::unique_ptr<ServerCoder> newSHA1V4Server(const Bytes& key, const Bytes& iv);
std::unique_ptr<ServerCoder> newAES128Server(const std::string& salt, const Bytes& key, const Bytes& userKey, const Bytes& iv);

namespace {

using namespace tools;

// Speaks both auth_chain variants: b_ selects auth_chain_b, which differs only in how padding
// lengths are chosen. Stream traffic is a hash chain in each direction, where the MAC of one
// packet masks the next length and seeds its padding, so packets must be handled in order and
// exactly once. Datagrams stand alone and leave the stream state untouched.
class chainServer final : public ServerCoder {
public:
  chainServer(bool b, Bytes key, Bytes userKey, int overhead, Bytes iv)
      : b_(b), key_(std::move(key)), userKey_(std::move(userKey)), overhead_(size_t(overhead)), iv_(std::move(iv)) {
    if (b_) {
      XorShift128Plus g;
      g.InitFromBin(key_);
      // The lists depend on the proxy key alone, so both ends get equal ones only if they draw in
      // this exact order: a count of 4 to 11, that many sizes below 1440, then a count of 8 to 23
      // and its sizes. Sorting comes last because randLength does a binary search.
      const size_t k = g.Next() % 8 + 4;
      for (size_t i = 0; i < k; ++i) l1_.push_back(size_t(g.Next() % 2340 % 2040 % 1440));
      std::sort(l1_.begin(), l1_.end());
      const size_t k2 = g.Next() % 16 + 8;
      for (size_t i = 0; i < k2; ++i) l2_.push_back(size_t(g.Next() % 2340 % 2040 % 1440));
      std::sort(l2_.begin(), l2_.end());
    }
  }

  // Consumes whole packets from the front of under and leaves a partial one for the next call.
  // Until the 36-byte head has arrived, nothing is consumed and success is returned with no
  // output.
  Result<void> DecodeClient(Bytes& decoded, Bytes& under) override {
    size_t off = 0;
    if (!dec_) {
      if (under.size() < 36) return {};
      const uint8_t* p = under.data();
      Bytes k1 = iv_;
      Append(k1, key_);
      // Head layout: 4 bytes, 8 bytes of their HMAC under IV plus key, 20 identity bytes, 4 bytes
      // of their HMAC under the user key. The two full hashes start the client and server chains.
      lastClient_ = HmacMD5(k1, {p, 4});
      if (!std::equal(p + 4, p + 12, lastClient_.begin())) return Fail("server: chain head hash");
      lastServer_ = HmacMD5(userKey_, {p + 12, 20});
      if (!std::equal(p + 32, p + 36, lastServer_.begin())) return Fail("server: chain identity hash");
      const auto rc4Key = protocol::base64Key(userKey_, lastClient_);
      // Each direction gets its own RC4 from the same key, because the two keystreams advance
      // independently.
      dec_.emplace(rc4Key);
      enc_.emplace(rc4Key);
      off = 36;
    }
    while (under.size() - off >= 4) {
      const uint8_t* p = under.data() + off;
      // The length is masked with the last two bytes of the previous client hash.
      const size_t n = size_t(LE16(p) ^ LE16(lastClient_.data() + 14));
      // If the packet is still incomplete, the next call repeats this step. That gives the same r,
      // since lastClient_ is unchanged and the generator is reseeded from it.
      const size_t r = randLength(n, lastClient_, gClient_);
      if (under.size() - off < n + r + 4) break;
      Bytes k = userKey_;
      PutLE32(k, recv_);
      // The MAC key ends in the packet number and the MAC covers length, padding and payload. With
      // n = 100 and r = 40 the packet takes 144 bytes: 142 are hashed and the MAC bytes sit at
      // offsets 142 and 143.
      const Bytes mac = HmacMD5(k, {p, n + r + 2});
      if (mac[0] != p[n + r + 2] || mac[1] != p[n + r + 3]) return Fail("server: chain packet mac");
      lastClient_ = mac;
      size_t pos = 2;
      // The payload lies somewhere inside the padding, at a place drawn from the generator
      // randLength has just seeded. Without padding there is no draw, which also avoids a modulo
      // by zero.
      if (n > 0 && r > 0) pos += size_t(gClient_.Next() % 8589934609ull % r);
      Bytes payload(p + pos, p + pos + n);
      dec_->XOR(payload);
      Append(decoded, payload);
      ++recv_;
      off += n + r + 4;
    }
    under.erase(under.begin(), under.begin() + std::ptrdiff_t(off));
    return {};
  }

  // Needs the client's head to have been decoded first, since that creates enc_ and lastServer_. A
  // later call with empty data emits nothing.
  void EncodeServer(Bytes& out, std::span<const uint8_t> data) override {
    Bytes first;
    if (pack_ == 1) {
      first = SecureRandomBytes(2);  // the client drops the first two bytes it gets
      Append(first, data);
      data = first;
    }
    // A first write of 6000 bytes becomes 6002 and is cut into 2800, 2800 and 402.
    for (size_t off = 0; off < data.size(); off += 2800) {
      const auto d = data.subspan(off, std::min<size_t>(2800, data.size() - off));
      const size_t start = out.size(), n = d.size();
      Bytes payload(d.begin(), d.end());
      enc_->XOR(payload);
      Bytes k = userKey_;
      PutLE32(k, pack_++);
      // The mask and the padding both come from the previous server hash, so lastServer_ may be
      // replaced only after they are used.
      PutLE16(out, uint16_t(n ^ LE16(lastServer_.data() + 14)));
      const size_t r = randLength(n, lastServer_, gServer_);
      if (r == 0) {
        Append(out, payload);
      } else {
        const size_t p = size_t(gServer_.Next() % 8589934609ull % r);
        Append(out, SecureRandomBytes(p));
        Append(out, payload);
        Append(out, SecureRandomBytes(r - p));
      }
      // Hashing begins at start because out may already hold earlier packets.
      lastServer_ = HmacMD5(k, std::span(out).subspan(start));
      out.insert(out.end(), lastServer_.begin(), lastServer_.begin() + 2);
    }
  }

  // Layout from the end: one MAC byte, seven bytes before it, then r bytes of padding after the
  // body. Only the first three of the seven feed the hash that yields r and the RC4 key. With 60
  // bytes and r = 20, the body is the first 32.
  Result<Bytes> DecodeClientPacket(std::span<const uint8_t> pkt) override {
    const size_t m = pkt.size();
    if (m < 9 || HmacMD5(userKey_, pkt.first(m - 1))[0] != pkt[m - 1]) return Fail("server: chain datagram mac");
    const Bytes h = HmacMD5(key_, pkt.subspan(m - 8, 3));
    XorShift128Plus g;
    g.InitFromBin(h);
    const size_t r = g.Next() % 127;
    if (r > m - 8) return Fail("server: chain datagram length");
    Bytes body(pkt.begin(), pkt.begin() + std::ptrdiff_t(m - 8 - r));
    RC4 rc4(protocol::base64Key(userKey_, h));
    rc4.XOR(body);
    return body;
  }

  void EncodeServerPacket(Bytes& out, std::span<const uint8_t> data) override {
    const size_t start = out.size();
    const Bytes a = SecureRandomBytes(7);
    // Here all seven bytes are hashed, unlike the three used for the client's datagrams.
    const Bytes h = HmacMD5(key_, a);
    XorShift128Plus g;
    g.InitFromBin(h);
    const size_t r = g.Next() % 127;
    Bytes body(data.begin(), data.end());
    RC4 rc4(protocol::base64Key(userKey_, h));
    rc4.XOR(body);
    Append(out, body);
    Append(out, SecureRandomBytes(r));
    Append(out, a);
    out.push_back(HmacMD5(userKey_, std::span(out).subspan(start))[0]);
  }

private:
  // Larger payloads get less padding: at most 1020 bytes up to n = 400, but at most 30 above 1300.
  static size_t byRange(size_t n, XorShift128Plus& g) {
    if (n > 1300) return g.Next() % 31;
    if (n > 900) return g.Next() % 127;
    if (n > 400) return g.Next() % 521;
    return g.Next() % 1021;
  }
  // Reseeds g from the hash and n, so both ends reach the same length without sending it. Payloads
  // that are too large return 0 before any reseeding.
  size_t randLength(size_t n, const Bytes& hash, XorShift128Plus& g) const {
    if (!b_) {
      if (n > 1440) return 0;
      g.InitFromBinAndLength(hash, n);
      return byRange(n, g);
    }
    if (n >= 1440) return 0;
    g.InitFromBinAndLength(hash, n);
    const size_t need = n + overhead_;
    const size_t p1 = size_t(std::lower_bound(l1_.begin(), l1_.end(), need) - l1_.begin());
    // Pads up to a listed size at or above need. With l1_ = {200, 500, 900, 1300} and need = 450,
    // p1 is 1: a draw of 0 pads by 50 to reach 500, while a draw of 3 runs past the end and moves
    // on to l2_.
    const size_t f1 = p1 + size_t(g.Next() % l1_.size());
    if (f1 < l1_.size()) return l1_[f1] - need;
    const size_t p2 = size_t(std::lower_bound(l2_.begin(), l2_.end(), need) - l2_.begin());
    const size_t f2 = p2 + size_t(g.Next() % l2_.size());
    if (f2 < l2_.size()) return l2_[f2] - need;
    // Of the draws that overshoot l2_, only the highest possible one falls through to byRange; the
    // others mean no padding.
    if (f2 < p2 + l2_.size() - 1) return 0;
    return byRange(n, g);
  }

  bool b_;
  Bytes key_, userKey_;
  size_t overhead_;
  Bytes iv_;
  Bytes lastClient_, lastServer_;
  // Empty until the head is verified; dec_ also serves as the flag for that.
  std::optional<RC4> dec_, enc_;
  XorShift128Plus gClient_, gServer_;
  std::vector<size_t> l1_, l2_;
  // Packet numbers are never sent, only mixed into the MAC keys, so both ends must count alike
  // from 1.
  uint32_t recv_ = 1, pack_ = 1;
};

class serverConn final : public common::net::ForwardingConn {
public:
  serverConn(NetConnPtr&& inner, std::unique_ptr<ServerCoder> c) : BasicForwardingConn(std::move(inner)), c_(std::move(c)) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    // Loops until there is plaintext to hand out, so a partial packet does not surface as an empty
    // read. Whatever does not fit in b waits in decoded_ for the next call.
    for (;;) {
      if (off_ < decoded_.size()) {
        const size_t n = std::min(b.size(), decoded_.size() - off_);
        std::memcpy(b.data(), decoded_.data() + off_, n);
        off_ += n;
        if (off_ == decoded_.size()) {
          decoded_.clear();
          off_ = 0;
        }
        co_return n;
      }
      std::vector<std::byte> chunk(65536);
      auto n = co_await inner_->Read(chunk);
      if (!n) co_return Fail(n.error());
      const auto* p = reinterpret_cast<const uint8_t*>(chunk.data());
      under_.insert(under_.end(), p, p + *n);
      if (auto d = c_->DecodeClient(decoded_, under_); !d) co_return Fail(d.error());
    }
  }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    Bytes out;
    c_->EncodeServer(out, {reinterpret_cast<const uint8_t*>(b.data()), b.size()});
    if (auto w = co_await inner_->Write(std::as_bytes(std::span(out))); !w) co_return Fail(w.error());
    // Reports the caller's byte count, not the larger encoded size.
    co_return b.size();
  }
  // Both buffer calls name NetConn's versions rather than ForwardingConn's, since bytes passed
  // straight to inner_ would miss the coder.
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return NetConn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(buf::Buffer&& b) override { return NetConn::WriteBuffer(std::move(b)); }

private:
  std::unique_ptr<ServerCoder> c_;
  Bytes decoded_, under_;
  size_t off_ = 0;
};

}  // namespace

std::unique_ptr<ServerCoder> NewServerCoder(const std::string& name, const Bytes& key, int overhead,
                                            const std::string& param, const Bytes& iv) {
  const bool chain = name == "auth_chain_a" || name == "auth_chain_b";
  // The proxy key doubles as the user key unless param has a colon. For "32:pw" the chain
  // protocols take "pw" as raw bytes, auth_aes128_md5 takes its MD5 and auth_aes128_sha1 its
  // SHA-1.
  Bytes userKey = key;
  const size_t colon = param.find(':');
  if (colon != std::string::npos) {
    const std::string text = param.substr(colon + 1);
    if (chain) userKey.assign(text.begin(), text.end());
    else if (name == "auth_aes128_md5") userKey = MD5Sum(AsU8(text));
    else userKey = SHA1Sum(AsU8(text));
  }
  if (name == "origin") return newOriginServer();
  if (name == "auth_sha1_v4") return newSHA1V4Server(key, iv);
  if (name == "auth_aes128_md5" || name == "auth_aes128_sha1") return newAES128Server(name, key, userKey, iv);
  if (chain) return std::make_unique<chainServer>(name == "auth_chain_b", key, userKey, overhead, iv);
  return nullptr;
}

NetConnPtr ServerProtocolConn(NetConnPtr&& inner, std::unique_ptr<ServerCoder> coder) {
  return std::make_unique<serverConn>(std::move(inner), std::move(coder));
}

}  // namespace lunvo::transport::ssr::testing
