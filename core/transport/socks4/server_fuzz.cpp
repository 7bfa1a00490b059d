// Feeds arbitrary bytes to the server side of the SOCKS4/4a handshake as the client's. The first
// byte picks the read size (low 3 bits, 0: whole reads) and whether the server checks user ids
// (bit 3); the rest is the client's stream. A granted request has a "host:port" address and
// fields within their bound, and every reply is the 8-byte one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/base/testing/fuzz_conn.h"
#include "component/auth/auth.h"
#include "transport/socks4/socks4.h"

using namespace lunvo;
using namespace lunvo::transport::socks4;
using common::base::testing::FuzzConn;

namespace {

Task<void> serve(FuzzConn* conn, component::auth::AuthenticatorPtr auth, HandshakeResult* out) {
  *out = co_await ServerHandshake(*conn, auth);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const auto auth = component::auth::NewAuthenticator({{"alice", ""}});
  auto& io = common::base::testing::FuzzIo();
  FuzzConn conn(std::span(data + 1, size - 1), data[0] & 7, io.get_executor());
  HandshakeResult r;
  if (!common::base::testing::RunToEnd(serve(&conn, (data[0] & 8) ? auth : nullptr, &r))) std::abort();
  if (!r.err) {
    if (r.addr.find(':') == std::string::npos || r.user.size() > MaxFieldLen) std::abort();
  }
  if (!conn.written.empty() && (conn.written.size() != 8 || conn.written[0] != std::byte{0})) std::abort();
  return 0;
}
