#include "transport/trojan/trojan.h"

#include <openssl/sha.h>

#include <cstring>

#include "common/buf/buffer.h"
#include "common/net/read_full.h"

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
  std::vector<std::byte> out;
  auto push = [&out](uint8_t b) { out.push_back(std::byte(b)); };
  if (addr.IsIp()) {
    const IpAddr& ip = addr.Ip();
    if (ip.Is4() || ip.Is4In6()) {
      push(1);
      for (uint8_t b : ip.As4()) push(b);
    } else {
      push(4);
      for (uint8_t b : ip.Bytes()) push(b);
    }
  } else if (addr.IsFqdn()) {
    const std::string& name = addr.Fqdn();
    if (name.empty()) return Fail("trojan: empty host name");
    if (name.size() > 255) return Failf("trojan: host name of {} bytes is longer than 255", name.size());
    push(3);
    push(uint8_t(name.size()));
    for (char c : name) push(uint8_t(c));
  } else {
    return Failf("trojan: address {} has no host", addr.String());
  }
  push(uint8_t(addr.Port() >> 8));
  push(uint8_t(addr.Port()));
  return out;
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

// One SOCKS5 address read into scratch (at least kMaxAddrLen bytes); gives its bytes.
Task<Result<std::span<std::byte>>> readAddr(NetConn& r, std::span<std::byte> scratch) {
  if (scratch.size() < kMaxAddrLen) co_return std::unexpected(Error::New("buffer too short for a SOCKS5 address"));
  if (auto e = co_await common::net::ReadFull(r, scratch.first(1)); !e) co_return std::unexpected(e.error());
  size_t len;
  switch (uint8_t(scratch[0])) {
    case 1:
      len = 1 + 4 + 2;
      break;
    case 4:
      len = 1 + 16 + 2;
      break;
    case 3:
      if (auto e = co_await common::net::ReadFull(r, scratch.subspan(1, 1)); !e) co_return std::unexpected(e.error());
      len = 2 + size_t(uint8_t(scratch[1])) + 2;
      break;
    default:
      co_return std::unexpected(Error::New("invalid SOCKS5 address type"));
  }
  const size_t have = uint8_t(scratch[0]) == 3 ? 2 : 1;
  if (auto e = co_await common::net::ReadFull(r, scratch.subspan(have, len - have)); !e) {
    co_return std::unexpected(e.error());
  }
  co_return scratch.first(len);
}

// The UDP address of IPv4 and IPv6 forms; none for a name.
std::optional<Addr> udpAddr(std::span<const std::byte> a) {
  const auto* p = reinterpret_cast<const uint8_t*>(a.data());
  auto port = [&](size_t at) { return uint16_t((p[at] << 8) | p[at + 1]); };
  if (p[0] == 1) return Addr::Udp(AddrPort(IpAddr::FromSlice(std::span(p + 1, 4)), port(5)));
  if (p[0] == 4) return Addr::Udp(AddrPort(IpAddr::FromSlice(std::span(p + 1, 16)), port(17)));
  return std::nullopt;
}

}  // namespace

Task<Result<PacketHeadRead>> ReadPacket(NetConn& r, std::span<std::byte> buf) {
  auto a = co_await readAddr(r, buf);
  if (!a) co_return std::unexpected(Error::Wrap("read addr error", a.error()));
  auto from = udpAddr(*a);
  if (!from) co_return std::unexpected(Error::New("parse addr error"));
  std::array<std::byte, 2> two{};
  if (auto e = co_await common::net::ReadFull(r, two); !e) co_return std::unexpected(Error::Wrap("read length error", e.error()));
  const size_t length = (size_t(uint8_t(two[0])) << 8) | uint8_t(two[1]);
  if (length > kMaxPacketChunk) co_return std::unexpected(Error::New("packet invalid"));
  if (auto e = co_await common::net::ReadFull(r, two); !e) co_return std::unexpected(Error::Wrap("read crlf error", e.error()));
  const size_t n = std::min(length, buf.size());
  if (auto e = co_await common::net::ReadFull(r, buf.first(n)); !e) co_return std::unexpected(Error::Wrap("read packet error", e.error()));
  co_return PacketHeadRead{*from, n, length - n};
}

PacketConn::PacketConn(NetConnPtr&& conn) : StreamPacketConn(std::move(conn)), mu_(std::make_unique<Signal>(conn_->GetExecutor(), 1)) {}

Task<Result<void>> PacketConn::lock() {
  co_await QuietCancellation();
  auto [ec] = co_await mu_->async_send(error_code{}, use_result);
  if (ec) co_return std::unexpected(FromErrorCode(ec));
  co_return Result<void>{};
}
void PacketConn::unlock() { mu_->try_receive([](error_code) {}); }

Task<Result<std::pair<size_t, Addr>>> PacketConn::ReadFrom(std::span<std::byte> buf) {
  if (auto l = co_await lock(); !l) co_return std::unexpected(l.error());
  struct Unlock {
    PacketConn* c;
    ~Unlock() { c->unlock(); }
  } guard{this};
  if (remain_ > 0) {
    auto n = co_await conn_->Read(buf.first(std::min(remain_, buf.size())));
    if (!n) co_return std::unexpected(n.error());
    remain_ -= *n;
    Addr from = r_addr_;
    if (remain_ == 0) r_addr_ = Addr{};
    co_return std::make_pair(*n, from);
  }
  auto p = co_await trojan::ReadPacket(*conn_, buf);
  if (!p) co_return std::unexpected(p.error());
  if (p->remain > 0) {
    remain_ = p->remain;
    r_addr_ = p->from;
  }
  co_return std::make_pair(p->n, p->from);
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
  std::array<std::byte, kMaxAddrLen> scratch{};
  auto a = co_await readAddr(*conn_, scratch);
  if (!a) co_return std::unexpected(a.error());
  auto from = udpAddr(*a);
  if (!from) co_return std::unexpected(Error::New("parse addr error"));
  auto b = buf::NewPacket();
  std::array<std::byte, 4> lencrlf{};
  if (auto e = co_await common::net::ReadFull(*conn_, lencrlf); !e) co_return std::unexpected(e.error());
  const size_t length = (size_t(uint8_t(lencrlf[0])) << 8) | uint8_t(lencrlf[1]);
  if (length == 0) co_return PacketRead{buf::Buffer{}, *from};
  if (length > b.FreeLen()) co_return std::unexpected(Error::New("packet invalid"));
  if (auto e = co_await common::net::ReadFull(*conn_, b.FreeBytes().first(length)); !e) {
    co_return std::unexpected(e.error());
  }
  b.Extend(length);
  co_return PacketRead{std::move(b), *from};
}

}  // namespace lunvo::transport::trojan
