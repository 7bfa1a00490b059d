/*
 * Plays the server's side of a connection so that client code can be tested without a real server.
 * The connection wrappers, chosen by name in ServerObfs, check and strip what the client puts
 * before its data, then hand the rest out through Read. The handshakes run inside the first Read,
 * so a server has to read before it writes. The coders work on byte buffers: DecodeClient appends
 * the payload of whole packets to decoded and leaves a partial packet in under for the next call,
 * and EncodeServer appends framed packets to out. First-packet flags and packet counters belong to
 * one connection, so a coder must not be shared between streams.
 */
#include "transport/ssr/testing/server.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "common/net/forwarding_conn.h"
#include "common/net/read_full.h"
#include "transport/ssr/protocol/internal.h"

namespace lunvo::transport::ssr::testing {

namespace {

using namespace tools;
using common::net::ReadFull;

// Both helpers return views and copy nothing: the vector has to outlive the read or write and must
// not be resized while one is pending.
std::span<std::byte> wbytes(Bytes& b) { return std::as_writable_bytes(std::span(b)); }
std::span<const std::byte> cbytes(const Bytes& b) { return std::as_bytes(std::span(b)); }

// Hands out a queue of bytes first, then reads from inner.
class queuedConn : public common::net::ForwardingConn {
public:
  using BasicForwardingConn::BasicForwardingConn;
  // A call returns queued bytes or inner's bytes, never a mix, so the last queued bytes may come
  // back as a short read.
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (off_ < q_.size()) co_return take(b);
    co_return co_await inner_->Read(b);
  }
  // A buffer read that went straight to inner_ would skip the queued bytes, so NetConn's version
  // is named here explicitly.
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return NetConn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(buf::Buffer&& b) override { return NetConn::WriteBuffer(std::move(b)); }

protected:
  // Requires off_ not to exceed the queue's size. With 10 bytes queued and room for 4, three calls
  // return 4, 4 and 2.
  size_t take(std::span<std::byte> b) {
    const size_t n = std::min(b.size(), q_.size() - off_);
    std::memcpy(b.data(), q_.data() + off_, n);
    off_ += n;
    // Resetting both once the queue is drained lets it be refilled from the front; a stale offset
    // would skip the first new bytes.
    if (off_ == q_.size()) {
      q_.clear();
      off_ = 0;
    }
    return n;
  }
  Bytes q_;
  size_t off_ = 0;
};

class prefixConn final : public queuedConn {
public:
  // The queue is a member of the base class, so it is filled in the body; the initializer list
  // cannot name it.
  prefixConn(NetConnPtr&& inner, Bytes prefix) : queuedConn(std::move(inner)) { q_ = std::move(prefix); }
};

// ---- obfs ----

class httpServer final : public queuedConn {
public:
  httpServer(NetConnPtr&& inner, std::shared_ptr<ObfsSeen> seen) : queuedConn(std::move(inner)), seen_(std::move(seen)) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (!gotHead_) {
      Bytes all;
      size_t end = std::string::npos;
      // The head may arrive in several pieces. The search covers everything received so far, so a
      // blank line split between two chunks is still found.
      while (end == std::string::npos) {
        Bytes chunk(65536);
        auto n = co_await inner_->Read(wbytes(chunk));
        if (!n) co_return Fail(n.error());
        all.insert(all.end(), chunk.begin(), chunk.begin() + std::ptrdiff_t(*n));
        end = std::string_view(reinterpret_cast<const char*>(all.data()), all.size()).find("\r\n\r\n");
      }
      gotHead_ = true;
      const std::string head(all.begin(), all.begin() + std::ptrdiff_t(end + 4));
      if (seen_) seen_->head = head;
      const size_t slash = head.find('/');
      const size_t space = head.find(' ', slash);
      // The client's first bytes travel in the request path as %XX groups of three characters: a
      // path of /%01%7F queues 0x01 and 0x7F. Any other character where a % belongs fails the
      // request.
      for (size_t i = slash + 1; i + 2 < space + 1; i += 3) {
        if (head[i] != '%') co_return Fail("bad request path");
        q_.push_back(uint8_t(std::stoi(head.substr(i + 1, 2), nullptr, 16)));
      }
      // Whatever followed the head in the same reads is payload and goes behind the bytes from the
      // path, which keeps the stream in order.
      q_.insert(q_.end(), all.begin() + std::ptrdiff_t(end + 4), all.end());
      // With nothing queued, control falls through and the read waits on inner_, so the caller
      // does not get an empty result.
      if (!q_.empty()) co_return take(b);
    }
    co_return co_await queuedConn::Read(b);
  }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    if (sentHead_) co_return co_await inner_->Write(b);
    const std::string head = "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Encoding: gzip\r\nContent-Type: text/html\r\n\r\n";
    // The response head and the first data go out in one write. sentHead_ is set only after that
    // write succeeds, and the result counts only the caller's bytes, not the head.
    Bytes out(head.begin(), head.end());
    const auto* p = reinterpret_cast<const uint8_t*>(b.data());
    out.insert(out.end(), p, p + b.size());
    if (auto w = co_await inner_->Write(cbytes(out)); !w) co_return Fail(w.error());
    sentHead_ = true;
    co_return b.size();
  }

private:
  std::shared_ptr<ObfsSeen> seen_;
  bool gotHead_ = false, sentHead_ = false;
};

Bytes randomPreamble() {
  // At least four random bytes followed by the complement of their CRC-32, little-endian. The
  // shortest preamble is therefore 8 bytes, the same minimum the reader below demands.
  Bytes p = SecureRandomBytes(RandIntn(96) + 4);
  PutLE32(p, ~Crc32(p));
  return p;
}

class randomHeadServer final : public common::net::ForwardingConn {
public:
  using BasicForwardingConn::BasicForwardingConn;
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (!got_) {
      // One inner read is taken as the whole preamble, its last four bytes being the checksum. The
      // client's preamble must therefore arrive complete and with no data behind it.
      Bytes chunk(65536);
      auto n = co_await inner_->Read(wbytes(chunk));
      if (!n) co_return Fail(n.error());
      // The length test comes first because *n - 4 would wrap around for a shorter read.
      if (*n < 8 || ~Crc32(std::span(chunk).first(*n - 4)) != LE32(chunk.data() + *n - 4))
        co_return Fail("random_head: bad client preamble");
      got_ = true;
      // The reply is written from within Read, so a client waiting for it gets it only once the
      // server starts reading.
      const Bytes reply = randomPreamble();
      if (auto w = co_await inner_->Write(cbytes(reply)); !w) co_return Fail(w.error());
    }
    co_return co_await inner_->Read(b);
  }
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return NetConn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(buf::Buffer&& b) override { return NetConn::WriteBuffer(std::move(b)); }

private:
  bool got_ = false;
};

class tlsServer final : public queuedConn {
public:
  tlsServer(NetConnPtr&& inner, Bytes key, std::shared_ptr<ObfsSeen> seen)
      : queuedConn(std::move(inner)), key_(std::move(key)), seen_(std::move(seen)) {}

  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    // The first Read performs the handshake; Write does not, and would send application records
    // ahead of it if called first.
    if (!ready_) {
      if (auto h = co_await handshake(); !h) co_return Fail(h.error());
      ready_ = true;
    }
    // A loop, because a record of length zero leaves the queue empty and the next record has to be
    // read. Returning 0 bytes instead could pass for the end of the stream.
    while (off_ >= q_.size()) {
      Bytes head(5);
      if (auto r = co_await ReadFull(*inner_, wbytes(head)); !r) co_return Fail(r.error());
      if (head[0] != 0x17 || head[1] != 3 || head[2] != 3) co_return Fail("tls server: not application data");
      q_.resize(BE16(head.data() + 3));
      off_ = 0;
      if (auto r = co_await ReadFull(*inner_, wbytes(q_)); !r) co_return Fail(r.error());
    }
    co_return take(b);
  }

  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    Bytes out;
    // A TLS record carries at most 16,384 bytes of plaintext, so 20,000 bytes become records of
    // 16,384 and 3,616.
    for (size_t off = 0; off < b.size(); off += 16384) {
      const size_t n = std::min<size_t>(16384, b.size() - off);
      out.insert(out.end(), {0x17, 0x03, 0x03});
      PutBE16(out, uint16_t(n));
      const auto* p = reinterpret_cast<const uint8_t*>(b.data()) + off;
      out.insert(out.end(), p, p + n);
    }
    if (auto w = co_await inner_->Write(cbytes(out)); !w) co_return Fail(w.error());
    co_return b.size();
  }

private:
  // HMAC-SHA1 cut to ten bytes, keyed with the key followed by the client's session id. It gives
  // the right result only after handshake has stored clientID_.
  Bytes mac(std::span<const uint8_t> data) const {
    Bytes k = key_;
    Append(k, clientID_);
    Bytes h = HmacSHA1(k, data);
    h.resize(10);
    return h;
  }

  Task<Result<void>> handshake() {
    Bytes head(5);
    if (auto r = co_await ReadFull(*inner_, wbytes(head)); !r) co_return Fail(r.error());
    // The record header's length field does not count the header itself, hence the extra 5.
    Bytes hello(5 + BE16(head.data() + 3));
    std::copy(head.begin(), head.end(), hello.begin());
    auto rest = std::span(hello).subspan(5);
    if (auto r = co_await ReadFull(*inner_, std::as_writable_bytes(rest)); !r) co_return Fail(r.error());
    // 76 is the end of the session id: 5 bytes of record header, 4 of handshake header, 2 of
    // version, 32 of random, 1 length byte and 32 of id. The fixed offsets below rely on this
    // check.
    if (hello.size() < 76) co_return Fail("tls server: short hello");
    if (seen_) seen_->head.assign(hello.begin(), hello.end());
    // Has to come before the first mac call, which uses the id as part of its key.
    clientID_.assign(hello.begin() + 44, hello.begin() + 76);
    // The hello's 32-byte random field is split: 22 bytes at offset 11 and, at offset 33, the
    // ten-byte MAC over them.
    if (mac(std::span(hello).subspan(11, 22)) != Bytes(hello.begin() + 33, hello.begin() + 43))
      co_return Fail("tls server: hello authenticator");
    // ServerHello with our random, the ChangeCipherSpec record, and a finished record ending in the MAC.
    Bytes reply = {0x16, 0x03, 0x03, 0x00, 0x5B, 0x02, 0x00, 0x00, 0x57, 0x03, 0x03};
    Append(reply, SecureRandomBytes(22));
    // reply is 33 bytes long here, so the MAC covers the 22 random bytes just appended. Together
    // they fill the server's random field in the same way as the client's.
    Append(reply, mac(std::span(reply).subspan(11, 22)));
    reply.push_back(0x20);
    Append(reply, clientID_);
    // The first 20 bytes end the ServerHello: 2 + 32 + 1 + 32 + 20 = 87, the 0x57 in its header.
    // The next six are the ChangeCipherSpec record, and the last five announce a 32-byte record.
    reply.insert(reply.end(), {0xC0, 0x2F, 0x00, 0x00, 0x0F, 0xFF, 0x01, 0x00, 0x01, 0x00, 0x00, 0x23, 0x00, 0x00,
                               0x00, 0x0B, 0x00, 0x02, 0x01, 0x00, 0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03,
                               0x03, 0x00, 0x20});
    Append(reply, SecureRandomBytes(22));
    // This MAC covers the whole reply up to here, so nothing may be inserted or changed after it.
    Append(reply, mac(reply));
    if (auto w = co_await inner_->Write(cbytes(reply)); !w) co_return Fail(w.error());
    // 6 bytes of ChangeCipherSpec, 5 of record header and 32 of body, of which the last ten are
    // the MAC over the 33 before them. Reading exactly 43 leaves any data behind them for Read.
    Bytes fin(43);
    if (auto r = co_await ReadFull(*inner_, wbytes(fin)); !r) co_return Fail(r.error());
    const Bytes want = {0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03, 0x00, 0x20};
    if (!std::equal(want.begin(), want.end(), fin.begin())) co_return Fail("tls server: bad finish");
    if (mac(std::span(fin).first(33)) != Bytes(fin.begin() + 33, fin.end())) co_return Fail("tls server: finish authenticator");
    co_return Result<void>{};
  }

  Bytes key_, clientID_;
  std::shared_ptr<ObfsSeen> seen_;
  bool ready_ = false;
};

// ---- protocols ----

class originServer final : public ServerCoder {
public:
  Result<void> DecodeClient(Bytes& decoded, Bytes& under) override {
    // Without framing all input is complete, so nothing stays in under.
    Append(decoded, under);
    under.clear();
    return {};
  }
  void EncodeServer(Bytes& out, std::span<const uint8_t> data) override { Append(out, data); }
  Result<Bytes> DecodeClientPacket(std::span<const uint8_t> pkt) override { return Bytes(pkt.begin(), pkt.end()); }
  void EncodeServerPacket(Bytes& out, std::span<const uint8_t> data) override { Append(out, data); }
};

// Writes a field that counts itself, then r random bytes: r = 0 gives 1, r = 127 gives 128, and r
// = 200 gives 0xFF followed by 203 in two bytes. The one-byte form stops at 128, so it cannot be
// mistaken for the 0xFF marker.
void padding(Bytes& out, size_t r, bool bigEndian) {
  if (r < 128) {
    out.push_back(uint8_t(r + 1));
  } else {
    out.push_back(0xFF);
    bigEndian ? PutBE16(out, uint16_t(r + 3)) : PutLE16(out, uint16_t(r + 3));
  }
  Append(out, SecureRandomBytes(r));
}

class sha1v4Server final : public ServerCoder {
public:
  sha1v4Server(Bytes key, Bytes iv) : key_(std::move(key)), iv_(std::move(iv)) {}
  Result<void> DecodeClient(Bytes& decoded, Bytes& under) override {
    size_t off = 0;
    // The subtraction cannot wrap, since off grows only by packets that were fully present. Seven
    // bytes reach as far as the first packet's padding field at offset 6.
    while (under.size() - off >= 7) {
      const uint8_t* p = under.data() + off;
      const size_t t = BE16(p);
      if (under.size() - off < t) break;
      if (!first_) {
        Bytes check;
        PutBE16(check, uint16_t(t));
        Append(check, AsU8("auth_sha1_v4"));
        Append(check, key_);
        if (Crc32(check) != LE32(p + 2)) return Fail("server: first packet crc");
        Bytes k = iv_;
        Append(k, key_);
        if (!std::equal(p + t - 10, p + t, HmacSHA1(k, {p, t - 10}).begin())) return Fail("server: first packet hmac");
        // Both forms come to 6 plus the field's value plus 12, because the field counts itself.
        // With p[6] = 101 the data starts at 6 + 100 + 1 + 12 = 119.
        const size_t start = 6 + (p[6] == 0xFF ? size_t(BE16(p + 7)) : size_t(p[6]) - 1) + (p[6] == 0xFF ? 0 : 1) + 12;
        decoded.insert(decoded.end(), p + start, p + t - 10);
        first_ = true;
      } else {
        // Later packets carry only the low 16 bits of the CRC over their two length bytes.
        if ((Crc32({p, 2}) & 0xFFFF) != LE16(p + 2)) return Fail("server: crc");
        if (Adler32({p, t - 4}) != LE32(p + t - 4)) return Fail("server: adler");
        const size_t start = 4 + (p[4] == 0xFF ? size_t(BE16(p + 5)) : size_t(p[4]));
        decoded.insert(decoded.end(), p + start, p + t - 4);
      }
      off += t;
    }
    // Drops the decoded packets and keeps a partial one at the front. After a failure this line is
    // not reached, so under stays as it was.
    under.erase(under.begin(), under.begin() + std::ptrdiff_t(off));
    return {};
  }
  void EncodeServer(Bytes& out, std::span<const uint8_t> data) override {
    for (size_t off = 0; off < data.size(); off += 8100) {
      const auto d = data.subspan(off, std::min<size_t>(8100, data.size() - off));
      const size_t start = out.size(), r = d.size() > 1200 ? 0 : RandIntn(300);  // T stays within 7..8191
      // T includes 2 length bytes, 2 of CRC, 1 padding field and 4 of Adler-32, 9 in all, or 11
      // when the field takes three bytes. 100 bytes of data with r = 200 give 311.
      PutBE16(out, uint16_t(d.size() + r + (r < 128 ? 9 : 11)));
      // start marks this packet's beginning, as out may already hold earlier ones that its
      // checksums must not cover.
      PutLE16(out, uint16_t(Crc32(std::span(out).subspan(start, 2))));
      padding(out, r, true);
      Append(out, d);
      PutLE32(out, Adler32(std::span(out).subspan(start)));
    }
  }
  Result<Bytes> DecodeClientPacket(std::span<const uint8_t> pkt) override { return Bytes(pkt.begin(), pkt.end()); }
  void EncodeServerPacket(Bytes& out, std::span<const uint8_t> data) override { Append(out, data); }

private:
  Bytes key_, iv_;
  bool first_ = false;
};

class aes128Server final : public ServerCoder {
public:
  uint32_t seenConnectionID = 0;
  aes128Server(std::string salt, Bytes key, Bytes userKey, Bytes iv)
      : salt_(std::move(salt)), key_(std::move(key)), userKey_(std::move(userKey)), iv_(std::move(iv)) {}
  Bytes hmac(std::span<const uint8_t> k, std::span<const uint8_t> d) const {
    // The salt is the protocol's name. It selects the hash here and also goes into the key for the
    // identity block.
    return salt_ == "auth_aes128_md5" ? HmacMD5(k, d) : HmacSHA1(k, d);
  }
  Result<void> DecodeClient(Bytes& decoded, Bytes& under) override {
    size_t off = 0;
    for (;;) {
      const uint8_t* p = under.data() + off;
      const size_t have = under.size() - off;
      if (!first_) {
        // The head has a fixed 31 bytes: 7 up to the user id, 20 of id and encrypted block, and 4
        // of MAC. Until they are there the total size cannot be read.
        if (have < 31) break;
        Bytes k1 = iv_;
        Append(k1, key_);
        if (!std::equal(p + 1, p + 7, hmac(k1, {p, 1}).begin())) return Fail("server: head mac");
        if (!std::equal(p + 27, p + 31, hmac(k1, {p + 7, 20}).begin())) return Fail("server: identity mac");
        const auto bk = protocol::base64Key(userKey_, salt_);
        const auto id = AES128CBCBlockDecrypt(std::span<const uint8_t, 16>(bk), std::span<const uint8_t, 16>(p + 11, 16));
        const size_t total = LE16(id.data() + 12), pad = LE16(id.data() + 14);
        seenConnectionID = LE32(id.data() + 8);
        // Ensures that the data range from 31 + pad to total - 4 does not run backwards. With a
        // padding of 100 the total must be at least 135.
        if (total < 35 + pad) return Fail("server: identity lengths");
        // Nothing has been consumed or recorded as done yet, so the next call checks the head
        // again from the start.
        if (have < total) break;
        if (!std::equal(p + total - 4, p + total, hmac(userKey_, {p, total - 4}).begin())) return Fail("server: first packet mac");
        first_ = true;
        decoded.insert(decoded.end(), p + 31 + pad, p + total - 4);
        off += total;
        continue;
      }
      if (have < 4) break;
      const Bytes k = counterKey(recv_);
      // The length has a MAC of its own, checked before waiting for that many bytes; a damaged
      // length would otherwise stall the stream.
      if (!std::equal(p + 2, p + 4, hmac(k, {p, 2}).begin())) return Fail("server: length mac");
      const size_t t = LE16(p);
      if (have < t) break;
      if (!std::equal(p + t - 4, p + t, hmac(k, {p, t - 4}).begin())) return Fail("server: packet mac");
      // Advances only after a whole packet has passed. A partial one is retried later under the
      // same counter, and counting it twice would make its MAC fail.
      ++recv_;
      const size_t start = 4 + (p[4] == 0xFF ? size_t(LE16(p + 5)) : size_t(p[4]));
      decoded.insert(decoded.end(), p + start, p + t - 4);
      off += t;
    }
    under.erase(under.begin(), under.begin() + std::ptrdiff_t(off));
    return {};
  }
  void EncodeServer(Bytes& out, std::span<const uint8_t> data) override {
    for (size_t off = 0; off < data.size(); off += 8100) {
      const auto d = data.subspan(off, std::min<size_t>(8100, data.size() - off));
      const size_t start = out.size(), r = d.size() > 1200 ? 0 : RandIntn(300);  // T stays within 7..8191
      // Each packet uses the next counter, also when one call produces several. The client counts
      // along, so packets must be sent in the order they were encoded.
      const Bytes k = counterKey(pack_++);
      PutLE16(out, uint16_t(d.size() + r + (r < 128 ? 9 : 11)));
      const Bytes lm = hmac(k, std::span(out).subspan(start, 2));
      out.insert(out.end(), lm.begin(), lm.begin() + 2);
      padding(out, r, false);
      Append(out, d);
      const Bytes m = hmac(k, std::span(out).subspan(start));
      out.insert(out.end(), m.begin(), m.begin() + 4);
    }
  }
  Result<Bytes> DecodeClientPacket(std::span<const uint8_t> pkt) override {
    // A client datagram ends in 8 bytes that are not payload, the last four being the MAC. The
    // check keeps both subtractions below within the packet.
    if (pkt.size() < 8) return Fail("server: short datagram");
    if (!std::equal(pkt.end() - 4, pkt.end(), hmac(userKey_, pkt.first(pkt.size() - 4)).begin()))
      return Fail("server: datagram mac");
    return Bytes(pkt.begin(), pkt.end() - 8);
  }
  void EncodeServerPacket(Bytes& out, std::span<const uint8_t> data) override {
    const size_t start = out.size();
    Append(out, data);
    // Replies are keyed with the proxy key, whereas client datagrams are checked with the user
    // key. The two agree only when no separate user key is set.
    const Bytes m = hmac(key_, std::span(out).subspan(start));
    out.insert(out.end(), m.begin(), m.begin() + 4);
  }

private:
  // Appends the counter to a copy of the user key as four little-endian bytes, leaving userKey_
  // unchanged.
  Bytes counterKey(uint32_t id) const {
    Bytes k = userKey_;
    PutLE32(k, id);
    return k;
  }
  std::string salt_;
  Bytes key_, userKey_, iv_;
  bool first_ = false;
  // The directions count separately and both start at 1; the stream's first packet, with its own
  // MACs, is not counted.
  uint32_t recv_ = 1, pack_ = 1;
};

}  // namespace

std::unique_ptr<ServerCoder> newOriginServer() { return std::make_unique<originServer>(); }
std::unique_ptr<ServerCoder> newSHA1V4Server(const Bytes& key, const Bytes& iv) { return std::make_unique<sha1v4Server>(key, iv); }
std::unique_ptr<ServerCoder> newAES128Server(const std::string& salt, const Bytes& key, const Bytes& userKey, const Bytes& iv) {
  return std::make_unique<aes128Server>(salt, key, userKey, iv);
}

NetConnPtr PrefixConn(NetConnPtr&& inner, Bytes prefix) { return std::make_unique<prefixConn>(std::move(inner), std::move(prefix)); }

// An unknown name yields nullptr and leaves conn with the caller, since only a matching branch
// moves it. seen may be null, and is filled in by the HTTP and TLS wrappers alone.
NetConnPtr ServerObfs(const std::string& name, const obfs::Base& base, NetConnPtr&& conn, std::shared_ptr<ObfsSeen> seen) {
  if (name == "plain") return std::move(conn);
  if (name == "http_simple" || name == "http_post") return std::make_unique<httpServer>(std::move(conn), std::move(seen));
  if (name == "random_head") return std::make_unique<randomHeadServer>(std::move(conn));
  if (name == "tls1.2_ticket_auth" || name == "tls1.2_ticket_fastauth")
    return std::make_unique<tlsServer>(std::move(conn), base.Key, std::move(seen));
  return nullptr;
}

}  // namespace lunvo::transport::ssr::testing
