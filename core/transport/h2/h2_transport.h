#pragma once
// The HTTP/2 stream as the client transport "h2" (settings record: H2Config), over a
// connection the TLS layer beneath it has secured.

namespace lunvo::transport::h2 {

// Registers "h2"; false when the name was taken already.
bool RegisterH2ClientTransport();

}  // namespace lunvo::transport::h2
