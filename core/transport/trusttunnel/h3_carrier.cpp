#include "transport/trusttunnel/client.h"

namespace lunvo::transport::trusttunnel {

Result<CarrierPtr> NewH3CarrierFor(const ClientOptions& opts) {
  auto std = opts.TLSConfig->ToStdConfig();
  if (!std) return Fail(std.error());
  return Fail("trusttunnel: HTTP/3 is not available in this build");
}

}  // namespace lunvo::transport::trusttunnel
