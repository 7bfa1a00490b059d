#pragma once
// Browser-shaped client hellos for the engine's TLS connections: the table of fingerprint
// names, the once-per-process random pick, the conversion of the engine's TLS settings into our
// fingerprinting client's configuration, and the two rewrites of a built hello.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/base/netconn.h"
#include "component/tls/config.h"
#include "component/tlsclient/conn.h"
#include "component/tlsclient/hello.h"

namespace lunvo::component::tls {

using ClientHelloID = tlsclient::ClientHelloID;
using UConfigT = tlsclient::Config;

// The identity of a fingerprint name and whether one was found; logs as it decides (debug for
// a hit, a warning for an unknown name). An empty name reads the global client fingerprint.
std::pair<ClientHelloID, bool> GetFingerprint(std::string_view name);

// The process-wide client fingerprint (empty until set).
void SetGlobalClientFingerprint(std::string name);
std::string GlobalClientFingerprint();

// Draws one of the random pick's names with its weight; intn(n) gives a uniform integer in
// [0, n).
std::string DrawRandomFingerprintName(const std::function<uint32_t(uint32_t)>& intn);

// A new fingerprinting configuration filled from cfg (its roots: TrustedRoots(cfg) at the call);
// cfg is left unchanged.
UConfigT UConfig(const Config& cfg);
// The certificate as our fingerprinting client holds it.
Certificate UCertificate(const Certificate& cert);

// A client that builds its hello the plain way (no imitation); the handshake runs on first use.
std::unique_ptr<tlsclient::UConn> Client(NetConnPtr&& conn, const UConfigT& cfg);
// A client that imitates id's hello.
std::unique_ptr<tlsclient::UConn> UClient(NetConnPtr&& conn, const UConfigT& cfg, const ClientHelloID& id);

// Builds the hello with the protocol list "http/1.1" alone.
[[nodiscard]] Result<void> BuildWebsocketHandshakeState(tlsclient::UConn& conn);
// Builds the hello without the group X25519MLKEM768 (groups and key shares).
[[nodiscard]] Result<void> BuildRemovedX25519MLKEM768HandshakeState(tlsclient::UConn& conn);

// The TLS state of a connection: ours converted, anything else empty.
ConnectionState GetTLSConnectionState(NetConn* conn);

}  // namespace lunvo::component::tls
