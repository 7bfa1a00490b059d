// Feeds arbitrary bytes to the helper's readers of a request: the head and body parser with the
// server's body limit, the route of the target, the Content-Type check and the start route's
// JSON. The first byte picks the input's use: bit 0 reads the rest as a start body alone (so the
// JSON reader is reached without a head), else as the HTTP/1.1 request text. A start body that
// reads must give back texts that a second read of its own JSON form gives again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include "hub.h"
#include "start_params.h"

using namespace lunvo::helper;

namespace {

std::string jsonText(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      static const char* hex = "0123456789abcdef";
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

void checkStart(std::string_view body) {
  auto p = ParseStartParams(body);
  if (!p) {
    if (p.error().empty()) std::abort();
    return;
  }
  auto again = ParseStartParams("{\"path\":" + jsonText(p->path) + ",\"arg\":" + jsonText(p->arg) + "}");
  if (!again || again->path != p->path || again->arg != p->arg) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    checkStart(rest);
    (void)IsJsonContentType(rest);
    return 0;
  }
  http::request_parser<http::string_body> parser;
  parser.body_limit(kMaxBody);
  parser.eager(true);
  boost::beast::error_code ec;
  while (!ec && !parser.is_done() && !rest.empty()) {
    const size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
    if (used == 0 && !ec) break;
    rest.remove_prefix(used);
  }
  if (!ec && !parser.is_done()) parser.put_eof(ec);
  if (ec || !parser.is_done()) return 0;
  Request req = parser.release();
  if (req.body().size() > kMaxBody) std::abort();
  auto route = MatchRoute(req.target());
  (void)IsJsonContentType(req[http::field::content_type]);
  if (route == Route::Start) checkStart(req.body());
  return 0;
}
