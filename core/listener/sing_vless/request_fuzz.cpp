// libFuzzer target: the VLESS server's request reader and its addons decoder (scripts/fuzz.sh).
// The input is the stream as a client sends it, in reads of varying size; the addons decoder
// also gets the input whole.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "listener/sing_vless/request.h"
#include "transport/vmess/fuzz_conn.h"

using namespace lunvo;

namespace {

Task<void> drive(NetConnPtr in) {
  auto r = co_await listener::sing_vless::ReadRequest(*in);
  if (r) (void)r->Destination.String();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)listener::sing_vless::DecodeAddons(std::as_bytes(std::span(data, size)));
  asio::io_context io;
  auto conn = std::make_unique<transport::vmess::fuzzing::BytesConn>(std::span(data, size), io.get_executor());
  asio::co_spawn(io, drive(std::move(conn)), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  return 0;
}
