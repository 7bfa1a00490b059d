// Feeds arbitrary bytes to the realm service as one client connection's requests (heads, bodies
// by length or chunked, every route), on a service that has one realm "home" registered with
// the session token the corpus files use. Input: one byte giving the read size (low 3 bits), then
// the stream. Every answer must be a whole HTTP/1.1 response.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/base/testing/fuzz_conn.h"
#include "listener/hysteria2_realm/service.h"

using namespace lunvo;
using common::base::testing::FuzzConn;
namespace hr = listener::hysteria2_realm;

namespace {

// The service owns and drops the connection it serves: it gets this stand-in, and the fuzz
// connection with what was written stays with the target.
class Borrowed final : public common::base::testing::InertConn<> {
public:
  explicit Borrowed(FuzzConn& c) : c_(c) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override { return c_.Read(b); }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { return c_.Write(b); }
  asio::any_io_executor GetExecutor() const override { return c_.GetExecutor(); }

private:
  FuzzConn& c_;
};

Task<void> serve(std::shared_ptr<hr::Service> s, NetConnPtr c) { co_await s->ServeConn(std::move(c)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  hr::ServiceOptions o;
  o.Token = "fuzz-token";
  o.TrustedProxyHeader = "X-Forwarded-For";
  hr::Timing t;
  t.ConnectWait = std::chrono::milliseconds(0);
  auto svc = hr::Service::New(o, t);
  if (!svc) std::abort();
  auto& io = common::base::testing::FuzzIo();
  FuzzConn raw(std::span<const uint8_t>(data + 1, size - 1), data[0] & 7, io.get_executor());
  if (!common::base::testing::RunToEnd(serve(*svc, std::make_unique<Borrowed>(raw)))) std::abort();
  const std::string out(reinterpret_cast<const char*>(raw.written.data()), raw.written.size());
  if (!out.empty() && !out.starts_with("HTTP/1.1 ")) std::abort();
  return 0;
}
