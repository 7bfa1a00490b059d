/*
 * Speaks the SOCKS5 byte protocol over a caller's stream and converts addresses between wire
 * bytes, text and address objects. Both handshakes are coroutines that send through writeAll and
 * collect fields through ReadFull, which turns short reads into whole fields and decides which
 * end-of-stream error a caller sees. ServerHandshake runs in a fixed order: method list, optional
 * credentials through subNegotiate, request, then a reply built from the local address.
 * ClientHandshake mirrors it. SplitAddr holds the length rules for addresses already in memory,
 * and SplitAddrParts and DecodeUDPPacket build on it. No state is kept between calls.
 */
#include "transport/socks5/socks5.h"

#include <array>
#include <charconv>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace lunvo::transport::socks5 {

namespace {

// The address of this constant, not its value, marks an error as a SOCKS reply code;
// SocksErrorCode searches the chain for the same pointer.
const int kSocksErrorTag = 0;

// NetConn works in std::byte while the protocol code works in uint8_t; these two views bridge them
// without copying.
std::span<std::byte> asBytes(std::span<uint8_t> b) { return std::as_writable_bytes(b); }
std::span<const std::byte> asBytes(std::span<const uint8_t> b) { return std::as_bytes(b); }

// Sends b with one Write call and drops the byte count, so callers see just success or the error.
Task<Result<void>> writeAll(NetConn& w, std::span<const uint8_t> b) {
  auto r = co_await w.Write(asBytes(b));
  if (!r) co_return Fail(r.error());
  co_return Result<void>{};
}

// Allocated once and not freed, so the reference stays valid even while other static objects are
// being destroyed at exit.
const Error& errShortBuffer() {
  static const Error& e = *new Error(Error::New("short buffer"));
  return e;
}

}  // namespace

// The code travels as the error's detail, a shared uint8_t, so SocksErrorCode gets it back without
// parsing the text.
Error SocksError(uint8_t code) {
  return Error::Tagged(fmt::format("SOCKS error: {}", code), &kSocksErrorTag, {}, std::make_shared<const uint8_t>(code));
}

std::optional<uint8_t> SocksErrorCode(const Error& err) {
  // The tag has to match before the cast below: it is what tells that the detail points to a
  // uint8_t.
  Error e = err.FindTag(&kSocksErrorTag);
  if (!e || !e.Detail()) return std::nullopt;
  return *static_cast<const uint8_t*>(e.Detail().get());
}

const Error& ErrAuth() {
  static const Error& e = *new Error(Error::New("auth failed"));
  return e;
}

// Repeats Read until buf is full, as one Read may give fewer bytes than asked. An empty buf
// succeeds without touching the stream, which zero-length names and method lists rely on. The
// stream and the memory behind buf must outlive the task.
Task<Result<void>> ReadFull(NetConn& r, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await r.Read(asBytes(buf.subspan(got)));
    if (!n) {
      // A stream that ends inside a field ends it unexpectedly.
      if (got > 0 && n.error().Is(errors::EOF_())) co_return Fail(errors::UnexpectedEOF());
      // With nothing read yet the error passes unchanged, so a stream that ends between two fields
      // gives plain EOF. With 2 of 6 bytes read, the same end gives UnexpectedEOF.
      co_return Fail(n.error());
    }
    got += *n;
  }
  co_return Result<void>{};
}

Task<Result<uint8_t>> ReadByte(NetConn& r) {
  uint8_t b = 0;
  auto res = co_await ReadFull(r, std::span<uint8_t>(&b, 1));
  if (!res) co_return Fail(res.error());
  co_return b;
}

Task<std::pair<std::span<uint8_t>, Error>> ReadAddr(NetConn& r, std::span<uint8_t> b) {
  // The size is checked before any read and whatever the type, because a domain can need all 259
  // bytes: 2 + 255 + 2. A refused call leaves the stream untouched.
  if (b.size() < MaxAddrLen) co_return std::pair{std::span<uint8_t>{}, errShortBuffer()};
  auto res = co_await ReadFull(r, b.first(1));
  if (!res) co_return std::pair{std::span<uint8_t>{}, res.error()};
  switch (b[0]) {
    case AtypDomainName: {
      res = co_await ReadFull(r, b.subspan(1, 1));
      if (!res) co_return std::pair{b.first(1), res.error()};
      // Name and port are read together. For a length of 11 that is 13 bytes from offset 2, and
      // the view returned covers 15.
      size_t domainLen = b[1];
      res = co_await ReadFull(r, b.subspan(2, domainLen + 2));
      // The view's size follows from the type and length, not from how much arrived: if the read
      // fails, its tail holds whatever buf held before. The same goes for the two IP cases.
      co_return std::pair{b.first(1 + 1 + domainLen + 2), res ? Error{} : res.error()};
    }
    case AtypIPv4:
      res = co_await ReadFull(r, b.subspan(1, 4 + 2));
      co_return std::pair{b.first(1 + 4 + 2), res ? Error{} : res.error()};
    case AtypIPv6:
      res = co_await ReadFull(r, b.subspan(1, 16 + 2));
      co_return std::pair{b.first(1 + 16 + 2), res ? Error{} : res.error()};
  }
  co_return std::pair{std::span<uint8_t>{}, SocksError(ErrAddressNotSupported)};
}

Task<Result<Addr>> ReadAddr0(NetConn& r) { co_return co_await ReadAddr0(r, ReadAddrRules{}); }

Task<Result<Addr>> ReadAddr0(NetConn& r, const ReadAddrRules& rules) {
  auto atyp = co_await ReadByte(r);
  if (!atyp) co_return Fail(atyp.error());
  co_return co_await ReadAddrAfterType(r, *atyp, rules);
}

// Sizes the address from its type (and length byte for a domain), then fills it in place. An
// unknown type is refused before anything is read from r.
Task<Result<Addr>> ReadAddrAfterType(NetConn& r, uint8_t atyp, const ReadAddrRules& rules) {
  Addr addr;
  // Where the stream continues in addr: after the type byte for IPs, after type and length for a
  // domain.
  size_t hostAt = 1;
  switch (atyp) {
    case AtypDomainName: {
      auto len = co_await ReadByte(r);
      if (!len) co_return Fail(len.error());
      // Checked before the port is read, so a refused empty name leaves its two port bytes in the
      // stream.
      if (*len == 0 && rules.emptyDomain) co_return Fail(rules.emptyDomain());
      addr.resize(1 + 1 + *len + 2);
      addr[1] = *len;
      hostAt = 2;
      break;
    }
    case AtypIPv4:
      addr.resize(1 + 4 + 2);
      break;
    case AtypIPv6:
      addr.resize(1 + 16 + 2);
      break;
    default:
      co_return Fail(rules.unknownType ? rules.unknownType(atyp) : SocksError(ErrAddressNotSupported));
  }
  addr[0] = atyp;
  auto rest = std::span(addr).subspan(hostAt);
  // Splitting the read changes just the error at a clean end before the port: the second ReadFull
  // starts with nothing read and so reports EOF. For an empty name the first read has zero bytes
  // and succeeds at once.
  if (rules.portApart) {
    if (auto res = co_await ReadFull(r, rest.first(rest.size() - 2)); !res) co_return Fail(res.error());
    rest = rest.last(2);
  }
  if (auto res = co_await ReadFull(r, rest); !res) co_return Fail(res.error());
  co_return addr;
}

// The user name and password sub-negotiation; fills out.user and out.err.
static Task<void> subNegotiate(NetConn& rw, const component::auth::AuthenticatorPtr& auth, ServerHandshakeResult& out) {
  // The method answer, version 5 and method 2, must go out first: the client waits for it before
  // sending credentials.
  static constexpr uint8_t askAuth[] = {5, 2};
  if (auto r = co_await writeAll(rw, askAuth); !r) {
    out.err = r.error();
    co_return;
  }
  static constexpr uint8_t failed[] = {1, 1};
  std::array<uint8_t, 2> head{};
  if (auto r = co_await ReadFull(rw, head); !r) {
    out.err = r.error();
    co_return;
  }
  // The second byte of the head is the name length; the password length comes later as a byte of
  // its own, since its place depends on the name.
  size_t userLen = head[1];
  if (userLen == 0) {
    (void)co_await writeAll(rw, failed);
    out.err = ErrAuth();
    co_return;
  }
  // One buffer serves both name and password; 255 bytes hold any length a single byte can state.
  std::array<uint8_t, 255> field{};
  if (auto r = co_await ReadFull(rw, std::span(field).first(userLen)); !r) {
    out.err = r.error();
    co_return;
  }
  // Copied out now, because the password is about to overwrite field.
  std::string user(reinterpret_cast<const char*>(field.data()), userLen);
  auto passLen = co_await ReadByte(rw);
  if (!passLen) {
    out.err = passLen.error();
    co_return;
  }
  if (*passLen == 0) {
    (void)co_await writeAll(rw, failed);
    // The name is reported on refusal too, so the caller can tell who failed. The result of
    // sending the refusal is ignored, as the handshake ends with ErrAuth either way.
    out.user = std::move(user);
    out.err = ErrAuth();
    co_return;
  }
  if (auto r = co_await ReadFull(rw, std::span(field).first(*passLen)); !r) {
    out.err = r.error();
    co_return;
  }
  // A view into field, valid for the Verify call because field is not written again.
  std::string_view pass(reinterpret_cast<const char*>(field.data()), *passLen);
  if (!auth->Verify(user, pass)) {
    (void)co_await writeAll(rw, failed);
    out.user = std::move(user);
    out.err = ErrAuth();
    co_return;
  }
  static constexpr uint8_t ok[] = {1, 0};
  if (auto r = co_await writeAll(rw, ok); !r) {
    out.err = r.error();
    co_return;
  }
  out.user = std::move(user);
}

// Every failure is returned in out.err together with what was learned before it, such as the
// command or user name. auth is taken by value, so the coroutine holds its own reference while it
// waits; rw must outlive the task.
Task<ServerHandshakeResult> ServerHandshake(NetConn& rw, component::auth::AuthenticatorPtr auth) {
  ServerHandshakeResult out;
  std::array<uint8_t, MaxAddrLen> buf{};
  // version, number of methods
  if (auto r = co_await ReadFull(rw, std::span(buf).first(2)); !r) {
    out.err = r.error();
    co_return out;
  }
  // Saved before the next read, which puts the method list over these two bytes. From then on
  // buf[0] is the first method offered. At most 255 methods fit in the 259-byte buffer.
  size_t nmethods = buf[1];
  if (auto r = co_await ReadFull(rw, std::span(buf).first(nmethods)); !r) {
    out.err = r.error();
    co_return out;
  }
  // A client offering only user name and password is served with the check that lets
  // everyone in, so its user name is still reported.
  if (!auth && nmethods == 1 && buf[0] == 2) auth = component::auth::AlwaysValid();

  if (auth) {
    co_await subNegotiate(rw, auth, out);
    if (out.err) co_return out;
  } else {
    static constexpr uint8_t noAuth[] = {5, 0};
    if (auto r = co_await writeAll(rw, noAuth); !r) {
      out.err = r.error();
      co_return out;
    }
  }

  // version, command, reserved
  std::array<uint8_t, 3> req{};
  if (auto r = co_await ReadFull(rw, req); !r) {
    out.err = r.error();
    co_return out;
  }
  // Stored before the address is read, so it is reported even when the address fails.
  out.command = req[1];
  auto [addr, err] = co_await ReadAddr(rw, buf);
  // The address is a view of buf, which ends with this coroutine, so it is copied. This comes
  // before the error check so that a partial address still reaches the caller.
  out.addr.assign(addr.begin(), addr.end());
  if (err) {
    out.err = err;
    co_return out;
  }
  // BIND and unknown commands skip this block, but their address has been read by now and is in
  // the result.
  if (out.command == CmdConnect || out.command == CmdUDPAssociate) {
    lunvo::Addr local = rw.LocalAddr();
    auto bound = ParseAddrToSocksAddr(&local);
    if (!bound) {
      out.err = SocksError(ErrAddressNotSupported);
      co_return out;
    }
    // The vector starts zeroed, which supplies reply code 0 (success) and the reserved byte. For
    // an IPv4 local address the reply is 3 + 7 = 10 bytes.
    std::vector<uint8_t> reply(3 + bound->size());
    reply[0] = 5;
    std::copy(bound->begin(), bound->end(), reply.begin() + 3);
    if (auto r = co_await writeAll(rw, reply); !r) out.err = r.error();
    co_return out;
  }
  out.err = SocksError(ErrCommandNotSupported);
  co_return out;
}

// addr, user and rw are borrowed, not copied, and must stay valid until the task ends.
Task<Result<Addr>> ClientHandshake(NetConn& rw, AddrView addr, uint8_t command, const User* user) {
  // Offers exactly one method: 2 with credentials, 0 without.
  const uint8_t hello[] = {5, 1, static_cast<uint8_t>(user ? 2 : 0)};
  if (auto r = co_await writeAll(rw, hello); !r) co_return Fail(r.error());
  std::array<uint8_t, MaxAddrLen> buf{};
  if (auto r = co_await ReadFull(rw, std::span(buf).first(2)); !r) co_return Fail(r.error());
  if (buf[0] != 5) co_return Fail("SOCKS version error");
  // The server's choice decides what follows: 2 sends the credentials, 0 goes straight to the
  // request even if a user was given, and other values fail.
  if (buf[1] == 2) {
    if (!user) co_return Fail(ErrAuth());
    std::vector<uint8_t> authMsg;
    authMsg.push_back(1);
    authMsg.push_back(static_cast<uint8_t>(user->Username.size()));
    authMsg.insert(authMsg.end(), user->Username.begin(), user->Username.end());
    authMsg.push_back(static_cast<uint8_t>(user->Password.size()));
    authMsg.insert(authMsg.end(), user->Password.begin(), user->Password.end());
    if (auto r = co_await writeAll(rw, authMsg); !r) co_return Fail(r.error());
    if (auto r = co_await ReadFull(rw, std::span(buf).first(2)); !r) co_return Fail(r.error());
    if (buf[1] != 0) co_return Fail("rejected username/password");
  } else if (buf[1] != 0) {
    co_return Fail("SOCKS need auth");
  }
  std::vector<uint8_t> req = {5, command, 0};
  req.insert(req.end(), addr.begin(), addr.end());
  if (auto r = co_await writeAll(rw, req); !r) co_return Fail(r.error());
  // These three bytes (version, reply code, reserved) are consumed to bring the stream to the
  // address, which ReadAddr then writes over them from the start of buf.
  if (auto r = co_await ReadFull(rw, std::span(buf).first(3)); !r) co_return Fail(r.error());
  auto [bound, err] = co_await ReadAddr(rw, buf);
  if (err) co_return Fail(err);
  // bound points into the local buf, so the result must be a copy.
  co_return Addr(bound.begin(), bound.end());
}

std::optional<AddrView> SplitAddr(AddrView b) {
  if (b.empty()) return std::nullopt;
  size_t addrLen = 0;
  switch (b[0]) {
    case AtypDomainName:
      if (b.size() < 2) return std::nullopt;
      // Needs the length byte, hence the size check above. {3, 1, 'a', 0, 80} gives 1 + 1 + 1 + 2
      // = 5.
      addrLen = 1 + 1 + b[1] + 2;
      break;
    case AtypIPv4:
      addrLen = 1 + 4 + 2;
      break;
    case AtypIPv6:
      addrLen = 1 + 16 + 2;
      break;
    default:
      return std::nullopt;
  }
  if (b.size() < addrLen) return std::nullopt;
  // Trailing bytes are allowed and cut off; DecodeUDPPacket uses the size of this view to find the
  // payload.
  return b.first(addrLen);
}

namespace {

void putPort(Addr& a, uint16_t port) {
  a.push_back(static_cast<uint8_t>(port >> 8));
  a.push_back(static_cast<uint8_t>(port & 0xff));
}

Addr fromIp(const IpAddr& ip, uint16_t port) { return AddrFromIp(ip, port); }

}  // namespace

Addr AddrFromIp(const IpAddr& ip, uint16_t port) {
  Addr a;
  if (ip.Is4() || ip.Is4In6()) {
    a.push_back(AtypIPv4);
    auto b4 = ip.As4();
    a.insert(a.end(), b4.begin(), b4.end());
  } else {
    a.push_back(AtypIPv6);
    auto b = ip.Bytes();
    a.insert(a.end(), b.begin(), b.end());
  }
  putPort(a, port);
  return a;
}

std::optional<Addr> AddrFromDomain(std::string_view host, uint16_t port) {
  // The length has to fit in one byte.
  if (host.size() > 255) return std::nullopt;
  Addr a;
  a.reserve(1 + 1 + host.size() + 2);
  a.push_back(AtypDomainName);
  a.push_back(static_cast<uint8_t>(host.size()));
  a.insert(a.end(), host.begin(), host.end());
  putPort(a, port);
  return a;
}

std::optional<Addr> AddrFromAddr(const lunvo::Addr& a) {
  if (a.IsIp()) return AddrFromIp(a.Ip(), a.Port());
  // An empty name is refused here, although AddrFromDomain itself would encode it.
  if (a.IsFqdn() && !a.Fqdn().empty()) return AddrFromDomain(a.Fqdn(), a.Port());
  return std::nullopt;
}

std::optional<AddrParts> SplitAddrParts(AddrView a) {
  auto whole = SplitAddr(a);
  if (!whole) return std::nullopt;
  const size_t n = whole->size();
  AddrParts p;
  p.type = a[0];
  // A domain's host skips type and length and leaves out the port: n - 4 bytes. An IP has no
  // length byte: n - 3, so 4 for n = 7 and 16 for n = 19.
  p.host = p.type == AtypDomainName ? a.subspan(2, n - 4) : a.subspan(1, n - 3);
  // Indexed from n rather than a.size(), as a may go on after the address.
  p.port = static_cast<uint16_t>((a[n - 2] << 8) | a[n - 1]);
  p.size = n;
  return p;
}

std::optional<lunvo::Addr> ToAddr(AddrView a, std::string network) {
  auto p = SplitAddrParts(a);
  if (!p) return std::nullopt;
  if (p->type == AtypDomainName) {
    return lunvo::Addr::Socks(std::string_view(reinterpret_cast<const char*>(p->host.data()), p->host.size()), p->port,
                              std::move(network));
  }
  return lunvo::Addr::FromIp(std::move(network), IpAddr::FromSlice(p->host), p->port);
}

std::optional<Addr> ParseAddr(std::string_view s) {
  auto hp = SplitHostPort(s);
  if (!hp) return std::nullopt;
  // The port: decimal, 0 to 65535.
  const std::string& ps = hp->port;
  unsigned long port = 0;
  if (ps.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(ps.data(), ps.data() + ps.size(), port);
  // from_chars stops at the first character that is not a digit, so p must reach the end: "8o"
  // stops early, "-1" matches nothing, and 65536 parses but is over the limit.
  if (ec != std::errc() || p != ps.data() + ps.size() || port > 65535) return std::nullopt;

  const std::string& host = hp->host;
  // An IPv6 address with a zone, such as fe80::1%eth0, has no place for the zone in 16 bytes, so
  // it is kept as a domain name.
  if (host.find('%') == std::string::npos) {
    if (auto ip = IpAddr::Parse(host)) return fromIp(*ip, static_cast<uint16_t>(port));
  }
  return AddrFromDomain(host, static_cast<uint16_t>(port));
}

std::optional<Addr> ParseAddrToSocksAddr(const lunvo::Addr* addr) {
  if (!addr || !addr->IsValid()) return std::nullopt;
  const std::string& net = addr->Network();
  bool socketKind = net.starts_with("tcp") || net.starts_with("udp");
  // Socket addresses with a usable IP are encoded directly; everything else goes through its
  // "host:port" text, which may also give a domain.
  if (socketKind && addr->IsIp() && addr->Ip().IsValid()) return fromIp(addr->Ip(), addr->Port());
  return ParseAddr(addr->String());
}

Addr AddrFromStdAddrPort(const IpAddr& ip, uint16_t port) {
  Addr a;
  if (ip.Is4()) {
    a.push_back(AtypIPv4);
    auto b4 = ip.As4();
    a.insert(a.end(), b4.begin(), b4.end());
  } else {
    a.push_back(AtypIPv6);
    // An invalid IP is written as 16 zero bytes, so the result still has the full 19 bytes.
    if (ip.IsValid()) {
      const IpAddr wide = ip.As16();  // named: Bytes() views the address it is called on
      auto b = wide.Bytes();
      a.insert(a.end(), b.begin(), b.end());
    } else {
      a.insert(a.end(), 16, 0);
    }
  }
  putPort(a, port);
  return a;
}

std::string String(AddrView a) {
  std::string host;
  uint16_t port = 0;
  if (a.empty()) return ":";
  // Reads two bytes without checking, so each case tests the size of a before calling it.
  auto readPort = [&](size_t at) { port = static_cast<uint16_t>((a[at] << 8) | a[at + 1]); };
  switch (a[0]) {
    case AtypDomainName:
      // The size of 2 is tested first because the second test reads a[1]. The 4 stands for type,
      // length and the two port bytes.
      if (a.size() < 2 || a.size() < static_cast<size_t>(a[1]) + 4) return ":";
      host.assign(reinterpret_cast<const char*>(a.data() + 2), a[1]);
      readPort(2 + a[1]);
      break;
    case AtypIPv4: {
      if (a.size() < 7) return ":";
      host = IpAddr::FromSlice(a.subspan(1, 4)).String();
      readPort(5);
      break;
    }
    case AtypIPv6:
      if (a.size() < 19) return ":";
      host = IpAddr::FromSlice(a.subspan(1, 16)).String();
      readPort(17);
      break;
    default:
      return ":";
  }
  return JoinHostPort(host, port);
}

std::optional<lunvo::Addr> UDPAddr(AddrView a) {
  if (a.empty()) return std::nullopt;
  switch (a[0]) {
    case AtypIPv4:
      if (a.size() < 7) return std::nullopt;
      return lunvo::Addr::Udp(AddrPort(IpAddr::FromSlice(a.subspan(1, 4)), static_cast<uint16_t>((a[5] << 8) | a[6])));
    case AtypIPv6:
      if (a.size() < 19) return std::nullopt;
      return lunvo::Addr::Udp(
          AddrPort(IpAddr::FromSlice(a.subspan(1, 16)), static_cast<uint16_t>((a[17] << 8) | a[18])));
  }
  // Domains end here as well as unknown types: no name is looked up.
  return std::nullopt;
}

Result<UDPPacketView> DecodeUDPPacket(std::span<const uint8_t> packet) {
  // Makes the header bytes below readable but does not prove the address complete: {0, 0, 0, 1, 1}
  // passes and is then refused by SplitAddr.
  if (packet.size() < 5) return Fail("insufficient length of packet");
  if (packet[0] != 0 || packet[1] != 0) return Fail("reserved fields should be zero");
  if (packet[2] != 0) return Fail("discarding fragmented payload");
  auto addr = SplitAddr(packet.subspan(3));
  if (!addr) return Fail("failed to read UDP header");
  // Both views point into packet, which must outlive them. The payload is empty when the datagram
  // ends with the address.
  return UDPPacketView{*addr, packet.subspan(3 + addr->size())};
}

Result<std::vector<uint8_t>> EncodeUDPPacket(AddrView addr, std::span<const uint8_t> payload) {
  if (addr.empty()) return Fail("address is invalid");
  std::vector<uint8_t> out;
  out.reserve(3 + addr.size() + payload.size());
  out.insert(out.end(), {0, 0, 0});
  out.insert(out.end(), addr.begin(), addr.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace lunvo::transport::socks5
