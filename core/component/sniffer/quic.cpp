#include "component/sniffer/quic.h"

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
  closedCv_.notify_all();
}

void QuicPacketSender::inspectLocked(std::span<const uint8_t> datagram) {
  auto verdict = quic::ReadInitialPacket(datagram, stream_);
  if (!verdict) {
    endLocked();
    return;
  }
  auto hello = stream_.Complete();
  if (!hello) return;
  auto name = ReadClientHello(std::as_bytes(*hello));
  if (name) result_ = *std::move(name);
  endLocked();
}

void QuicPacketSender::Send(constant::PacketAdapterPtr packet) {
  {
    std::lock_guard lock(mu_);
    if (!closed_ && packet) {
      auto data = packet->Data();
      inspectLocked({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
    }
  }
  inner_->Send(std::move(packet));
}

Result<void> QuicPacketSender::DoSniff(constant::Metadata& metadata) {
  std::optional<std::string> found;
  {
    std::unique_lock lock(mu_);
    if (closedCv_.wait_for(lock, wait_, [this] { return closed_; })) {
      found = result_;
    } else {
      endLocked();
    }
  }
  if (found && replace_) replace_(metadata, *found);
  return inner_->DoSniff(metadata);
}

void QuicPacketSender::Close() {
  inner_->Close();
  std::lock_guard lock(mu_);
  endLocked();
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
