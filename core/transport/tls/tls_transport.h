#pragma once
// The TLS layer as the client transport "tls" (settings record: TLSConfig).

namespace lunvo::transport::tls {

// Registers "tls"; false when the name was taken already.
bool RegisterTLSClientTransport();

}  // namespace lunvo::transport::tls
