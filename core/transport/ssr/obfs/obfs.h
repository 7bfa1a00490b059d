#pragma once
// ShadowsocksR obfs plug-ins: the outermost layer of an SSR client stream, a disguise of the
// opening exchange. Each wrapper owns the connection it wraps; Close, addresses and deadlines
// are the wrapped connection's. The disguises are client side only.
//
// Reads of these wrappers never report 0 bytes: where the disguise has nothing to hand out yet
// (a response head with no payload, the server's preamble, a partial record) they read on, so
// a caller never mistakes the opening exchange for an end of stream.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/error.h"
#include "common/base/netconn.h"

namespace lunvo::transport::ssr::obfs {

// One per configured proxy, shared read-only by its connections.
struct Base {
  std::string Host;
  int64_t Port = 0;
  std::vector<uint8_t> Key;  // the stream cipher's key (16 bytes of the password's key for "none")
  size_t IVSize = 0;         // 0 for "none"
  std::string Param;         // "obfs-param"
};

class Obfs {
public:
  virtual ~Obfs() = default;
  virtual NetConnPtr StreamConn(NetConnPtr&& conn) const = 0;
};
using ObfsPtr = std::shared_ptr<const Obfs>;

struct Picked {
  ObfsPtr obfs;
  int overhead = 0;  // handed to the protocol, which adds its own
};

// "Obfs <name> not supported" for a name that is not registered (exact, case-sensitive).
Result<Picked> PickObfs(std::string_view name, const Base& base);

// The built-in browser user agents the HTTP disguises choose from.
const std::vector<std::string>& UserAgents();

}  // namespace lunvo::transport::ssr::obfs
