// Feeds arbitrary bytes to a server session as its client's frames. The first byte gives the
// read size of the connection (0: whole reads). Every stream the client opens is read to its
// end; no read may give more than it was asked, the bytes read may not exceed the input, and
// the session must end (at the end of the input at the latest) with every stream closed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "common/base/testing/fuzz_conn.h"
#include "transport/anytls/session/session.h"

using namespace lunvo;
using namespace lunvo::transport::anytls::session;
using common::base::testing::FuzzConn;

namespace {

struct Tally {
  size_t bytes = 0;
};

Task<void> drainStream(StreamPtr s, std::shared_ptr<Tally> t) {
  (void)co_await s->HandshakeSuccess();
  std::vector<std::byte> buf(7000);
  for (size_t i = 0;; ++i) {
    const size_t ask = 1 + (i * 2897) % buf.size();
    auto r = co_await s->Read(std::span(buf).first(ask));
    if (!r) co_return;
    if (*r > ask) std::abort();
    t->bytes += *r;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto& io = common::base::testing::FuzzIo();
  auto conn = std::make_unique<FuzzConn>(std::span(data + 1, size - 1), data[0], io.get_executor());
  auto tally = std::make_shared<Tally>();
  auto sess = Session::NewServer(std::move(conn), transport::anytls::padding::NewDefaultHolder(), [tally](StreamPtr s) {
    auto ex = s->GetExecutor();
    asio::co_spawn(ex, drainStream(std::move(s), tally), logOnError);
  });
  if (!common::base::testing::RunToEnd(sess->Serve())) std::abort();
  if (!sess->IsClosed() || sess->NumStreams() != 0) std::abort();
  if (tally->bytes > size) std::abort();
  return 0;
}
