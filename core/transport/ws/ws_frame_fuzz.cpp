// libFuzzer target: the WebSocket frame reader (scripts/fuzz.sh). The first input byte picks
// the side (bit 0: server, which expects masked frames); the rest is what the peer sent.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "transport/vmess/fuzz_conn.h"
#include "transport/ws/ws_conn.h"

using namespace lunvo;
using namespace lunvo::transport::ws;

namespace {
Task<void> drive(WebsocketConn& c) {
  std::array<std::byte, 97> buf{};
  for (int i = 0; i < 10000; ++i) {
    auto n = co_await c.Read(buf);
    if (!n) co_return;
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const WsSide side = (data[0] & 1) ? WsSide::kServer : WsSide::kClient;
  asio::io_context io;
  {
    WebsocketConn conn(std::make_unique<transport::vmess::fuzzing::BytesConn>(std::span(data + 1, size - 1), io.get_executor()), side);
    asio::co_spawn(io, drive(conn), asio::detached);
    io.run();
    io.restart();
    (void)conn.Close();
  }
  io.run();  // the close frame task
  return 0;
}
