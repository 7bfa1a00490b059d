// Feeds arbitrary bytes to the HTTP mask's request readers. The first byte picks the reader
// (0: the whole server classification, 1: the request-head reader, 2: the legacy head
// consumer, 3: a chunked body, 4: the session-opening answer) and the read size (upper bits,
// 0: whole reads). Nothing may crash, hang, or record more than the head limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/base/testing/fuzz_conn.h"
#include "component/http/body_reader.h"
#include "transport/sudoku/httpmask/auth.h"
#include "transport/sudoku/httpmask/server.h"

using namespace lunvo;
using namespace lunvo::transport::sudoku::httpmask;
using common::base::testing::FuzzConn;

namespace {

Task<void> classify(NetConnPtr conn, std::shared_ptr<TunnelServer> ts) {
  auto r = co_await ts->HandleConn(std::move(conn));
  if (!r || !r->conn) co_return;
  if (r->result == HandleResult::PassThrough) {
    std::vector<std::byte> buf(4096);
    for (int i = 0; i < 10000; ++i) {
      auto n = co_await r->conn->Read(buf);
      if (!n) break;
    }
  }
  (void)r->conn->Close();
}

Task<void> head(NetConnPtr conn) {
  common::net::BufReader r(*conn);
  auto h = co_await ReadHTTPHeader(r);
  if (h.recorded.size() > kMaxRecordedHead) std::abort();
}

Task<void> consume(NetConnPtr conn) {
  common::net::BufReader r(*conn);
  (void)co_await ConsumeHeader(r);
}

Task<void> chunked(NetConnPtr conn) {
  BodyReader b(std::move(conn), BodyReader::Kind::Chunked);
  (void)co_await b.ReadUpTo(1 << 20);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto& io = common::base::testing::FuzzIo();
  const size_t step = data[0] >> 3;
  const std::span<const uint8_t> in(data + 1, size - 1);
  auto conn = std::make_unique<FuzzConn>(in, step, io.get_executor());
  switch (data[0] & 7) {
    case 0: {
      TunnelServerOptions o;
      o.Mode = "auto";
      o.AuthKey = "fuzz-key";
      o.SessionTTL = std::chrono::milliseconds(1);
      o.PullReadTimeout = std::chrono::milliseconds(1);
      if (!common::base::testing::RunToEnd(classify(std::move(conn), TunnelServer::New(o)))) std::abort();
      break;
    }
    case 1: (void)common::base::testing::RunToEnd(head(std::move(conn))); break;
    case 2: (void)common::base::testing::RunToEnd(consume(std::move(conn))); break;
    case 3: (void)common::base::testing::RunToEnd(chunked(std::move(conn))); break;
    default: (void)ParseAuthorizeResponse(std::string_view(reinterpret_cast<const char*>(in.data()), in.size())); break;
  }
  return 0;
}
