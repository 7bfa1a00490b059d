/*
 * Maps the obfs names of the configuration to constructors and to the overhead passed on to the
 * protocol. PickObfs looks the name up and builds the disguise, or fails for a name that is not in
 * the table.
 */
#include "transport/ssr/obfs/obfs.h"

#include <map>

#include "transport/ssr/obfs/internal.h"

namespace lunvo::transport::ssr::obfs {

namespace {

class plain final : public Obfs {
public:
  NetConnPtr StreamConn(NetConnPtr&& conn) const override { return std::move(conn); }
};

struct entry {
  int overhead;
  ObfsPtr (*make)(const Base&);
};

// The transparent comparator lets find take a string_view without building a string.
const std::map<std::string, entry, std::less<>>& registry() {
  static const std::map<std::string, entry, std::less<>> r = {
      {"http_post", {0, &newHTTPPost}},
      {"http_simple", {0, &newHTTPSimple}},
      {"plain", {0, &newPlain}},
      {"random_head", {0, &newRandomHead}},
      {"tls1.2_ticket_auth", {5, &newTLS12Ticket}},
      {"tls1.2_ticket_fastauth", {5, &newTLS12Ticket}},
  };
  return r;
}

}  // namespace

ObfsPtr newPlain(const Base&) {
  // It holds no settings, so one instance serves all callers.
  static const ObfsPtr p = std::make_shared<plain>();
  return p;
}

Result<Picked> PickObfs(std::string_view name, const Base& base) {
  auto it = registry().find(name);
  if (it == registry().end()) return Failf("Obfs {} not supported", name);
  return Picked{it->second.make(base), it->second.overhead};
}

}  // namespace lunvo::transport::ssr::obfs
