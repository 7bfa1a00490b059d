// DNS over a stream and single messages, answered by the default DNS service; used by the DNS
// outbound, the TUN listener's DNS hijack and the REST controller's DNS-over-HTTPS endpoint.
#include <array>
#include <cstring>

#include "common/dnsmsg/msg.h"
#include "component/resolver/resolver.h"

namespace lunvo::component::resolver {

namespace {

// Limit on the message alone; the two-byte length prefix comes on top of it in the buffer.
constexpr size_t kMaxRelayed = 16384;

// Loops over short reads until buf is full. A read error and a zero-byte read both give false,
// never an error, so callers dereference the result unchecked. An empty buf gives true without
// reading.
Task<Result<bool>> readFull(NetConn& conn, std::span<std::byte> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await conn.Read(buf.subspan(got));
    if (!n || *n == 0) co_return false;
    got += *n;
  }
  co_return true;
}

}  // namespace

Task<Result<std::vector<uint8_t>>> RelayDnsPacket(Context ctx, std::vector<uint8_t> msg, size_t max_size) {
  auto q = dns::Unpack(msg);
  if (!q) co_return std::unexpected(q.error());
  auto query = std::make_shared<dns::Msg>(std::move(*q));
  auto served = co_await ServeMsg(ctx, query);
  dns::Msg reply;
  // A failed or empty answer becomes a ServerFailure reply, so the client still gets a response to
  // its query.
  if (!served || !*served) {
    reply.SetReply(*query);
    reply.hdr.rcode = dns::rcode::ServerFailure;
  } else {
    reply = std::move(**served);
    // Saved across SetReply and written back, so the served result code survives the header being
    // rebuilt from the query.
    const uint16_t rc = reply.hdr.rcode;
    reply.SetReply(*query);
    reply.hdr.rcode = rc;
  }
  reply.compress = true;
  if (max_size > 0) dns::Truncate(reply, max_size);
  co_return dns::Pack(reply);
}

// Serves one length-prefixed query at a time, so replies leave in request order. End of stream, a
// read failure or an oversized length ends it without error; a query that cannot be unpacked or a
// failed write returns one.
Task<Result<void>> RelayDnsConn(Context ctx, NetConnPtr conn, std::chrono::nanoseconds read_timeout) {
  // Closes the connection on every way out of the loop.
  struct Closer {
    NetConn& c;
    ~Closer() { (void)c.Close(); }
  } closer{*conn};
  std::vector<std::byte> buf(kMaxRelayed + 2);
  for (;;) {
    // Renewed for each message and shared by its prefix and body; a zero timeout sets no deadline.
    if (read_timeout > std::chrono::nanoseconds::zero()) {
      (void)conn->SetReadDeadline(std::chrono::steady_clock::now() + read_timeout);
    }
    auto head = co_await readFull(*conn, std::span(buf).first(2));
    if (!*head) co_return Result<void>{};
    // High byte first: bytes 1 and 44 give 256 + 44 = 300.
    const size_t n = static_cast<size_t>(buf[0]) << 8 | static_cast<size_t>(buf[1]);
    if (n > kMaxRelayed) co_return Result<void>{};
    auto body = co_await readFull(*conn, std::span(buf).subspan(2, n));
    if (!*body) co_return Result<void>{};
    std::vector<uint8_t> msg(n);
    if (n > 0) std::memcpy(msg.data(), buf.data() + 2, n);
    // The 5 s cover answering only, and start anew for each query.
    auto [mctx, cancel] = Context::WithTimeout(ctx, std::chrono::seconds(5));
    auto reply = co_await RelayDnsPacket(mctx, std::move(msg), 0);
    if (!reply) co_return std::unexpected(reply.error());
    std::vector<std::byte> out(reply->size() + 2);
    out[0] = static_cast<std::byte>(reply->size() >> 8);
    out[1] = static_cast<std::byte>(reply->size());
    std::memcpy(out.data() + 2, reply->data(), reply->size());
    // Prefix and message go out in one Write.
    auto w = co_await conn->Write(out);
    if (!w) co_return std::unexpected(w.error());
  }
}

}  // namespace lunvo::component::resolver
