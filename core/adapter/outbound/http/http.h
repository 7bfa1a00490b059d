#pragma once
// The "http" outbound: TCP through an HTTP proxy's CONNECT, optionally inside TLS. Bytes the
// proxy sends right after its 200 head (before the client wrote anything) are handed on.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "adapter/outbound/frame.h"
#include "component/tls/config.h"

namespace lunvo::adapter::outbound {

struct HttpOption : BasicOption {
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string UserName;
  std::string Password;
  bool TLS = false;
  std::string SNI;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::map<std::string, std::string> Headers;
};
LUNVO_DESCRIBE(HttpOption, "proxy", LUNVO_EMBED(BasicOption), LUNVO_FIELD(Name, "name"),
               LUNVO_FIELD(Server, "server"), LUNVO_FIELD(Port, "port"),
               LUNVO_FIELD(UserName, "username,omitempty"), LUNVO_FIELD(Password, "password,omitempty"),
               LUNVO_FIELD(TLS, "tls,omitempty"), LUNVO_FIELD(SNI, "sni,omitempty"),
               LUNVO_FIELD(SkipCertVerify, "skip-cert-verify,omitempty"),
               LUNVO_FIELD(Fingerprint, "fingerprint,omitempty"), LUNVO_FIELD(Certificate, "certificate,omitempty"),
               LUNVO_FIELD(PrivateKey, "private-key,omitempty"), LUNVO_FIELD(Headers, "headers,omitempty"))

// The CONNECT request for target ("host:port") with the headers of the exchange: the defaults,
// then the configured ones (same exact name replaces), then Basic authorisation when both user
// and password are set.
std::string BuildConnectRequest(const std::string& target, const std::map<std::string, std::string>& headers,
                                const std::string& user, const std::string& password);

class Http final : public StreamAdapter {
public:
  Http(BaseOption base, const HttpOption& option, std::optional<component::tls::Config> tls);
  Task<Result<NetConnPtr>> StreamConnContext(Context ctx, NetConnPtr conn, constant::MetadataPtr metadata) override;

private:
  HttpOption option_;
  std::optional<component::tls::Config> tls_;
};

Result<std::shared_ptr<Http>> NewHttp(const HttpOption& option);

// Makes "http" known to the outbound factory.
void RegisterHttp();

}  // namespace lunvo::adapter::outbound
