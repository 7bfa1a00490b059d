#pragma once
// The HTTP/1 obfuscation as the client transport "http" (settings record: HTTPConfig).

namespace lunvo::transport::httpobfs {

// Registers "http"; false when the name was taken already.
bool RegisterHTTPObfsClientTransport();

}  // namespace lunvo::transport::httpobfs
