// Feeds arbitrary bytes to a server session as its client's frames. The first byte gives the
// read size of the stream (0: whole reads). Every stream the peer opens is accepted and read to
// its end; no read may give more than it was asked, the bytes read may not exceed the input,
// and the session must end (at the end of the input at the latest) with every stream closed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "common/base/testing/fuzz_conn.h"
#include "transport/sudoku/multiplex/multiplex.h"

using namespace lunvo;
using namespace lunvo::transport::sudoku::multiplex;
using common::base::testing::FuzzConn;

namespace {

struct Tally {
  size_t bytes = 0;
  size_t streams = 0;
};

Task<void> drainStream(NetConnPtr s, std::shared_ptr<Tally> t) {
  std::vector<std::byte> buf(7000);
  for (size_t i = 0;; ++i) {
    const size_t ask = 1 + (i * 2897) % buf.size();
    auto r = co_await s->Read(std::span(buf).first(ask));
    if (!r) co_return;
    if (*r == 0 || *r > ask) std::abort();
    t->bytes += *r;
  }
}

Task<void> serve(SessionPtr sess, std::shared_ptr<Tally> t) {
  MultiplexServer server(sess);
  for (;;) {
    auto a = co_await server.AcceptTCP();
    if (!a) {
      if (sess->IsClosed()) co_return;
      continue;  // an undecodable target closes that stream only
    }
    ++t->streams;
    auto ex = a->stream->GetExecutor();
    asio::co_spawn(ex, drainStream(std::move(a->stream), t), logOnError);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto& io = common::base::testing::FuzzIo();
  auto conn = std::make_unique<FuzzConn>(std::span(data + 1, size - 1), data[0], io.get_executor());
  auto sess = NewServerSession(std::move(conn));
  if (!sess) std::abort();
  auto tally = std::make_shared<Tally>();
  if (!common::base::testing::RunToEnd(serve(*sess, tally))) std::abort();
  if (!(*sess)->IsClosed() || (*sess)->NumStreams() != 0) std::abort();
  if (tally->bytes > size) std::abort();
  return 0;
}
