#pragma once
// The GnuTLS side of a QUIC connection: sessions configured for ngtcp2's crypto helpers, the
// server's certificate verified as the engine's TLS client verifies it, session tickets, ALPN
// and keying-material export.

#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gnutls/gnutls.h>

#include "common/base/error.h"
#include "component/tls/config.h"
#include "transport/quic/quic.h"

namespace lunvo::transport::quic {

class ConnImpl;
struct ServerTls;

// A client session for c (ALPN, SNI and verification from c.tls); ticket resumes a session, and
// offerEarly has it offer 0-RTT data with that ticket. cred receives the credentials the session
// uses (freed by the caller).
Result<gnutls_session_t> NewClientSession(ConnImpl& c, const std::string* ticket,
                                          gnutls_certificate_credentials_t& cred, bool offerEarly);

Result<std::shared_ptr<ServerTls>> NewServerTls(const component::tls::Config& tlsCfg, const Config& cfg);
Result<gnutls_session_t> NewServerSession(ConnImpl& c, ServerTls& stls);

std::string SelectedProtocol(gnutls_session_t s);
std::string SessionServerName(gnutls_session_t s);
std::vector<std::string> PeerCertificates(gnutls_session_t s);
std::string SessionData(gnutls_session_t s);
Result<std::vector<std::byte>> ExportKeyingMaterial(gnutls_session_t s, const std::string& label,
                                                    const std::vector<std::byte>& context, size_t length);

}  // namespace lunvo::transport::quic
