/*
 * Adds target addresses to the plain streams of a session. On the client, StartMultiplexClient
 * sends the start message and then Dial puts an encoded address into each open frame; on the
 * server, AcceptTCP takes the next stream and decodes that address. Both ends treat a missing
 * session as closed.
 */
#include "transport/sudoku/multiplex/multiplex.h"

#include "transport/sudoku/address.h"
#include "transport/sudoku/kip.h"

namespace lunvo::transport::sudoku::multiplex {

namespace {

std::string_view trimBlanks(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace

Task<Result<NetConnPtr>> MultiplexClient::Dial(const Context& ctx, std::string_view target) {
  if (IsClosed()) co_return Fail("multiplex session is closed");
  if (trimBlanks(target).empty()) co_return Fail("target address cannot be empty");
  auto addr = EncodeAddress(target);
  if (!addr) co_return Fail(Errorf("encode target address failed: %w", addr.error()));
  // Looked at last, right before the stream is opened, so a context that has already ended puts no
  // open frame on the wire.
  if (auto err = ctx.Err()) co_return Fail(err);
  co_return co_await sess_->OpenStream(*addr);
}

bool MultiplexClient::IsClosed() const { return !sess_ || sess_->IsClosed(); }

void MultiplexClient::Close() {
  if (sess_) sess_->Close();
}

Task<Result<MultiplexClientPtr>> StartMultiplexClient(NetConnPtr conn) {
  if (!conn) co_return Fail("nil conn");
  // The start message must go out before the session exists, since from then on the connection
  // carries only mux frames.
  auto w = co_await WriteKIPMessage(conn.get(), KIPTypeStartMux, {});
  // No session owns the connection yet, so it has to be closed here.
  if (!w) {
    (void)conn->Close();
    co_return Fail(Errorf("write mux start failed: %w", w.error()));
  }
  auto sess = NewClientSession(std::move(conn));
  if (!sess) co_return Fail(Errorf("start multiplex session failed: %w", sess.error()));
  co_return std::make_shared<MultiplexClient>(*std::move(sess));
}

Task<Result<AcceptedTCP>> MultiplexServer::AcceptTCP() {
  if (!sess_) co_return Fail("nil session");
  auto acc = co_await sess_->AcceptStream();
  if (!acc) co_return Fail(acc.error());
  auto addr = DecodeAddress(acc->payload);
  // A bad address costs only this stream; the session stays up and the caller may accept again.
  if (!addr) {
    (void)acc->stream->Close();
    co_return Fail(addr.error());
  }
  co_return AcceptedTCP{std::move(acc->stream), std::move(addr->hostport)};
}

void MultiplexServer::Close() {
  if (sess_) sess_->Close();
}

bool MultiplexServer::IsClosed() const { return !sess_ || sess_->IsClosed(); }

Result<MultiplexServerPtr> AcceptMultiplexServer(NetConnPtr conn) {
  if (!conn) return Fail("nil conn");
  auto sess = NewServerSession(std::move(conn));
  if (!sess) return Fail(sess.error());
  return std::make_unique<MultiplexServer>(*std::move(sess));
}

}  // namespace lunvo::transport::sudoku::multiplex
