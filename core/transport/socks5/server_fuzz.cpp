// Feeds arbitrary bytes to the server side of the SOCKS5 handshake as the client's. The first
// byte picks the read size (low 3 bits, 0: whole reads) and whether the server knows a user
// (bit 3); the rest is the client's stream. A handshake that succeeds must give an address that
// splits whole, and every reply the server wrote starts with version 5 or 1 (the sub-negotiation).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/base/testing/fuzz_conn.h"
#include "component/auth/auth.h"
#include "transport/socks5/socks5.h"

using namespace lunvo;
using namespace lunvo::transport::socks5;
using common::base::testing::FuzzConn;

namespace {

Task<void> serve(FuzzConn* conn, component::auth::AuthenticatorPtr auth, ServerHandshakeResult* out) {
  *out = co_await ServerHandshake(*conn, auth);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const auto auth = component::auth::NewAuthenticator({{"alice", "pw"}});
  auto& io = common::base::testing::FuzzIo();
  FuzzConn conn(std::span(data + 1, size - 1), data[0] & 7, io.get_executor());
  ServerHandshakeResult r;
  if (!common::base::testing::RunToEnd(serve(&conn, (data[0] & 8) ? auth : nullptr, &r))) std::abort();
  if (!r.err) {
    auto split = SplitAddr(r.addr);
    if (!split || split->size() != r.addr.size()) std::abort();
    (void)String(r.addr);
    (void)UDPAddr(r.addr);
  }
  if (!conn.written.empty() && conn.written[0] != std::byte{5} && conn.written[0] != std::byte{1}) std::abort();
  return 0;
}
