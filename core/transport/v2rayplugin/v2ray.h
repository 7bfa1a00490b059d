#pragma once
// The v2ray-plugin client: the stream runs over a WebSocket (optionally inside TLS), and by
// default as one Mux.Cool session inside it.

#include <map>
#include <optional>
#include <string>

#include "common/base/netconn.h"
#include "component/tls/config.h"

namespace lunvo::transport::v2rayplugin {

struct Option {
  std::string Host;
  std::string Port;
  std::string Path;
  std::map<std::string, std::string> Headers;
  // Set when the WebSocket runs inside TLS (completed by the caller's certificate settings).
  std::optional<component::tls::Config> TLS;
  bool Mux = true;
  bool V2rayHttpUpgrade = false;
};

// The TLS settings v2ray-plugin uses: server name = the "Host" header when one is given, else
// host; ALPN exactly "http/1.1".
component::tls::Config BaseTLSConfig(const Option& option, bool skipCertVerify);

// Wraps conn; on failure conn is closed.
Task<Result<NetConnPtr>> NewV2rayObfs(NetConnPtr conn, Option option);

}  // namespace lunvo::transport::v2rayplugin
