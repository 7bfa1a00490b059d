#include "transport/trojan/trojan.h"

#include <openssl/sha.h>

#include <cstring>

#include "common/buf/buffer.h"
#include "common/net/read_full.h"
#include "transport/socks5/socks5.h"

namespace lunvo::transport::trojan {

std::string Key(std::string_view password) {
  std::array<unsigned char, SHA224_DIGEST_LENGTH> d{};
  SHA224(reinterpret_cast<const unsigned char*>(password.data()), password.size(), d.data());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

Result<std::vector<std::byte>> SocksAddr(const Addr& addr) {
  if (addr.IsFqdn()) {
    const std::string& name = addr.Fqdn();
    if (name.empty()) return Fail("trojan: empty host name");
    if (name.size() > 255) return Failf("trojan: host name of {} bytes is longer than 255", name.size());
  }
  auto a = socks5::AddrFromAddr(addr);
  if (!a) return Failf("trojan: address {} has no host", addr.String());
  const auto b = std::as_bytes(std::span(*a));
  return std::vector<std::byte>(b.begin(), b.end());
}

Task<Result<void>> WriteHeader(NetConn& w, std::string_view key, uint8_t command, std::span<const std::byte> addr) {
  std::vector<std::byte> b;
  b.reserve(key.size() + 2 + 1 + addr.size() + 2);
  for (char c : key) b.push_back(std::byte(c));
  b.push_back(std::byte{'\r'});
  b.push_back(std::byte{'\n'});
  b.push_back(std::byte(command));
  b.insert(b.end(), addr.begin(), addr.end());
  b.push_back(std::byte{'\r'});
  b.push_back(std::byte{'\n'});
  auto r = co_await w.Write(b);
  if (!r) co_return std::unexpected(r.error());
  co_return Result<void>{};
}

Task<Result<size_t>> WritePacket(NetConn& w, std::span<const std::byte> addr, std::span<const std::byte> payload) {
  std::vector<std::byte> frame;
  size_t done = 0;
  do {
    const size_t n = std::min(kMaxPacketChunk, payload.size() - done);
    frame.clear();
    frame.insert(frame.end(), addr.begin(), addr.end());
    frame.push_back(std::byte(n >> 8));
    frame.push_back(std::byte(n));
    frame.push_back(std::byte{'\r'});
    frame.push_back(std::byte{'\n'});
    frame.insert(frame.end(), payload.begin() + done, payload.begin() + done + n);
    auto r = co_await w.Write(frame);
    if (!r) co_return std::unexpected(r.error());
    done += n;
  } while (done < payload.size());
  co_return done;
}

namespace {

// Which part of a frame head a read failed in (kTooLong: the length is over the reader's limit).
enum class HeadPart { kAddr, kLength, kCrlf, kTooLong };
struct HeadFailure {
  HeadPart part;
  Error err;
};
struct HeadRead {
  size_t addr_len = 0;  // the address is the head's first addr_len bytes
  size_t length = 0;    // payload bytes of the frame
};

// Fills bytes [from, to) of the head, going on from what an earlier call took. Each piece is
// filled on its own, so the stream's end keeps its kind: before a piece or inside it.
Task<Result<void>> fillHead(NetConn& r, FrameHead& h, size_t from, size_t to) {
  if (h.got >= to) co_return Result<void>{};
  size_t got = h.got - from;
  auto res = co_await common::net::ReadFullFrom(r, std::span(h.bytes).subspan(from, to - from), got);
  h.got = from + got;
  co_return res;
}

// Reads the head of the next frame into h: the SOCKS5 address, then the length and CR LF, as
// two pieces or (lengthWithCrlf) as one. A failed read keeps what came, and a call after it goes
// on from there. A length above limit fails once the length is whole, and stays in h.
Task<std::expected<HeadRead, HeadFailure>> readHead(NetConn& r, FrameHead& h, size_t limit, bool lengthWithCrlf) {
  using Failed = std::unexpected<HeadFailure>;
  if (auto f = co_await fillHead(r, h, 0, 1); !f) co_return Failed(HeadFailure{HeadPart::kAddr, f.error()});
  size_t addr_len = 0;
  size_t have = 1;
  switch (uint8_t(h.bytes[0])) {
    case 1:
      addr_len = 1 + 4 + 2;
      break;
    case 4:
      addr_len = 1 + 16 + 2;
      break;
    case 3: {
      if (auto f = co_await fillHead(r, h, 1, 2); !f) co_return Failed(HeadFailure{HeadPart::kAddr, f.error()});
      addr_len = 2 + size_t(uint8_t(h.bytes[1])) + 2;
      have = 2;
      break;
    }
    default:
      co_return Failed(HeadFailure{HeadPart::kAddr, Error::New("invalid SOCKS5 address type")});
  }
  if (auto f = co_await fillHead(r, h, have, addr_len); !f) co_return Failed(HeadFailure{HeadPart::kAddr, f.error()});
  const size_t length_end = addr_len + (lengthWithCrlf ? 4 : 2);
  if (auto f = co_await fillHead(r, h, addr_len, length_end); !f) {
    co_return Failed(HeadFailure{HeadPart::kLength, f.error()});
  }
  const size_t length = (size_t(uint8_t(h.bytes[addr_len])) << 8) | uint8_t(h.bytes[addr_len + 1]);
  if (length > limit) co_return Failed(HeadFailure{HeadPart::kTooLong, Error::New("packet invalid")});
  if (auto f = co_await fillHead(r, h, length_end, addr_len + 4); !f) {
    co_return Failed(HeadFailure{HeadPart::kCrlf, f.error()});
  }
  co_return HeadRead{addr_len, length};
}

// The error texts of the frame reads that hand out payload into the caller's buffer.
Error frameReadError(const HeadFailure& f) {
  switch (f.part) {
    case HeadPart::kAddr:
      return Error::Wrap("read addr error", f.err);
    case HeadPart::kLength:
      return Error::Wrap("read length error", f.err);
    case HeadPart::kCrlf:
      return Error::Wrap("read crlf error", f.err);
    case HeadPart::kTooLong:
      break;
  }
  return f.err;
}

Error bufferTooShort() { return Error::Wrap("read addr error", Error::New("buffer too short for a SOCKS5 address")); }

// The UDP address of IPv4 and IPv6 forms; none for a name.
std::optional<Addr> udpAddr(std::span<const std::byte> a) {
  return socks5::UDPAddr(std::span(reinterpret_cast<const uint8_t*>(a.data()), a.size()));
}

}  // namespace

Task<Result<PacketHeadRead>> ReadPacket(NetConn& r, std::span<std::byte> buf) {
  if (buf.size() < kMaxAddrLen) co_return Fail(bufferTooShort());
  FrameHead head;
  auto h = co_await readHead(r, head, kMaxPacketChunk, false);
  if (!h) co_return Fail(frameReadError(h.error()));
  auto from = udpAddr(std::span(head.bytes).first(h->addr_len));
  if (!from) {
    // Refused only once all of it is read, so the next frame is read in step.
    for (size_t left = h->length; left > 0;) {
      const size_t n = std::min(left, buf.size());
      if (auto e = co_await common::net::ReadFull(r, buf.first(n)); !e) co_return Fail(Error::Wrap("read packet error", e.error()));
      left -= n;
    }
    co_return Fail("parse addr error");
  }
  const size_t n = std::min(h->length, buf.size());
  if (auto e = co_await common::net::ReadFull(r, buf.first(n)); !e) co_return std::unexpected(Error::Wrap("read packet error", e.error()));
  co_return PacketHeadRead{*from, n, h->length - n};
}

PacketConn::PacketConn(NetConnPtr&& conn) : StreamPacketConn(std::move(conn)), mu_(std::make_unique<AsyncMutex>(conn_->GetExecutor())) {}

Task<Result<void>> PacketConn::lock() {
  co_await QuietCancellation();
  const bool locked = co_await mu_->Lock();
  if (!locked) co_return std::unexpected(errors::Canceled());
  co_return Result<void>{};
}
void PacketConn::unlock() { mu_->Unlock(); }

Task<Result<bool>> PacketConn::passNameFrame() {
  std::array<std::byte, 512> sink{};
  while (skip_ > 0) {
    auto n = co_await conn_->Read(std::span(sink).first(std::min(skip_, sink.size())));
    if (!n && !n.error().Is(errors::EOF_())) co_return Fail(n.error());
    if (!n || *n == 0) co_return Fail(errors::UnexpectedEOF());  // the stream ended inside the frame
    skip_ -= *n;
  }
  const bool ended = std::exchange(name_frame_, false);
  co_return ended;
}

Task<Result<void>> PacketConn::refuseNameFrame(size_t length) {
  head_.got = 0;
  skip_ = length;
  name_frame_ = true;
  auto p = co_await passNameFrame();
  if (!p) co_return Fail(p.error());
  co_return Result<void>{};
}

Task<Result<std::pair<size_t, Addr>>> PacketConn::ReadFrom(std::span<std::byte> buf) {
  if (auto l = co_await lock(); !l) co_return std::unexpected(l.error());
  struct Unlock {
    PacketConn* c;
    ~Unlock() { c->unlock(); }
  } guard{this};
  if (remain_ > 0) {
    size_t n = 0;
    if (!held_.empty()) {
      n = std::min({remain_, buf.size(), held_.size()});
      std::copy_n(held_.begin(), n, buf.begin());
      held_.erase(held_.begin(), held_.begin() + ptrdiff_t(n));
    } else {
      auto r = co_await conn_->Read(buf.first(std::min(remain_, buf.size())));
      if (!r) co_return std::unexpected(r.error());
      n = *r;
    }
    remain_ -= n;
    Addr from = r_addr_;
    if (remain_ == 0) r_addr_ = Addr{};
    co_return std::make_pair(n, from);
  }
  if (buf.size() < kMaxAddrLen) co_return Fail(bufferTooShort());
  auto passed = co_await passNameFrame();
  if (!passed) co_return Fail(Error::Wrap("read packet error", passed.error()));
  if (*passed) co_return Fail("parse addr error");
  auto h = co_await readHead(*conn_, head_, kMaxPacketChunk, false);
  if (!h) co_return Fail(frameReadError(h.error()));
  auto from = udpAddr(std::span(head_.bytes).first(h->addr_len));
  if (!from) {
    auto p = co_await refuseNameFrame(h->length);
    if (!p) co_return Fail(Error::Wrap("read packet error", p.error()));
    co_return Fail("parse addr error");
  }
  // The head stays until the payload read succeeds, and what a failed payload read took is held
  // for the next call, which goes on with the same frame.
  const size_t want = std::min(h->length, buf.size());
  size_t got = std::min(held_.size(), want);
  std::copy_n(held_.begin(), got, buf.begin());
  if (auto r = co_await common::net::ReadFullFrom(*conn_, buf.first(want), got); !r) {
    held_.assign(buf.begin(), buf.begin() + ptrdiff_t(got));
    co_return Fail(Error::Wrap("read packet error", r.error()));
  }
  held_.erase(held_.begin(), held_.begin() + ptrdiff_t(std::min(held_.size(), want)));
  head_.got = 0;
  remain_ = h->length - want;
  if (remain_ > 0) r_addr_ = *from;
  co_return std::make_pair(want, *from);
}

Task<Result<size_t>> PacketConn::WriteTo(std::span<const std::byte> buf, const Addr& to) {
  auto a = SocksAddr(to);
  if (!a) co_return std::unexpected(a.error());
  co_return co_await trojan::WritePacket(*conn_, *a, buf);
}

Task<Result<PacketRead>> PacketConn::WaitReadFrom() {
  if (auto l = co_await lock(); !l) co_return std::unexpected(l.error());
  struct Unlock {
    PacketConn* c;
    ~Unlock() { c->unlock(); }
  } guard{this};
  auto passed = co_await passNameFrame();
  if (!passed) co_return Fail(passed.error());
  if (*passed) co_return Fail("parse addr error");
  auto h = co_await readHead(*conn_, head_, buf::kUDPBufferSize, true);
  if (!h) co_return Fail(h.error().err);
  auto from = udpAddr(std::span(head_.bytes).first(h->addr_len));
  if (!from) {
    auto p = co_await refuseNameFrame(h->length);
    if (!p) co_return Fail(p.error());
    co_return Fail("parse addr error");
  }
  const size_t length = h->length;
  if (length == 0) {
    head_.got = 0;
    co_return PacketRead{buf::Buffer{}, *from};
  }
  // The head and the datagram read so far stay for the next call when a read fails.
  if (wait_buf_.IsNull()) wait_buf_ = buf::NewPacket();
  if (auto e = co_await common::net::ReadFullFrom(*conn_, wait_buf_.FreeBytes().first(length), wait_got_); !e) {
    co_return std::unexpected(e.error());
  }
  wait_buf_.Extend(length);
  head_.got = 0;
  wait_got_ = 0;
  co_return PacketRead{std::move(wait_buf_), *from};
}

}  // namespace lunvo::transport::trojan
