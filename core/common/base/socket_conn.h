#pragma once
// Plain kernel sockets as engine connections: TcpConn (a connected TCP stream) and UdpConn (an
// unconnected datagram socket). Every operation on the socket runs on the connection's own
// strand, so Close and the deadline setters may be called from any thread while a read and a
// write are pending. Close wakes pending operations with errors::NetClosed().

#include <atomic>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>

#include "common/base/netconn.h"

namespace lunvo {

class TcpConn final : public NetConn, public WriteCloser, public ReadCloser {
public:
  // Takes a connected socket; its I/O moves onto a strand of the socket's executor.
  explicit TcpConn(asio::ip::tcp::socket&& socket);
  ~TcpConn() override;

  Task<Result<size_t>> Read(std::span<std::byte> buf) override;
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override;
  Result<void> Close() override;
  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }
  Result<void> SetDeadline(Deadline t) override;
  Result<void> SetReadDeadline(Deadline t) override;
  Result<void> SetWriteDeadline(Deadline t) override;
  asio::any_io_executor GetExecutor() const override;
  asio::ip::tcp::socket* RawTcpSocket() override;

  Result<void> CloseWrite() override;
  Result<void> CloseRead() override;
  int NativeHandle() const;

  struct Impl;

private:
  std::shared_ptr<Impl> impl_;
  Addr local_, remote_;
};

class UdpConn final : public NetPacketConn {
public:
  explicit UdpConn(asio::ip::udp::socket&& socket);
  ~UdpConn() override;

  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte> buf) override;
  // to must be an IP address (Addr::IsIp()); a domain address is refused.
  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const Addr& to) override;
  Result<void> Close() override;
  Addr LocalAddr() const override { return local_; }
  Result<void> SetDeadline(Deadline t) override;
  Result<void> SetReadDeadline(Deadline t) override;
  Result<void> SetWriteDeadline(Deadline t) override;
  asio::any_io_executor GetExecutor() const override;
  asio::ip::udp::socket* RawUdpSocket() override;
  int NativeHandle() const;

  struct Impl;

private:
  std::shared_ptr<Impl> impl_;
  Addr local_;
};

}  // namespace lunvo
