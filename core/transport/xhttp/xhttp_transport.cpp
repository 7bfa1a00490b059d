// "xhttp" in the transport registry: the outbound's client, made once from its settings.
#include "transport/xhttp/client.h"

namespace lunvo::transport::xhttp {

bool RegisterXHTTPClientTransport() {
  return RegisterClientTransport(
      "xhttp", {.Make = TypedPooledMaker<PooledOptions>("xhttp", [](const PooledOptions& o) -> Result<PooledTransportPtr> {
                  auto c = Client::New(o.Settings, o.Upload, o.Download, o.Reality);
                  if (!c) return Fail(c.error());
                  return PooledTransportPtr(std::move(*c));
                })});
}

}  // namespace lunvo::transport::xhttp
