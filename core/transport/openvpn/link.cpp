/*
 * Offers one packet interface over two transports: a stream, where the framing finds the packet
 * bounds, and datagrams, where each one is a packet. The two factory functions at the end move the
 * connection into the link, which closes it on Close. Failures of the connection go to the caller.
 */
#include "transport/openvpn/link.h"

#include "transport/openvpn/packet_io.h"

namespace lunvo::transport::openvpn {
namespace {

// Every frame is written whole, and the server's next packets wait on what we write (the
// tunnel's acknowledgements above all): a small frame is never held back for coalescing.
void NoDelay(NetConn& conn) {
  // The connection may be a wrapper, so the walk follows Upstream down to the first open TCP
  // socket; finding none is no error.
  for (NetConn* c = &conn; c != nullptr; c = c->Upstream()) {
    if (auto* sock = c->RawTcpSocket(); sock != nullptr && sock->is_open()) {
      error_code ignored;
      sock->set_option(asio::ip::tcp::no_delay(true), ignored);
      return;
    }
  }
}

class StreamLink final : public PacketLink {
public:
  explicit StreamLink(NetConnPtr conn) : ex_(conn->GetExecutor()), io_(std::move(conn)) { NoDelay(io_.Conn()); }
  Task<Result<Bytes>> ReadPacket() override { return io_.ReadPacket(); }
  Task<Result<void>> WritePacket(std::span<const uint8_t> packet) override { return io_.WritePacket(packet); }
  void Close() override { (void)io_.Close(); }
  asio::any_io_executor Executor() const override { return ex_; }

private:
  // Declared before io_ because members are initialised in this order: the executor must be read
  // before conn is moved away.
  asio::any_io_executor ex_;
  StreamPacketIO io_;
};

class DatagramLink final : public PacketLink {
public:
  DatagramLink(NetPacketConnPtr conn, Addr server) : conn_(std::move(conn)), server_(std::move(server)) {}

  Task<Result<Bytes>> ReadPacket() override {
    // UDP's 16-bit length field stays below this size, so no datagram is cut short.
    Bytes buf(65536);
    for (;;) {
      auto r = co_await conn_->ReadFrom(std::as_writable_bytes(std::span(buf)));
      if (!r) co_return Fail(r.error());
      // A datagram from anyone but the server is not part of the session.
      if (r->second.HasAddrPort() && server_.HasAddrPort()) {
        const AddrPort from = r->second.ToAddrPort(), want = server_.ToAddrPort();
        // Unmap makes an IPv4 address equal to its IPv4-mapped IPv6 form, which a dual-stack
        // socket reports. A skipped datagram leaves buf at full size for the next read.
        if (from.Addr().Unmap() != want.Addr().Unmap() || from.Port() != want.Port()) continue;
      }
      buf.resize(r->first);
      co_return buf;
    }
  }
  Task<Result<void>> WritePacket(std::span<const uint8_t> packet) override {
    auto w = co_await conn_->WriteTo(std::as_bytes(packet), server_);
    if (!w) co_return Fail(w.error());
    co_return Result<void>{};
  }
  void Close() override { (void)conn_->Close(); }
  asio::any_io_executor Executor() const override { return conn_->GetExecutor(); }

private:
  NetPacketConnPtr conn_;
  Addr server_;
};

}  // namespace

std::unique_ptr<PacketLink> NewStreamLink(NetConnPtr conn) { return std::make_unique<StreamLink>(std::move(conn)); }
std::unique_ptr<PacketLink> NewDatagramLink(NetPacketConnPtr conn, Addr server) {
  return std::make_unique<DatagramLink>(std::move(conn), std::move(server));
}

}  // namespace lunvo::transport::openvpn
