// "tls1.2_ticket_auth": a fake TLS 1.2 handshake whose randoms carry a truncated HMAC-SHA1 of
// the proxy key and a per-proxy client id, then every write framed as application-data records.
// Records written before the handshake finished wait and go out, in order, right after the
// finishing step, which the read that verified the server's reply sends.
#include <cstring>
#include <mutex>

#include "common/net/forwarding_conn.h"
#include "common/pool/alloc.h"
#include "ntp/clock.h"
#include "transport/ssr/obfs/internal.h"
#include "transport/ssr/tools/tools.h"

namespace lunvo::transport::ssr::obfs {

namespace {

using tools::Bytes;
using tools::PutBE16;

// Dresses a stream as a TLS session whose handshake proves knowledge of the proxy key and encrypts
// nothing. One shared object holds the key and client id, and its connections point to it. The
// first Write sends the hello, the first Read checks the reply and calls finish(), and from then
// on Write cuts records and Read joins them again. Both sides meet in status_ and sendBuf_ under
// the mutex, while the decoding buffers belong to the reader. Queued data leaves only when someone
// reads.
class tls12Ticket final : public Obfs, public std::enable_shared_from_this<tls12Ticket> {
public:
  explicit tls12Ticket(Base b) : base(std::move(b)), clientID(tools::SecureRandomBytes(32)) {}
  NetConnPtr StreamConn(NetConnPtr&& conn) const override;

  // The key is the proxy key followed by the client id, built in a copy so that base.Key stays
  // unchanged. Of the 20 bytes SHA-1 gives, the first 10 are kept, the width the handshake fields
  // are laid out for.
  Bytes hmacSHA1(std::span<const uint8_t> data) const {
    Bytes key = base.Key;
    tools::Append(key, clientID);
    Bytes h = tools::HmacSHA1(key, data);
    h.resize(10);
    return h;
  }

  Base base;
  Bytes clientID;
};

// A record's length field is 16 bits: a longer payload becomes several records.
constexpr size_t kMaxRecordPayload = 0xFFFF;

// The loop tests at its end, so an empty payload still yields one record of length 0. A payload of
// 70,000 bytes becomes records of 65,535 and 4,465 bytes.
void appendRecord(Bytes& out, std::span<const uint8_t> payload) {
  do {
    const auto part = payload.first(std::min(payload.size(), kMaxRecordPayload));
    out.insert(out.end(), {0x17, 0x03, 0x03});
    PutBE16(out, uint16_t(part.size()));
    tools::Append(out, part);
    payload = payload.subspan(part.size());
  } while (!payload.empty());
}

// Empty pieces are kept, and an empty string gives one empty piece. The result thus has at least
// one element, which serverName() needs to draw an index.
std::vector<std::string> splitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(',', start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

class tls12TicketConn final : public common::net::ForwardingConn {
public:
  tls12TicketConn(NetConnPtr&& inner, std::shared_ptr<const tls12Ticket> t)
      : BasicForwardingConn(std::move(inner)), t_(std::move(t)) {}

  // The first call queues its data and sends the hello; later ones only queue until finish() sets
  // kEstablished, and report their bytes as written at once. An empty first write starts the
  // handshake without queueing a record.
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    const std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(b.data()), b.size());
    Bytes out;
    {
      std::lock_guard lock(mu_);
      if (status_ != kEstablished) {
        if (!data.empty()) appendRecord(sendBuf_, data);
        if (status_ != kNothingSent) return done(b.size());
        auto hello = clientHello();
        if (!hello) {
          // This call reports failure, so its data must not stay queued, or a retry would send it
          // twice. status_ remains kNothingSent and the next write builds a new hello.
          sendBuf_.clear();
          return failed(hello.error());
        }
        status_ = kHelloSent;
        out = std::move(*hello);
      }
    }
    if (out.empty()) out = records(data);
    return send(std::move(out), b.size());
  }

  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (!established_) {
      std::vector<uint8_t> chunk(kReadSize);
      auto n = co_await inner_->Read(std::as_writable_bytes(std::span(chunk)));
      if (!n) co_return Fail(n.error());
      const std::span<const uint8_t> reply(chunk.data(), *n);
      if (reply.size() < 76) co_return Fail("tls1.2_ticket_auth too short data");
      // The random field starts at 11, after a 5-byte record header, a 4-byte handshake header and
      // a 2-byte version. Its first 22 bytes are covered by the 10 at offset 33. The second MAC is
      // the last 10 bytes of this one read and covers all before them.
      const bool randomOK = tools::ConstantTimeEqual(t_->hmacSHA1(reply.subspan(11, 22)), reply.subspan(33, 10));
      const bool allOK = tools::ConstantTimeEqual(t_->hmacSHA1(reply.first(reply.size() - 10)), reply.last(10));
      if (!randomOK || !allOK) co_return Fail("tls1.2_ticket_auth hmac verifying failed");
      if (auto f = co_await finish(); !f) co_return Fail(f.error());
      established_ = true;
    }
    for (;;) {
      if (decodedOff_ < decoded_.size()) co_return takeDecoded(b);
      pool::Region region = pool::Get(int64_t(kReadSize));
      auto n = co_await inner_->Read(region.full().first(kReadSize));
      if (!n) co_return Fail(n.error());
      if (*n == 0) co_return size_t{0};
      const auto* got = reinterpret_cast<const uint8_t*>(region.full().data());
      under_.insert(under_.end(), got, got + *n);
      size_t off = 0;
      while (under_.size() - off >= 6) {
        const uint8_t* p = under_.data() + off;
        if (p[0] != 0x17 || p[1] != 0x03 || p[2] != 0x03) {
          under_.clear();
          co_return Fail("tls1.2_ticket_auth incorrect magic number");
        }
        const size_t len = tools::BE16(p + 3);
        // A record cut off by the end of a read stays in under_ until the rest arrives: with len
        // 300 and 200 bytes present, 200 < 305 stops the loop.
        if (under_.size() - off < 5 + len) break;
        decoded_.insert(decoded_.end(), p + 5, p + 5 + len);
        off += 5 + len;
      }
      under_.erase(under_.begin(), under_.begin() + std::ptrdiff_t(off));
    }
  }

  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return NetConn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(buf::Buffer&& b) override { return NetConn::WriteBuffer(std::move(b)); }

private:
  static constexpr int kNothingSent = 0, kHelloSent = 1, kFinishing = 7, kEstablished = 8;

  static Task<Result<size_t>> done(size_t n) { co_return n; }
  static Task<Result<size_t>> failed(Error e) { co_return Fail(std::move(e)); }

  Task<Result<size_t>> send(Bytes out, size_t n) {
    auto w = co_await inner_->Write(std::as_bytes(std::span(out)));
    if (!w) co_return Fail(w.error());
    co_return n;
  }

  size_t takeDecoded(std::span<std::byte> b) {
    const size_t n = std::min(b.size(), decoded_.size() - decodedOff_);
    std::memcpy(b.data(), decoded_.data() + decodedOff_, n);
    decodedOff_ += n;
    if (decodedOff_ == decoded_.size()) {
      decoded_.clear();
      decodedOff_ = 0;
    }
    return n;
  }

  // Full records cut at 100..4195 bytes while more than 2,048 remain, then one of the rest.
  static Bytes records(std::span<const uint8_t> data) {
    Bytes out;
    // Each cut record holds at least 100 bytes, so 5 header bytes per 100 plus 5 for the last
    // record suffice: 3,000 bytes reserve 3,155.
    out.reserve(data.size() + data.size() / 100 * 5 + 5);
    while (data.size() > 2048) {
      const size_t n = std::min<size_t>(data.size(), 100 + tools::RandIntn(4096));
      appendRecord(out, data.first(n));
      data = data.subspan(n);
    }
    if (!data.empty()) appendRecord(out, data);
    return out;
  }

  // The ChangeCipherSpec record, the finished record, then what waited; writes that come meanwhile wait
  // too and follow.
  Task<Result<void>> finish() {
    Bytes out = {0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03, 0x00, 0x20};
    tools::Append(out, tools::SecureRandomBytes(22));
    // The MAC is computed over the 11 fixed and 22 random bytes before it is appended. The 22
    // random bytes and its 10 make up the record length 0x20.
    tools::Append(out, t_->hmacSHA1(out));
    for (;;) {
      {
        std::lock_guard lock(mu_);
        // kEstablished is set under the same lock that saw the queue empty; otherwise a write
        // could queue a record after the last check and nothing would send it. On the first pass
        // out is filled, so the finishing bytes precede the queued data.
        if (sendBuf_.empty() && out.empty()) {
          status_ = kEstablished;
          co_return Result<void>{};
        }
        status_ = kFinishing;
        tools::Append(out, sendBuf_);
        sendBuf_.clear();
      }
      if (auto w = co_await inner_->Write(std::as_bytes(std::span(out))); !w) co_return Fail(w.error());
      out.clear();
    }
  }

  std::string serverName() const {
    std::string text = t_->base.Param.empty() ? t_->base.Host : t_->base.Param;
    // An address is never sent as a name.
    if (!text.empty() && text.back() >= '0' && text.back() <= '9') text.clear();
    const auto list = splitComma(text);
    return list[tools::RandIntn(list.size())];
  }

  // Fails when the server name would not fit the hello's 16-bit lengths.
  Result<Bytes> clientHello() const {
    const std::string name = serverName();
    Bytes ext = {0xFF, 0x01, 0x00, 0x01, 0x00};
    const size_t n = name.size();
    ext.insert(ext.end(), {0x00, 0x00});
    // Nested lengths: an 11-byte name gives 16, 14 and 11, the outer two also counting the length
    // and type bytes that follow them.
    PutBE16(ext, uint16_t(n + 5));
    PutBE16(ext, uint16_t(n + 3));
    ext.push_back(0x00);
    PutBE16(ext, uint16_t(n));
    ext.insert(ext.end(), name.begin(), name.end());
    ext.insert(ext.end(), {0x00, 0x17, 0x00, 0x00, 0x00, 0x23});
    const size_t ticket = 16 * (8 + tools::RandIntn(17));
    PutBE16(ext, uint16_t(ticket));
    tools::Append(ext, tools::SecureRandomBytes(ticket));
    ext.insert(ext.end(), {0x00, 0x0D, 0x00, 0x16, 0x00, 0x14, 0x06, 0x01, 0x06, 0x03, 0x05, 0x01, 0x05, 0x03,
                           0x04, 0x01, 0x04, 0x03, 0x03, 0x01, 0x03, 0x03, 0x02, 0x01, 0x02, 0x03});
    ext.insert(ext.end(), {0x00, 0x05, 0x00, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00});
    ext.insert(ext.end(), {0x00, 0x12, 0x00, 0x00, 0x75, 0x50, 0x00, 0x00});
    ext.insert(ext.end(), {0x00, 0x0B, 0x00, 0x02, 0x01, 0x00});
    ext.insert(ext.end(), {0x00, 0x0A, 0x00, 0x06, 0x00, 0x04, 0x00, 0x17, 0x00, 0x18});

    // The 101 fixed bytes are version 2, random 32, session id 33, cipher suites 30, compression 2
    // and extensions length 2. The check below also rejects names long enough to have wrapped the
    // 16-bit casts above.
    const size_t body = 101 + ext.size();
    if (body + 4 > 0xFFFF) return Fail("tls1.2_ticket_auth server name too long");
    Bytes h = {0x16, 0x03, 0x01};
    PutBE16(h, uint16_t(body + 4));
    h.insert(h.end(), {0x01, 0x00});
    PutBE16(h, uint16_t(body));
    h.insert(h.end(), {0x03, 0x03});
    const auto now = uint32_t(std::chrono::duration_cast<std::chrono::seconds>(ntp::Now().time_since_epoch()).count());
    h.insert(h.end(), {uint8_t(now >> 24), uint8_t(now >> 16), uint8_t(now >> 8), uint8_t(now)});
    tools::Append(h, tools::SecureRandomBytes(18));
    tools::Append(h, t_->hmacSHA1(std::span(h).subspan(11, 22)));
    h.push_back(0x20);
    tools::Append(h, t_->clientID);
    h.insert(h.end(), {0x00, 0x1C, 0xC0, 0x2B, 0xC0, 0x2F, 0xCC, 0xA9, 0xCC, 0xA8, 0xCC, 0x14, 0xCC, 0x13, 0xC0,
                       0x0A, 0xC0, 0x14, 0xC0, 0x09, 0xC0, 0x13, 0x00, 0x9C, 0x00, 0x35, 0x00, 0x2F, 0x00, 0x0A});
    h.insert(h.end(), {0x01, 0x00});
    PutBE16(h, uint16_t(ext.size()));
    tools::Append(h, ext);
    return h;
  }

  std::shared_ptr<const tls12Ticket> t_;
  std::mutex mu_;
  int status_ = kNothingSent;  // guarded by mu_
  Bytes sendBuf_;              // guarded by mu_
  // The reading side's own:
  bool established_ = false;
  std::vector<uint8_t> decoded_, under_;
  size_t decodedOff_ = 0;
};

// shared_from_this() needs an object owned by a shared_ptr, as newTLS12Ticket() creates it. The
// connection then keeps the key and client id alive.
NetConnPtr tls12Ticket::StreamConn(NetConnPtr&& conn) const {
  return std::make_unique<tls12TicketConn>(std::move(conn), shared_from_this());
}

}  // namespace

ObfsPtr newTLS12Ticket(const Base& b) { return std::make_shared<tls12Ticket>(b); }

}  // namespace lunvo::transport::ssr::obfs
