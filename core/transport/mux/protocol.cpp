#include "transport/mux/protocol.h"

#include <array>
#include <random>

#include "common/net/read_full.h"
#include "transport/socks5/socks5.h"

namespace lunvo::transport::mux {

using common::net::ReadFull;

Result<Protocol> ParseProtocol(std::string_view name) {
  if (name == "smux") return Protocol::kSmux;
  if (name == "yamux") return Protocol::kYamux;
  if (name == "h2mux" || name.empty()) return Protocol::kH2Mux;
  return Failf("unknown protocol: {}", name);
}

// Version 0 yields two bytes and drops the padding flag even when it is set. Version 1, protocol 2
// and a padding of 256 give 01 02 01 01 00 followed by 256 zeros.
std::vector<std::byte> EncodeSessionRequest(const SessionRequest& r, uint16_t paddingLength) {
  std::vector<std::byte> out{std::byte(r.Version), std::byte(r.Protocol)};
  if (r.Version >= kVersion1) {
    out.push_back(std::byte(r.Padding ? 1 : 0));
    if (r.Padding) {
      out.push_back(std::byte(paddingLength >> 8));
      out.push_back(std::byte(paddingLength & 0xff));
      out.resize(out.size() + paddingLength);
    }
  }
  return out;
}

uint16_t RandomPaddingLength() {
  // One generator per thread, so concurrent callers need no lock.
  thread_local std::mt19937 rng{std::random_device{}()};
  return uint16_t(256 + rng() % 512);
}

Task<Result<SessionRequest>> ReadSessionRequest(NetConn& conn) {
  std::array<std::byte, 2> head{};
  if (auto r = co_await ReadFull(conn, head); !r) co_return Fail(r.error());
  // The protocol byte is kept as received; a number outside the enum is turned down when the
  // session is created.
  SessionRequest req{uint8_t(head[0]), uint8_t(head[1]), false};
  if (req.Version > kVersion1) co_return Failf("unsupported version: {}", req.Version);
  if (req.Version == kVersion1) {
    std::array<std::byte, 1> flag{};
    if (auto r = co_await ReadFull(conn, flag); !r) co_return Fail(r.error());
    // Any nonzero flag counts as padding.
    req.Padding = uint8_t(flag[0]) != 0;
    if (req.Padding) {
      std::array<std::byte, 2> len{};
      if (auto r = co_await ReadFull(conn, len); !r) co_return Fail(r.error());
      size_t skip = size_t(uint8_t(len[0])) << 8 | uint8_t(len[1]);
      std::array<std::byte, 1024> sink{};
      // The padding has to be used up to its last byte, since the next byte on the connection
      // already belongs to the session. It goes through a fixed buffer, so a length of 65,535
      // takes 64 reads and no allocation.
      while (skip > 0) {
        const size_t k = std::min(skip, sink.size());
        if (auto r = co_await ReadFull(conn, std::span(sink).first(k)); !r) co_return Fail(r.error());
        skip -= k;
      }
    }
  }
  co_return req;
}

Result<std::vector<std::byte>> EncodeSocksAddr(const Addr& a) {
  auto b = socks5::AddrFromAddr(a);
  if (!b) return Failf("invalid address: {}", a.String());
  const auto bytes = std::as_bytes(std::span(*b));
  return std::vector<std::byte>(bytes.begin(), bytes.end());
}

Task<Result<Addr>> ReadSocksAddr(NetConn& conn, std::string network) {
  static constexpr socks5::ReadAddrRules rules{
      [](uint8_t type) { return Error::New(fmt::format("unknown address type: {}", type)); },
      [] { return Error::New("empty domain name"); },
  };
  auto b = co_await socks5::ReadAddr0(conn, rules);
  if (!b) co_return Fail(b.error());
  co_return *socks5::ToAddr(*b, std::move(network));  // ReadAddr0 gives only whole addresses
}

Result<std::vector<std::byte>> EncodeStreamRequest(uint16_t flags, const Addr& destination) {
  // The address is encoded first, so an invalid one fails before any request bytes exist.
  auto addr = EncodeSocksAddr(destination);
  if (!addr) return Fail(addr.error());
  std::vector<std::byte> out{std::byte(flags >> 8), std::byte(flags & 0xff)};
  out.insert(out.end(), addr->begin(), addr->end());
  return out;
}

Task<Result<StreamRequest>> ReadStreamRequest(NetConn& conn) {
  std::array<std::byte, 2> flags{};
  if (auto r = co_await ReadFull(conn, flags); !r) co_return Fail(r.error());
  const uint16_t f = uint16_t(uint8_t(flags[0]) << 8 | uint8_t(flags[1]));
  StreamRequest req;
  req.UDP = f & kFlagUDP;
  // The address flag counts only together with the UDP flag: flags of 3 set both fields, while 2
  // alone sets neither and the stream is read as TCP.
  req.PacketAddr = req.UDP && (f & kFlagAddr);
  auto a = co_await ReadSocksAddr(conn, req.UDP ? "udp" : "tcp");
  if (!a) co_return Fail(a.error().wrap("read destination"));
  req.Destination = std::move(*a);
  co_return req;
}

// The length goes out seven bits at a time, lowest first, with the high bit marking that more
// follow. A length of 300 becomes ac 02, and an empty string is the single byte 00.
void AppendVString(std::vector<std::byte>& out, std::string_view s) {
  uint64_t n = s.size();
  while (n >= 0x80) {
    out.push_back(std::byte(uint8_t(n) | 0x80));
    n >>= 7;
  }
  out.push_back(std::byte(n));
  for (char c : s) out.push_back(std::byte(c));
}

Task<Result<std::string>> ReadVString(NetConn& conn) {
  uint64_t n = 0;
  for (int shift = 0;; shift += 7) {
    // Ten bytes, with shifts 0 to 63, are the most a 64-bit length can take. An eleventh would
    // shift by 70, which is undefined in C++.
    if (shift > 63) co_return Fail("varint overflows");
    std::array<std::byte, 1> b{};
    if (auto r = co_await ReadFull(conn, b); !r) co_return Fail(r.error());
    n |= uint64_t(uint8_t(b[0]) & 0x7f) << shift;
    if ((uint8_t(b[0]) & 0x80) == 0) break;
  }
  // Tested before the string is allocated, so the peer's number alone can't cause a huge
  // allocation.
  if (n > 65536) co_return Failf("string of {} bytes is too long", n);
  std::string s(n, '\0');
  if (n > 0) {
    if (auto r = co_await ReadFull(conn, std::as_writable_bytes(std::span(s))); !r) co_return Fail(r.error());
  }
  co_return s;
}

// Success leaves the connection right after the status byte. The error status takes its text as
// well and still ends as a failure, so callers see a refusal and a broken read through the same
// path.
Task<Result<void>> ReadStreamStatus(NetConn& conn) {
  std::array<std::byte, 1> st{};
  if (auto r = co_await ReadFull(conn, st); !r) co_return Fail(r.error());
  if (uint8_t(st[0]) == kStatusSuccess) co_return Result<void>{};
  if (uint8_t(st[0]) != kStatusError) co_return Failf("unexpected stream status: {}", uint8_t(st[0]));
  auto msg = co_await ReadVString(conn);
  if (!msg) co_return Fail(msg.error());
  co_return Failf("remote error: {}", *msg);
}

namespace {
void putBe64(std::vector<std::byte>& out, uint64_t v) {
  // Runs from the top byte down; the cast keeps only the low 8 bits of each shifted value.
  for (int i = 7; i >= 0; --i) out.push_back(std::byte(v >> (8 * i)));
}
Task<Result<uint64_t>> readBe64(NetConn& conn) {
  std::array<std::byte, 8> b{};
  if (auto r = co_await ReadFull(conn, b); !r) co_return Fail(r.error());
  uint64_t v = 0;
  // Each byte pushes the earlier ones up by 8 bits, so 00 00 00 00 00 01 00 00 yields 65,536.
  for (auto c : b) v = v << 8 | uint8_t(c);
  co_return v;
}
}  // namespace

std::vector<std::byte> EncodeBrutalRequest(uint64_t receiveBPS) {
  std::vector<std::byte> out;
  putBe64(out, receiveBPS);
  return out;
}

// Hands back the inner task without a coroutine of its own; conn is held by reference and must
// outlive the awaiting.
Task<Result<uint64_t>> ReadBrutalRequest(NetConn& conn) { return readBe64(conn); }

// Only one of the two values is sent: the rate on success, 9 bytes in all, or the message on
// refusal. The other argument is ignored.
std::vector<std::byte> EncodeBrutalResponse(bool ok, uint64_t receiveBPS, std::string_view message) {
  std::vector<std::byte> out{std::byte(ok ? 1 : 0)};
  if (ok) {
    putBe64(out, receiveBPS);
  } else {
    AppendVString(out, message);
  }
  return out;
}

// To be called after ReadStreamStatus has taken the status byte. The flag here has the opposite
// sense: 0 is the refusal with its text, and any other value means a rate follows.
Task<Result<uint64_t>> ReadBrutalResponse(NetConn& conn) {
  std::array<std::byte, 1> ok{};
  if (auto r = co_await ReadFull(conn, ok); !r) co_return Fail(r.error());
  if (uint8_t(ok[0]) == 0) {
    auto msg = co_await ReadVString(conn);
    if (!msg) co_return Fail(msg.error());
    co_return Failf("remote error: {}", *msg);
  }
  co_return co_await readBe64(conn);
}

}  // namespace lunvo::transport::mux
