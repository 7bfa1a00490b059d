// Feeds arbitrary bytes to the XHTTP server as one HTTP/1.1 connection: the request head, the
// padding, session and sequence reading, the packet-up payload in headers, cookies and body,
// and the answers. The first byte picks the read size (upper bits, 0: whole reads) and the
// settings (lower bits: mode, padding scheme, uplink-data placement). Nothing may crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/base/testing/fuzz_conn.h"
#include "transport/xhttp/http_server.h"
#include "transport/xhttp/server.h"

using namespace lunvo;
using namespace lunvo::transport::xhttp;
using common::base::testing::FuzzConn;

namespace {

Task<void> serve(NetConnPtr conn, std::shared_ptr<RequestHandler> h) { co_await ServeHTTP1(std::move(conn), h->AsHandler()); }

Config settings(uint8_t bits) {
  Config c;
  c.Path = "/x";
  // Modes whose connections end when the handler closes them: a stream-up upload would wait
  // for its session's download, which no single request brings.
  c.Mode = (bits & 1) ? "stream-one" : "packet-up";
  if (bits & 2) {
    c.XPaddingObfsMode = true;
    c.XPaddingKey = "pk";
    c.XPaddingHeader = "X-Pad";
    c.XPaddingPlacement = (bits & 4) ? "header" : "cookie";
    c.XPaddingMethod = "tokenish";
  }
  c.UplinkDataKey = "d";
  c.UplinkDataPlacement = (bits & 4) ? "auto" : "";
  c.XPaddingBytes = "1-1000";
  c.ScMaxEachPostBytes = "4096";
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto& io = common::base::testing::FuzzIo();
  const size_t step = data[0] >> 3;
  const std::span<const uint8_t> in(data + 1, size - 1);
  auto handler = RequestHandler::New(settings(data[0] & 7), [](NetConnPtr c) { (void)c->Close(); }, nullptr);
  if (!handler) std::abort();
  auto conn = std::make_unique<FuzzConn>(in, step, io.get_executor());
  (void)common::base::testing::RunToEnd(serve(std::move(conn), *handler));
  return 0;
}
