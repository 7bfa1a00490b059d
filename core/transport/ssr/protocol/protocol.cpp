/*
 * Turns a protocol name into a Protocol object and puts its Coder between a caller and the
 * connection below. A stream write is encoded whole and passed down; a read collects raw bytes,
 * lets the coder take complete packets off the front, and serves the decoded bytes in pieces as
 * the caller asks. The stream wrapper keeps its state without a lock, whereas the datagram wrapper
 * locks its coder. The helpers at the end build identity fields and keys for framing protocols,
 * with connection ids from a counter that a proxy's connections share.
 */
#include "transport/ssr/protocol/protocol.h"

#include <cstring>
#include <map>

#include "common/base/base64.h"
#include "common/net/forwarding_conn.h"
#include "common/pool/alloc.h"
#include "ntp/clock.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/ssr/protocol/internal.h"

namespace lunvo::transport::ssr::protocol {

namespace {

constexpr size_t kReadSize = 32768;

struct entry {
  int overhead;
  ProtocolPtr (*make)(const Base&);
};

// The transparent std::less<> lets PickProtocol search with a string_view without building a
// string.
const std::map<std::string, entry, std::less<>>& registry() {
  static const std::map<std::string, entry, std::less<>> r = {
      {"origin", {0, &newOrigin}},
      {"auth_sha1_v4", {7, &newAuthSHA1V4}},
      {"auth_aes128_md5", {9, &newAuthAES128MD5}},
      {"auth_aes128_sha1", {9, &newAuthAES128SHA1}},
      {"auth_chain_a", {4, &newAuthChainA}},
      {"auth_chain_b", {4, &newAuthChainB}},
  };
  return r;
}

class conn final : public common::net::ForwardingConn {
public:
  conn(NetConnPtr&& inner, CoderPtr coder) : BasicForwardingConn(std::move(inner)), coder_(std::move(coder)) {}

  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    Bytes out;
    // Encoding moves the coder's state on before the inner write, so after a failed write the same
    // bytes would encode differently. Success reports b.size(), not the length on the wire,
    // because callers count their own bytes.
    if (auto e = coder_->Encode(out, {reinterpret_cast<const uint8_t*>(b.data()), b.size()}); !e)
      co_return Fail(e.error());
    auto w = co_await inner_->Write(std::as_bytes(std::span(out)));
    if (!w) co_return Fail(w.error());
    co_return b.size();
  }

  // Reads on until a packet is complete: a read that hands out nothing would look like the end.
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    for (;;) {
      // Bytes left from an earlier decode are served before anything new is read. 5000 decoded
      // bytes and a 2048-byte b take three calls: 2048, 2048 and 904.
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
      if (failed_) co_return Fail(*failed_);
      pool::Region region = pool::Get(int64_t(kReadSize));
      const auto chunk = region.full().first(kReadSize);
      auto n = co_await inner_->Read(chunk);
      if (!n) co_return Fail(n.error());
      if (*n == 0) co_return size_t{0};
      const auto* p = reinterpret_cast<const uint8_t*>(chunk.data());
      under_.insert(under_.end(), p, p + *n);
      if (auto d = coder_->Decode(decoded_, under_); !d) {
        // Nothing of a stream that failed its checks is handed out, not even what decoded before.
        decoded_.clear();
        off_ = 0;
        failed_ = d.error();
        co_return Fail(d.error());
      }
    }
  }

  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return NetConn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(buf::Buffer&& b) override { return NetConn::WriteBuffer(std::move(b)); }

private:
  CoderPtr coder_;
  Bytes decoded_, under_;
  size_t off_ = 0;
  std::optional<Error> failed_;
};

class packetConn final : public common::net::ForwardingPacketConn {
public:
  packetConn(NetPacketConnPtr&& inner, CoderPtr coder)
      : BasicForwardingPacketConn(std::move(inner)), coder_(std::move(coder)) {}

  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const Addr& to) override {
    Bytes out;
    Result<void> e;
    {
      // The lock ends before the co_await: a std::mutex must be unlocked by the thread that locked
      // it, and a coroutine may resume on another.
      std::lock_guard lock(mu_);
      e = coder_->EncodePacket(out, {reinterpret_cast<const uint8_t*>(b.data()), b.size()});
    }
    if (!e) co_return Fail(e.error());
    auto w = co_await inner_->WriteTo(std::as_bytes(std::span(out)), to);
    if (!w) co_return Fail(w.error());
    co_return b.size();
  }

  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte> b) override {
    auto r = co_await inner_->ReadFrom(b);
    if (!r) co_return Fail(r.error());
    auto payload = decode({reinterpret_cast<uint8_t*>(b.data()), r->first});
    if (!payload) co_return Fail(payload.error());
    // The payload lies within b itself, so source and target can overlap and memcpy would not do.
    std::memmove(b.data(), payload->data(), payload->size());
    co_return std::pair{payload->size(), r->second};
  }

  Task<Result<PacketRead>> WaitReadFrom() override {
    auto r = co_await inner_->WaitReadFrom();
    if (!r) co_return Fail(r.error());
    auto bytes = r->data.Bytes();
    auto payload = decode({reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()});
    if (!payload) co_return Fail(payload.error());  // the buffer goes back as r ends
    const size_t start = size_t(reinterpret_cast<std::byte*>(payload->data()) - bytes.data());
    // Dropping the front first makes the payload the start of the data, so its size is then the
    // length to keep.
    r->data.Advance(start);
    r->data.Truncate(payload->size());
    co_return std::move(*r);
  }
  Task<Result<Addr>> ReadPacket(buf::Buffer& b) override { return NetPacketConn::ReadPacket(b); }
  Task<Result<void>> WritePacket(buf::Buffer&& b, const Addr& to) override {
    return NetPacketConn::WritePacket(std::move(b), to);
  }

private:
  Result<std::span<uint8_t>> decode(std::span<uint8_t> pkt) {
    std::lock_guard lock(mu_);
    return coder_->DecodePacket(pkt);
  }
  // Datagrams may be coded from a reading and a writing task at once; the coder's generators
  // are not shared between them.
  std::mutex mu_;
  CoderPtr coder_;  // guarded by mu_
};

// "origin": no framing at all.
class originCoder final : public Coder {
public:
  Result<void> Encode(Bytes& out, std::span<const uint8_t> data) override {
    tools::Append(out, data);
    return {};
  }
  Result<void> Decode(Bytes& decoded, Bytes& under) override {
    tools::Append(decoded, under);
    under.clear();
    return {};
  }
  Result<void> EncodePacket(Bytes& out, std::span<const uint8_t> data) override { return Encode(out, data); }
  Result<std::span<uint8_t>> DecodePacket(std::span<uint8_t> pkt) override { return pkt; }
};

class origin final : public Protocol {
public:
  NetConnPtr StreamConn(NetConnPtr&& c, Bytes) const override { return std::move(c); }
  NetPacketConnPtr PacketConn(NetPacketConnPtr&& pc) const override { return std::move(pc); }
  CoderPtr NewStreamCoder(Bytes) const override { return std::make_unique<originCoder>(); }
  CoderPtr NewPacketCoder() const override { return std::make_unique<originCoder>(); }
};

}  // namespace

// One object serves all callers, as origin holds no state and ignores its Base.
ProtocolPtr newOrigin(const Base&) {
  static const ProtocolPtr p = std::make_shared<origin>();
  return p;
}

Result<ProtocolPtr> PickProtocol(std::string_view name, Base base) {
  auto it = registry().find(name);
  if (it == registry().end()) return Failf("protocol {} not supported", name);
  // base is a copy, so the caller's Overhead stays as it was. An obfs overhead of 5 with
  // auth_chain_b gives 9, which that protocol counts when it picks a padding length.
  base.Overhead += it->second.overhead;
  return it->second.make(base);
}

NetConnPtr NewConn(NetConnPtr&& inner, CoderPtr coder) { return std::make_unique<conn>(std::move(inner), std::move(coder)); }
NetPacketConnPtr NewPacketConn(NetPacketConnPtr&& inner, CoderPtr coder) {
  return std::make_unique<packetConn>(std::move(inner), std::move(coder));
}

AuthData AuthCounter::Next() {
  std::lock_guard lock(mu_);
  // A new client id and a random start below 2^24 are drawn on first use and again once the
  // counter has passed 0xFF000000, before it could wrap. The increment comes after, so 0 is never
  // handed out.
  if (d_.connectionID == 0 || d_.connectionID > 0xFF000000u) {
    tools::SecureRandom(d_.clientID);
    d_.connectionID = uint32_t(tools::RandU64()) & 0xFFFFFF;
  }
  ++d_.connectionID;
  return d_;
}

size_t getDataLength(std::span<const uint8_t> data) {
  // Aims to cover the target address at the front of the stream plus 0 to 31 more bytes. Type 1
  // takes 1 + 4 + 2 = 7 bytes and type 4 takes 1 + 16 + 2 = 19; a host name of 11 characters takes
  // 1 + 1 + 11 + 2 = 15. Shorter data is taken whole.
  size_t head = 30;
  if (data.size() >= 2) {
    switch (data[0] & 7) {
      case 1: head = 7; break;
      case 3: head = size_t(data[1]) + 4; break;
      case 4: head = 19; break;
      default: head = 30;
    }
  }
  return std::min(data.size(), head + tools::RandIntn(32));
}

uint32_t unixNow() {
  return uint32_t(std::chrono::duration_cast<std::chrono::seconds>(ntp::Now().time_since_epoch()).count());
}

void putAuthData(Bytes& out, const AuthData& a) {
  tools::PutLE32(out, unixNow());
  out.insert(out.end(), a.clientID.begin(), a.clientID.end());
  tools::PutLE32(out, a.connectionID);
}

std::array<uint8_t, 16> base64Key(std::span<const uint8_t> a, std::string_view b) {
  const std::string text = EncodeBase64(a) + std::string(b);
  const auto k = shadowsocks::core::Kdf(text, 16);
  std::array<uint8_t, 16> out{};
  std::memcpy(out.data(), k.data(), 16);
  return out;
}

// Bytes in b are turned into Base64 before hashing, while the string_view form appends b as it is,
// so the argument's type changes the key.
std::array<uint8_t, 16> base64Key(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return base64Key(a, EncodeBase64(b));
}

void putEncryptedData(Bytes& out, const Bytes& userKey, std::string_view salt, const AuthData& a, uint16_t total,
                      uint16_t padding) {
  // The fields add up to 4 + 4 + 4 + 2 + 2 = 16 bytes, exactly the one block that the fixed-size
  // span below requires.
  Bytes block;
  tools::PutLE32(block, unixNow());
  block.insert(block.end(), a.clientID.begin(), a.clientID.end());
  tools::PutLE32(block, a.connectionID);
  tools::PutLE16(block, total);
  tools::PutLE16(block, padding);
  const auto key = base64Key(userKey, salt);
  const auto enc = tools::AES128CBCBlock(std::span<const uint8_t, 16>(key), std::span<const uint8_t, 16>(block.data(), 16));
  out.insert(out.end(), enc.begin(), enc.end());
}

}  // namespace lunvo::transport::ssr::protocol
