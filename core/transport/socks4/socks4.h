#pragma once
// The server side of SOCKS version 4 and its 4a domain extension: one CONNECT request, answered
// with an 8-byte reply. The user id and the 4a domain name are read up to their zero byte and
// bounded by MaxFieldLen bytes; longer input fails the handshake without a reply.

#include <cstdint>
#include <string>

#include "common/base/async.h"
#include "common/base/error.h"
#include "common/base/netconn.h"
#include "component/auth/auth.h"

namespace lunvo::transport::socks4 {

inline constexpr uint8_t Version = 4;
inline constexpr uint8_t CmdConnect = 1;
inline constexpr uint8_t RequestGranted = 90;
inline constexpr uint8_t RequestRejected = 93;
inline constexpr size_t MaxFieldLen = 255;

const Error& ErrVersionMismatched();    // "version code mismatched"
const Error& ErrCommandNotSupported();  // "command not supported"
const Error& ErrRequestIdentdMismatched();
const Error& ErrFieldTooLong();  // "user id or domain name too long"

struct HandshakeResult {
  std::string addr;  // "host:port"
  uint8_t command = 0;
  std::string user;
  Error err;
};

// auth null: every user id is granted; otherwise the user id must pass with an empty password.
Task<HandshakeResult> ServerHandshake(NetConn& rw, component::auth::AuthenticatorPtr auth);

}  // namespace lunvo::transport::socks4
