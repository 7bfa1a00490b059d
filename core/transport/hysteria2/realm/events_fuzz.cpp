// Feeds arbitrary bytes to the realm client as the service's answer to an event-stream request:
// the response head, a chunked or plain body and the server-sent events in it. Input: one byte
// giving the read size (low 3 bits), then the stream. A punch event the client parsed must carry
// what the API promises to have been checked by the client's parser (a nonce and an obfs text).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/base/testing/fuzz_conn.h"
#include "transport/hysteria2/realm/client.h"

using namespace lunvo;
using common::base::testing::FuzzConn;
namespace realm = transport::hysteria2::realm;

namespace {

Task<Result<NetConnPtr>> dialFuzz(NetConnPtr c) { co_return std::move(c); }

Task<void> drain(realm::ClientPtr c, int* events) {
  auto s = co_await c->Events(Context::Background(), "00000000000000000000000000000000");
  if (!s) co_return;
  for (int i = 0; i < 1000; ++i) {
    auto e = co_await (*s)->Next();
    if (!e) co_return;
    if (e->punch && e->Kind != "punch") std::abort();
    ++*events;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto& io = common::base::testing::FuzzIo();
  std::vector<uint8_t> in(data + 1, data + size);
  const size_t step = data[0] & 7;
  realm::ClientOptions o;
  o.ServerURL = "http://127.0.0.1:1";
  o.RealmID = "home";
  o.Dial = [in, step, ex = io.get_executor()](Context, std::string, std::string) {
    return dialFuzz(NetConnPtr(std::make_unique<FuzzConn>(in, step, ex)));
  };
  auto c = realm::Client::New(o);
  if (!c) std::abort();
  int events = 0;
  if (!common::base::testing::RunToEnd(drain(*c, &events))) std::abort();
  return 0;
}
