#pragma once
// The v2ray-plugin client: the stream runs over a WebSocket (optionally inside TLS), and by
// default as one Mux.Cool session inside it.

#include <map>
#include <optional>
#include <string>

#include "common/base/netconn.h"
#include "component/ech/ech.h"
#include "component/tls/config.h"

namespace lunvo::transport::v2rayplugin {

struct Option {
  std::string Host;
  std::string Port;
  std::string Path;
  std::map<std::string, std::string> Headers;
  // Set when the WebSocket runs inside TLS (completed by the caller's certificate settings).
  std::optional<component::tls::Config> TLS;
  // Encrypted Client Hello for that TLS; none: a plain hello.
  std::shared_ptr<const component::ech::Config> ECHConfig;
  bool Mux = true;
  bool V2rayHttpUpgrade = false;
  // With V2rayHttpUpgrade: the connection is handed back as soon as the upgrade request is
  // out, so the first payload follows it at once; the answer is read and checked by the
  // first read.
  bool V2rayHttpUpgradeFastOpen = false;
};

// The TLS settings v2ray-plugin uses: server name = the "Host" header when one is given, else
// host; ALPN exactly "http/1.1".
component::tls::Config BaseTLSConfig(const Option& option, bool skipCertVerify);

// The TLS client of the plug-ins' WebSocket roads. Without ECH the plain TLS client; with it
// our fingerprinting client, the only one of the engine that encrypts its hello: it imitates
// the engine-wide client fingerprint, or a current Chrome hello when none is set, offers only
// "http/1.1", and the ECH configuration list is looked up under ctx for cfg's server name. On
// failure conn is closed.
Task<Result<NetConnPtr>> ClientTLS(Context ctx, NetConnPtr conn, component::tls::Config cfg,
                                   std::shared_ptr<const component::ech::Config> ech);

// Wraps conn; on failure conn is closed. ctx bounds the ECH configuration look-up.
Task<Result<NetConnPtr>> NewV2rayObfs(NetConnPtr conn, Option option, Context ctx = Context::Background());

}  // namespace lunvo::transport::v2rayplugin
