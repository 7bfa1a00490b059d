// Feeds arbitrary bytes to the response-head reader as a peer's answer. The first byte picks the
// source (bits 0-1: 1 a buffered reader, 2 exact reads, else a connection read ahead) and the most a
// peer read gives (bits 2-7, 0: as much as asked); the second picks the bound (times 64, plus
// 1). Whatever the bytes, the reader takes no more than the bound, a head it accepts ends in
// CRLF CRLF and is no longer than the bound, and the head, the bytes it kept and the bytes left
// unread are the input in order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/base/testing/fuzz_conn.h"
#include "component/http/response_head.h"

using namespace lunvo;
using namespace lunvo::component::http;
using common::base::testing::FuzzConn;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct Outcome {
  bool done = false;
  size_t taken = 0;       // bytes taken from the source by the head and the reader's Rest()
  size_t rest = 0;        // Rest().size()
  size_t head = 0;        // the head's length, when done
  std::string restBytes;  // Rest()
};

Task<void> drive(FuzzConn& conn, int source, size_t max, Outcome& out) {
  ResponseHeadReader r(max);
  Result<void> got;
  size_t buffered = 0;
  if (source == 1) {
    common::net::BufReader br(conn);
    got = co_await r.Read(br);
    buffered = br.Buffered();
  } else if (source == 2) {
    got = co_await r.ReadExact(conn);
  } else {
    got = co_await r.Read(conn);
  }
  out.done = r.Done();
  check(out.done == got.has_value());
  const auto rest = r.Rest();
  out.rest = rest.size();
  out.restBytes.assign(reinterpret_cast<const char*>(rest.data()), rest.size());
  out.taken = conn.Consumed() - buffered;
  if (got) {
    const int code = r.Head().StatusCode;
    check(code >= 0 && code <= 999);
    check(r.Head().StatusLine.size() >= 12);
    out.head = out.taken - out.rest;
    if (source == 1 || source == 2) check(out.rest == 0);  // these take no byte past the head
  } else {
    check(FaultOf(got.error()) || got.error().Is(errors::UnexpectedEOF()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int source = data[0] & 3;
  const size_t step = data[0] >> 2;
  const size_t max = size_t(data[1]) * 64 + 1;
  const std::span<const uint8_t> in(data + 2, size - 2);
  FuzzConn conn(in, step, common::base::testing::FuzzIo().get_executor());
  Outcome out;
  if (!common::base::testing::RunToEnd(drive(conn, source, max, out))) std::abort();
  check(out.taken <= max);
  if (out.done) {
    const std::string_view all(reinterpret_cast<const char*>(in.data()), in.size());
    check(out.head >= 4 && out.head <= max);
    check(all.substr(out.head - 4, 4) == "\r\n\r\n");
    check(all.find("\r\n\r\n") == out.head - 4);
    check(all.substr(out.head, out.rest) == out.restBytes);
  }
  return 0;
}
