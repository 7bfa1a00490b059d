#include "component/sniffer/quic.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "component/sniffer/tls.h"

namespace lunvo::component::sniffer {

constant::PacketSenderPtr QuicSniffer::WrapperSender(constant::PacketSenderPtr sender,
                                                     constant::sniffer::ReplaceDomain replace) {
  return std::make_shared<QuicPacketSender>(std::move(sender), std::move(replace));
}

void QuicPacketSender::endLocked() {
  if (closed_) return;
  closed_ = true;
  stream_.Release();
}

void QuicPacketSender::inspectLocked(std::span<const uint8_t> datagram) {
  auto verdict = quic::ReadInitialPacket(datagram, stream_);
  if (!verdict) {
    endLocked();
    return;
  }
  auto hello = stream_.Complete();
  // The hello may span several datagrams, so an incomplete one leaves sniffing open for the next
  // Send.
  if (!hello) return;
  auto name = ReadClientHello(std::as_bytes(*hello));
  if (name) result_ = *std::move(name);
  // A complete hello ends sniffing even when no name could be read from it; result_ then stays
  // empty.
  endLocked();
}

void QuicPacketSender::Send(constant::PacketAdapterPtr packet) {
  bool ended = false;
  {
    std::lock_guard lock(mu_);
    if (!closed_ && packet) {
      auto data = packet->Data();
      inspectLocked({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
      // True only in the call that ended sniffing, because closed_ was false on entry to this
      // block.
      ended = closed_;
    }
  }
  if (ended) ended_.Open();
  inner_->Send(std::move(packet));
}

Task<Result<void>> QuicPacketSender::DoSniff(constant::Metadata& metadata) {
  using namespace asio::experimental::awaitable_operators;
  co_await QuietCancellation();
  // Whichever ends first: sniffing (a result, a failed packet, Close) or the wait limit. The two
  // may complete on two threads, so they race on a serial executor (the caller's own when one
  // thread runs it, else a strand); a cancellation of the awaiter reaches both there and ends
  // the race at once.
  (void)co_await OnStrand(ended_.AsyncWait() || Sleep(wait_));
  const bool cancelled =
      (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
  std::optional<std::string> found;
  {
    std::lock_guard lock(mu_);
    // A result that arrived as the limit passed still counts.
    if (closed_) {
      found = result_;
    } else {
      // At the limit or on cancellation, closing here makes later datagrams pass uninspected, so
      // no name can turn up after this decision.
      endLocked();
    }
  }
  ended_.Open();
  // Checked only now, so that a cancelled wait also leaves sniffing closed and the latch open.
  if (cancelled) co_return std::unexpected(errors::Canceled());
  if (found && replace_) replace_(metadata, *found);
  co_return co_await inner_->DoSniff(metadata);
}

void QuicPacketSender::Close() {
  inner_->Close();
  {
    std::lock_guard lock(mu_);
    endLocked();
  }
  ended_.Open();
}

std::optional<std::string> QuicPacketSender::Result_() const {
  std::lock_guard lock(mu_);
  return result_;
}

bool QuicPacketSender::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace lunvo::component::sniffer
