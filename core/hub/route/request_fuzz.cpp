// Feeds arbitrary bytes to the controller's readers of a request: the raw Authorization reader,
// the head and body parser with the server's limits, the query, the Range and If-Modified-Since
// headers, and the WebSocket handshake checks. The first byte, bit 0, marks the request as an
// HTTP/2 extended CONNECT (the rest is the HTTP/1.1 text). Ranges must lie inside the file and
// be ordered; an accepted WebSocket handshake answers 101, or hands an HTTP/2 stream a 200; a
// refused one leaves the connection to the server.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/beast/http.hpp>

#include "common/base/testing/fuzz_conn.h"
#include "hub/route/internal.h"
#include "log/log.h"

using namespace lunvo;
using namespace lunvo::hub::route;

namespace {

class RecordingConn final : public RawConn {
public:
  Task<Result<void>> Write(std::string data) override {
    written += data;
    co_return Result<void>{};
  }
  void Close() override {}
  bool FramedHead() const override { return h2; }
  Result<void> RespondHead(int status, const std::vector<std::pair<std::string, std::string>>&) override {
    if (!h2) return std::unexpected(Error::New("not an HTTP/2 stream"));
    headStatus = status;
    return {};
  }
  bool h2 = false;
  std::string written;
  int headStatus = 0;
};

Task<void> upgrade(std::shared_ptr<Exchange> ex, std::shared_ptr<RawConn>* out) { *out = co_await WsUpgrade(ex); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    log::SetLevel(log::LogLevel::Silent);
    return true;
  }();
  (void)quiet;
  if (size < 1) return 0;
  const bool h2 = data[0] & 1;
  http::request_parser<http::string_body> parser;
  parser.body_limit(8u << 20);
  parser.header_limit(64 * 1024);
  parser.eager(true);
  boost::beast::error_code ec;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)RawAuthorization(rest);
  while (!ec && !parser.is_done() && !rest.empty()) {
    const size_t used = parser.put(asio::buffer(rest.data(), rest.size()), ec);
    if (used == 0 && !ec) break;
    rest.remove_prefix(used);
  }
  if (!ec && !parser.is_done()) parser.put_eof(ec);
  if (ec || !parser.is_done()) return 0;

  auto ex = std::make_shared<Exchange>();
  ex->req = parser.release();
  ex->h2WebSocket = h2;
  const std::string target(ex->req.target());
  const auto q = target.find('?');
  ex->path = target.substr(0, q);
  if (q != std::string::npos) ex->query = parseQuery(std::string_view(target).substr(q + 1));
  for (const auto& [k, v] : ex->query) (void)ex->Query(k);

  const std::string range = ex->Header(http::field::range);
  for (uint64_t fileSize : {uint64_t{0}, uint64_t{1}, uint64_t{1000}, uint64_t{1} << 62}) {
    auto ranges = parseRanges(range, fileSize);
    if (!ranges) continue;
    for (const auto& r : *ranges)
      if (r.first > r.last || r.last >= fileSize) std::abort();
  }
  (void)parseHttpDate(ex->Header(http::field::if_modified_since));

  auto conn = std::make_shared<RecordingConn>();
  conn->h2 = h2;
  ex->takeOver = [conn, ex = ex.get()]() -> std::shared_ptr<RawConn> {
    ex->tookOver = true;
    return conn;
  };
  std::shared_ptr<RawConn> got;
  if (!common::base::testing::RunToEnd(upgrade(ex, &got))) std::abort();
  if (got) {
    if (h2 ? conn->headStatus != 200 : !conn->written.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) std::abort();
  } else if (ex->tookOver || !conn->written.empty()) {
    // Refused: the connection stays with the server, which sends the refusal.
    std::abort();
  }
  return 0;
}
