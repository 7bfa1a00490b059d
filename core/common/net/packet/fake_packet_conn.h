#pragma once
// A scriptable packet connection for tests: datagrams pushed by the test are read back; writes
// are recorded and can be made slow to show overlap. Faces are chosen by template arguments.

#include <atomic>
#include <cstring>
#include <chrono>
#include <string>
#include <vector>

#include "common/base/testing/testing.h"
#include "common/net/packet/packet.h"

namespace lunvo::common::net::packet::testing_fake {

struct Datagram {
  std::string data;
  Addr from;
};

class FakePacketConnBase : public base::testing::InertPacketConn<> {
public:
  explicit FakePacketConnBase(asio::any_io_executor ex) : ex_(ex), q_(ex, 64) {}
  void Push(std::string data, Addr from = Addr::Udp(*AddrPort::Parse("10.0.0.1:53"))) {
    (void)q_.try_send(error_code{}, Datagram{std::move(data), std::move(from)});
  }
  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte> b) override {
    auto [ec, d] = co_await q_.async_receive(use_result);
    if (ec) co_return std::unexpected(errors::NetClosed());
    size_t n = std::min(b.size(), d.data.size());
    std::memcpy(b.data(), d.data.data(), n);
    co_return std::pair{n, d.from};
  }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const Addr&) override {
    int now = ++writers;
    max_writers = std::max(max_writers.load(), now);
    if (write_delay.count() > 0) (void)co_await Sleep(write_delay);
    --writers;
    ++writes;
    co_return b.size();
  }
  Result<void> Close() override {
    closed = true;
    q_.close();
    return {};
  }
  Addr LocalAddr() const override { return Addr::Udp(*AddrPort::Parse("127.0.0.1:1")); }
  asio::any_io_executor GetExecutor() const override { return ex_; }

  std::atomic<int> writers{0}, max_writers{0}, writes{0};
  std::atomic<bool> closed{false};
  std::chrono::milliseconds write_delay{0};

protected:
  // The bodies of the optional faces, for the classes below that offer them.
  Task<Result<Addr>> readPacket(buf::Buffer& b) {
    auto r = co_await ReadFrom(b.FreeBytes());
    if (!r) co_return std::unexpected(r.error());
    b.Extend(r->first);
    co_return r->second;
  }
  Task<Result<void>> writePacket(buf::Buffer&& b, const Addr& to) {
    buf::Buffer owned = std::move(b);
    auto r = co_await WriteTo(owned.Bytes(), to);
    if (!r) co_return std::unexpected(r.error());
    co_return Result<void>{};
  }
  // A datagram of 0 bytes comes without data, as from an enhanced connection.
  Task<Result<PacketRead>> waitReadFrom() {
    PacketRead out{buf::NewPacket(), {}};
    auto r = co_await ReadFrom(out.data.FreeBytes());
    if (!r) co_return std::unexpected(r.error());
    out.data.Extend(r->first);
    out.from = r->second;
    if (out.data.IsEmpty()) out.data.Release();
    co_return out;
  }

  asio::any_io_executor ex_;
  Channel<Datagram> q_;
};

class PlainFake final : public FakePacketConnBase {
public:
  using FakePacketConnBase::FakePacketConnBase;
};

// Offers the buffer face: reads straight into the caller's packet buffer.
class BufFake final : public FakePacketConnBase, public BufPacketConn {
public:
  using FakePacketConnBase::FakePacketConnBase;
  Task<Result<Addr>> ReadPacket(buf::Buffer& b) override { return readPacket(b); }
  Task<Result<void>> WritePacket(buf::Buffer&& b, const Addr& to) override { return writePacket(std::move(b), to); }
};

// Offers the zero-copy face.
class EnhanceFake final : public FakePacketConnBase, public EnhancePacketConn {
public:
  using FakePacketConnBase::FakePacketConnBase;
  Task<Result<PacketRead>> WaitReadFrom() override { return waitReadFrom(); }
};

// Offers both faces.
class EnhanceBufFake final : public FakePacketConnBase, public EnhancePacketConn, public BufPacketConn {
public:
  using FakePacketConnBase::FakePacketConnBase;
  Task<Result<PacketRead>> WaitReadFrom() override { return waitReadFrom(); }
  Task<Result<Addr>> ReadPacket(buf::Buffer& b) override { return readPacket(b); }
  Task<Result<void>> WritePacket(buf::Buffer&& b, const Addr& to) override { return writePacket(std::move(b), to); }
};

}  // namespace lunvo::common::net::packet::testing_fake
