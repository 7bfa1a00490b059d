/*
 * Sends one packed DNS question over a connection and matches the reply by id. The datagram path
 * treats each read as a whole message and the stream path goes through the length-prefix helpers.
 * Both return the first error they meet and leave the connection open, so closing or reusing it is
 * up to the caller.
 */
#include "dns/exchange.h"

#include <cstring>

namespace lunvo::dns {

namespace {
// A read may return fewer bytes than asked for, so this loops until buf is full. Zero bytes before
// that point means the peer ended the stream early. An empty buf succeeds without reading.
Task<Result<void>> readFull(NetConn& conn, std::span<std::byte> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await conn.Read(buf.subspan(got));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return std::unexpected(errors::UnexpectedEOF());
    got += *n;
  }
  co_return Result<void>{};
}
}  // namespace

const Error& ErrIDMismatch() {
  // The object is never destroyed, so the reference stays valid even while other statics are torn
  // down at exit.
  static const Error& e = *new Error(Error::New("id mismatch"));
  return e;
}

size_t UDPSizeFor(const Msg& q) {
  // An OPT record carries the sender's UDP payload size in its class field: 1232 is used as it is,
  // 400 gives the default.
  if (const RR* opt = q.Edns0(); opt && opt->rrclass > 511) return opt->rrclass;
  return kDefaultUDPSize;
}

Task<Result<void>> WriteStreamMsg(NetConn& conn, std::span<const uint8_t> packed) {
  std::vector<std::byte> out(packed.size() + 2);
  // High byte first: a 300-byte message is prefixed with 0x01 0x2C. Two bytes can express lengths
  // up to 65535.
  out[0] = static_cast<std::byte>(packed.size() >> 8);
  out[1] = static_cast<std::byte>(packed.size());
  std::memcpy(out.data() + 2, packed.data(), packed.size());
  auto w = co_await conn.Write(out);
  if (!w) co_return std::unexpected(w.error());
  co_return Result<void>{};
}

Task<Result<std::vector<uint8_t>>> ReadStreamMsg(NetConn& conn) {
  std::array<std::byte, 2> len{};
  auto r = co_await readFull(conn, len);
  if (!r) co_return std::unexpected(r.error());
  // Reverses the prefix: 0x01 0x2C gives 256 + 44 = 300. A length of 0 gives an empty body.
  const size_t n = static_cast<size_t>(len[0]) << 8 | static_cast<size_t>(len[1]);
  std::vector<uint8_t> body(n);
  auto b = co_await readFull(conn, std::as_writable_bytes(std::span(body)));
  if (!b) co_return std::unexpected(b.error());
  co_return body;
}

Task<Result<MsgPtr>> ExchangeDatagram(NetConn& conn, const Msg& q) {
  auto packed = Pack(q);
  if (!packed) co_return std::unexpected(packed.error());
  (void)conn.SetDeadline(std::chrono::steady_clock::now() + kExchangeTimeout);
  auto w = co_await conn.Write(std::as_bytes(std::span(*packed)));
  if (!w) co_return std::unexpected(w.error());
  std::vector<std::byte> buf(UDPSizeFor(q));
  // The buffer is reused on each pass, so only the first *n bytes belong to the current datagram.
  // Skipping a reply does not renew the deadline.
  for (;;) {
    auto n = co_await conn.Read(buf);
    if (!n) co_return std::unexpected(n.error());
    auto m = Unpack({reinterpret_cast<const uint8_t*>(buf.data()), *n});
    if (!m) co_return std::unexpected(m.error());
    if (m->hdr.id != q.hdr.id) continue;  // a late or foreign reply
    co_return std::make_shared<Msg>(std::move(*m));
  }
}

Task<Result<MsgPtr>> ExchangeStream(NetConn& conn, const Msg& q) {
  auto packed = Pack(q);
  if (!packed) co_return std::unexpected(packed.error());
  (void)conn.SetDeadline(std::chrono::steady_clock::now() + kExchangeTimeout);
  auto w = co_await WriteStreamMsg(conn, *packed);
  if (!w) co_return std::unexpected(w.error());
  auto body = co_await ReadStreamMsg(conn);
  if (!body) co_return std::unexpected(body.error());
  auto m = Unpack(*body);
  if (!m) co_return std::unexpected(m.error());
  // Unlike a datagram, a wrong id here means the stream is out of step with the question, so it
  // fails instead of reading on.
  if (m->hdr.id != q.hdr.id) co_return std::unexpected(ErrIDMismatch());
  co_return std::make_shared<Msg>(std::move(*m));
}

}  // namespace lunvo::dns
