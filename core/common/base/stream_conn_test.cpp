/*
 * Exercises the two stream-connection bases through small subclasses that do no real I/O. The
 * layer test stacks a pass-through layer on a recording stream, sets deadlines on the layer and
 * reads them back from the recorder, so a call that is dropped or sent to the wrong setter shows.
 * The other test checks what a stream gets when it writes only its I/O methods. Neither test runs
 * its io_context: executors are just stored and compared, and no coroutine is started.
 */
#include "common/base/stream_conn.h"

#include <gtest/gtest.h>

namespace lunvo {
namespace {

// A stream of its own that remembers the deadlines it was given.
class Recorder final : public StreamConnBase {
public:
  explicit Recorder(asio::any_io_executor ex) : StreamConnBase(std::move(ex)) {}
  Task<Result<size_t>> Read(std::span<std::byte>) override { co_return Fail(errors::EOF_()); }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { co_return b.size(); }
  Result<void> Close() override { return {}; }
  Addr LocalAddr() const override { return Addr::Text("tcp", "10.0.0.1:1000"); }
  Addr RemoteAddr() const override { return Addr::Text("tcp", "10.0.0.2:2000"); }
  Result<void> SetDeadline(Deadline t) override { return record("both", t); }
  Result<void> SetReadDeadline(Deadline t) override { return record("read", t); }
  Result<void> SetWriteDeadline(Deadline t) override { return record("write", t); }

  std::string last;
  Deadline at{};

private:
  // Each call overwrites the one before, so a check must follow its setter directly.
  Result<void> record(std::string which, Deadline t) {
    last = std::move(which);
    at = t;
    return {};
  }
};

class Layer final : public WrappedConn<> {
public:
  using WrappedConn::WrappedConn;
  Task<Result<size_t>> Read(std::span<std::byte> b) override { return inner_->Read(b); }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { return inner_->Write(b); }
  Result<void> Close() override { return inner_->Close(); }
};

// A stream of its own takes every deadline without arming anything, has no addresses, and
// runs on the executor it was made with.
TEST(StreamConnBase, InertDeadlinesAndTheGivenExecutor) {
  class Plain final : public StreamConnBase {
  public:
    using StreamConnBase::StreamConnBase;
    Task<Result<size_t>> Read(std::span<std::byte>) override { co_return Fail(errors::EOF_()); }
    Task<Result<size_t>> Write(std::span<const std::byte> b) override { co_return b.size(); }
    Result<void> Close() override { return {}; }
  };
  asio::io_context io;
  Plain c(io.get_executor());
  const auto soon = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.SetDeadline(soon));
  EXPECT_TRUE(c.SetReadDeadline(soon));
  EXPECT_TRUE(c.SetWriteDeadline(soon));
  EXPECT_EQ(c.LocalAddr(), Addr{});
  EXPECT_EQ(c.RemoteAddr(), Addr{});
  EXPECT_TRUE(c.GetExecutor() == asio::any_io_executor(io.get_executor()));
  // Neither Plain nor its base overrides Upstream(), so the null comes from NetConn itself.
  EXPECT_EQ(c.Upstream(), nullptr);
}

// A layer hands each deadline, its addresses, its executor and Upstream() to what it wraps.
TEST(WrappedConn, ForwardsDeadlinesAddressesAndExecutor) {
  asio::io_context io;
  auto inner = std::make_unique<Recorder>(io.get_executor());
  // Taken before the move, which hands over ownership but leaves the object in place; valid as
  // long as layer lives.
  Recorder* rec = inner.get();
  Layer layer(std::move(inner));
  const auto t = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  struct Row {
    std::string which;
    // Calls through a NetConn member pointer still dispatch virtually, so they reach the layer's
    // overrides.
    Result<void> (NetConn::*set)(Deadline);
  };
  for (const Row& r : {Row{"both", &NetConn::SetDeadline}, Row{"read", &NetConn::SetReadDeadline},
                       Row{"write", &NetConn::SetWriteDeadline}}) {
    // Emptied so that a setter which forwards nothing cannot pass on an earlier row's tag.
    rec->last.clear();
    // The offset is the tag's length: t+4s for "both" and "read", t+5s for "write". The first two
    // share a time, so only the tag tells them apart.
    EXPECT_TRUE((layer.*r.set)(t + std::chrono::seconds(r.which.size())));
    EXPECT_EQ(rec->last, r.which);
    EXPECT_EQ(rec->at, t + std::chrono::seconds(r.which.size())) << r.which;
  }
  EXPECT_EQ(layer.LocalAddr().String(), "10.0.0.1:1000");
  EXPECT_EQ(layer.RemoteAddr().String(), "10.0.0.2:2000");
  EXPECT_TRUE(layer.GetExecutor() == asio::any_io_executor(io.get_executor()));
  EXPECT_EQ(layer.Upstream(), rec);
}

}  // namespace
}  // namespace lunvo
