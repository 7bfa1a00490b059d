#include "listener/handler/handler.h"

#include <boost/asio/error.hpp>

#include "log/log.h"

namespace lunvo::listener::handler {
namespace {

// One datagram on its way through the dispatcher.
class Packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
public:
  Packet(std::vector<std::byte> buff, Addr rAddr, Addr lAddr, PacketWriterPtr writer)
      : buff_(std::move(buff)), rAddr_(std::move(rAddr)), lAddr_(std::move(lAddr)), writer_(std::move(writer)) {}
  std::span<const std::byte> Data() const override { return buff_; }
  void Drop() override { std::vector<std::byte>().swap(buff_); }
  Addr LocalAddr() const override { return rAddr_; }
  Addr InAddr() const override { return lAddr_; }
  Task<Result<size_t>> WriteBack(std::span<const std::byte> b, const Addr& from) override {
    if (!writer_) co_return Fail(errors::NetClosed());
    co_return co_await writer_->WriteBack(b, from);
  }

private:
  std::vector<std::byte> buff_;
  Addr rAddr_;
  Addr lAddr_;
  PacketWriterPtr writer_;
};

}  // namespace

void PacketWriter::Forget() {
  std::lock_guard lock(mu_);
  writer_.reset();
}

Task<Result<size_t>> PacketWriter::WriteBack(std::span<const std::byte> b, const Addr& from) {
  constant::WriteBackPtr w;
  {
    std::lock_guard lock(mu_);
    w = writer_;
  }
  // The association ended: the reply has nowhere to go.
  if (!w) co_return Fail(errors::NetClosed());
  co_return co_await w->WriteBack(b, from);
}

constant::MetadataPtr ListenerHandler::BuildMetadata(constant::NetWork network, const Addr& src, const Addr& dst,
                                                     const Addr& inAddr) const {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = network;
  m->Type = config_.Type;
  if (src.IsIp()) m->RawSrcAddr = std::make_shared<Addr>(src);
  if (dst.IsIp()) m->RawDstAddr = std::make_shared<Addr>(dst);
  (void)m->SetRemoteAddr(dst);
  adapter::inbound::WithSrcAddr(src)(*m);
  if (inAddr.IsValid()) adapter::inbound::WithInAddr(inAddr)(*m);
  adapter::inbound::ApplyAdditions(*m, config_.Additions);
  return m;
}

void ListenerHandler::NewConnection(NetConnPtr&& conn, const Addr& src, const Addr& dst) {
  auto m = BuildMetadata(constant::NetWork::TCP, src, dst, conn->LocalAddr());
  config_.Tunnel->HandleTCPConn(std::move(conn), std::move(m));
}

void ListenerHandler::NewPacket(std::vector<std::byte> payload, const Addr& src, const Addr& dst, const Addr& inAddr,
                                PacketWriterPtr writer) {
  auto m = BuildMetadata(constant::NetWork::UDP, src, dst, inAddr);
  auto p = std::make_shared<Packet>(std::move(payload), src, inAddr, std::move(writer));
  config_.Tunnel->HandleUDPPacket(std::move(p), std::move(m));
}

void ListenerHandler::NewError(const Error& err) const {
  log::Warnln("{} listener get error: {}", constant::String(config_.Type), err.message());
}

Result<ListenerHandlerPtr> NewListenerHandler(ListenerConfig config) {
  if (config.Tunnel == nullptr) return Fail("listener handler without a tunnel");
  return std::make_shared<ListenerHandler>(std::move(config));
}

bool ShouldIgnorePacketError(const Error& err) {
  if (err.Timeout()) return true;
  for (const Error* e : {&errors::EOF_(), &errors::NetClosed(), &errors::ClosedPipe(), &errors::Canceled(),
                         &errors::DeadlineExceeded(), &errors::ContextDeadline()}) {
    if (err.Is(*e)) return true;
  }
  namespace ae = boost::asio::error;
  for (auto code : {ae::make_error_code(ae::eof), ae::make_error_code(ae::connection_reset),
                    ae::make_error_code(ae::connection_aborted), ae::make_error_code(ae::broken_pipe),
                    ae::make_error_code(ae::operation_aborted), ae::make_error_code(ae::bad_descriptor)}) {
    if (err.HasCode(code)) return true;
  }
  return false;
}

}  // namespace lunvo::listener::handler
