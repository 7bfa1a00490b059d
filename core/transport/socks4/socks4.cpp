/*
 * Serves one SOCKS4 or 4a request as a straight run of reads that ends in at most one write. The
 * eight fixed bytes come first, then the user id, then a domain when the address has the 4a form.
 * Errors met while reading return early with nothing written, while a refused user id still gets
 * its reply.
 */
#include "transport/socks4/socks4.h"

#include <array>

#include "common/base/netip.h"
#include "transport/socks5/socks5.h"

namespace lunvo::transport::socks4 {

const Error& ErrVersionMismatched() {
  static const Error& e = *new Error(Error::New("version code mismatched"));
  return e;
}
const Error& ErrCommandNotSupported() {
  static const Error& e = *new Error(Error::New("command not supported"));
  return e;
}
const Error& ErrRequestIdentdMismatched() {
  static const Error& e = *new Error(Error::New("request rejected because the client program and identd report different user-ids"));
  return e;
}
const Error& ErrFieldTooLong() {
  static const Error& e = *new Error(Error::New("user id or domain name too long"));
  return e;
}

namespace {

// Reads up to the terminating zero byte, one byte at a time, at most MaxFieldLen bytes before it.
Task<Result<std::string>> readUntilNull(NetConn& r) {
  std::string out;
  for (;;) {
    // Neither string has a length prefix, so a larger read could swallow bytes of the domain or of
    // the client's data after the request.
    auto b = co_await socks5::ReadByte(r);
    if (!b) co_return Fail(b.error());
    if (*b == 0) co_return out;
    // Tested after the zero check, so 255 bytes and their terminator pass and a 256th non-zero
    // byte fails.
    if (out.size() == MaxFieldLen) co_return Fail(ErrFieldTooLong());
    out.push_back(static_cast<char>(*b));
  }
}

}  // namespace

Task<HandshakeResult> ServerHandshake(NetConn& rw, component::auth::AuthenticatorPtr auth) {
  HandshakeResult out;
  std::array<uint8_t, 8> req{};
  if (auto r = co_await socks5::ReadFull(rw, req); !r) {
    out.err = r.error();
    co_return out;
  }
  if (req[0] != Version) {
    out.err = ErrVersionMismatched();
    co_return out;
  }
  out.command = req[1];
  if (out.command != CmdConnect) {
    out.err = ErrCommandNotSupported();
    co_return out;
  }
  auto user = co_await readUntilNull(rw);
  if (!user) {
    out.err = user.error();
    co_return out;
  }
  out.user = std::move(*user);
  const uint16_t port = static_cast<uint16_t>((req[2] << 8) | req[3]);
  const bool socks4a = req[4] == 0 && req[5] == 0 && req[6] == 0 && req[7] != 0;
  std::string host;
  if (socks4a) {
    auto domain = co_await readUntilNull(rw);
    if (!domain) {
      out.err = domain.error();
      co_return out;
    }
    host = std::move(*domain);
  }
  if (host.empty()) host = IpAddr::V4({req[4], req[5], req[6], req[7]}).String();
  out.addr = JoinHostPort(host, port);

  uint8_t code = RequestGranted;
  // Checked once the address is known, so a rejected result still names the user and destination.
  if (auth && !auth->Verify(out.user, "")) {
    code = RequestRejected;
    out.err = ErrRequestIdentdMismatched();
  }
  // The reply echoes port and address as received (0.0.0.x for 4a).
  std::array<uint8_t, 8> reply = {0, code, req[2], req[3], req[4], req[5], req[6], req[7]};
  auto w = co_await rw.Write(std::as_bytes(std::span(reply)));
  // A failed write must not replace the rejection already recorded.
  if (!w && !out.err) out.err = w.error();
  co_return out;
}

}  // namespace lunvo::transport::socks4
