#pragma once
// The gost plug-in's client transport: the stream runs over a WebSocket (optionally inside TLS)
// and, with Mux on, as the one stream of an smux session of its own inside it.

#include <map>
#include <optional>
#include <string>

#include "common/base/netconn.h"
#include "component/ech/ech.h"
#include "component/tls/config.h"

namespace lunvo::transport::gost {

struct Option {
  std::string Host;  // the WebSocket host (and the TLS server name unless a Host header is given)
  std::string Port;
  std::string Path;
  std::map<std::string, std::string> Headers;
  // Set when the WebSocket runs inside TLS (completed by the caller's certificate settings).
  std::optional<component::tls::Config> TLS;
  // Encrypted Client Hello for that TLS; none: a plain hello.
  std::shared_ptr<const component::ech::Config> ECHConfig;
  bool Mux = false;
};

// The TLS settings the transport uses: server name = a non-empty "Host" header (any letter
// case) when one is given, else host; ALPN exactly "http/1.1".
component::tls::Config BaseTLSConfig(const Option& option, bool skipCertVerify);

// A header name in canonical form: first letter and every letter after a hyphen upper case,
// the rest lower case ("x-forwarded-FOR" -> "X-Forwarded-For").
std::string CanonicalHeaderKey(std::string_view name);

// Wraps conn; on failure conn is closed. ctx bounds the ECH configuration look-up.
Task<Result<NetConnPtr>> NewGostWebsocket(NetConnPtr conn, Option option, Context ctx = Context::Background());

}  // namespace lunvo::transport::gost
