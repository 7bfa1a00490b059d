// Closing the system stack from an io thread.
#include "listener/tun/system_stack.h"

#include "listener/tun/tun_handler.h"
#include "tunnel/tunnel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace lunvo::listener::tun {
namespace {

using namespace std::chrono_literals;

// An adapter whose descriptor never carries a packet (one end of a socket pair) and which has
// no queue to read: the stack's kernel listener is all there is to close.
class QuietDevice final : public Device {
public:
  QuietDevice() { (void)::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds_); }
  ~QuietDevice() override {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  const std::string& Name() const override { return name_; }
  int Fd() const override { return fds_[0]; }
  std::vector<int> QueueFds() const override { return {}; }
  Result<void> Close() override { return {}; }

private:
  std::string name_ = "quiet";
  int fds_[2] = {-1, -1};
};

// An adapter with queues to read, each one end of a socket pair.
class QueuedDevice final : public Device {
public:
  explicit QueuedDevice(int queues) {
    for (int i = 0; i < queues; ++i) {
      int fds[2];
      if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds) != 0) continue;
      queues_.push_back(fds[0]);
      peers_.push_back(fds[1]);
    }
  }
  ~QueuedDevice() override {
    for (int fd : queues_) ::close(fd);
    for (int fd : peers_) ::close(fd);
  }
  const std::string& Name() const override { return name_; }
  int Fd() const override { return queues_.front(); }
  std::vector<int> QueueFds() const override { return queues_; }
  Result<void> Close() override { return {}; }

private:
  std::string name_ = "queued";
  std::vector<int> queues_, peers_;
};

size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

StackOptions optionsFor(Device* dev, const char* address) {
  StackOptions o;
  o.Tun = dev;
  o.Options.Inet4Address = {*Prefix::Parse(address)};
  handler::ListenerConfig c;
  c.Tunnel = tunnel::DefaultTunnel().get();
  c.Type = constant::Type::Tun;
  o.Handler = std::make_shared<TunHandler>(*handler::NewListenerHandler(c), std::vector<AddrPort>{},
                                           o.Options.Inet4Address, std::vector<Prefix>{}, false);
  return o;
}

// The adapter's queues are read on the io threads: starting a stack over eight of them adds no
// thread to the process.
TEST(SystemStack, QueuesAreReadWithNoThreadOfTheirOwn) {
  QueuedDevice dev(8);
  ASSERT_EQ(dev.QueueFds().size(), 8u);
  auto stack = NewSystemStack(optionsFor(&dev, "127.0.0.10/32"));
  ASSERT_TRUE(stack) << stack.error().message();
  (void)DefaultRuntime().IoExecutors();
  const size_t before = threadCount();
  auto started = (*stack)->Start();
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(threadCount(), before) << "the stack started threads for its queues";
  EXPECT_TRUE((*stack)->Close());
}

// Every io thread but the one that calls Close is held: wherever the stack's listeners live,
// the close it posts for them cannot run before Close returns, so Close must not wait for it.
TEST(SystemStack, CloseOnAnIoThreadWaitsForNothing) {
  QuietDevice dev;
  ASSERT_GE(dev.Fd(), 0);
  StackOptions o;
  o.Tun = &dev;
  o.Options.Inet4Address = {*Prefix::Parse("127.0.0.9/32")};
  handler::ListenerConfig c;
  c.Tunnel = tunnel::DefaultTunnel().get();
  c.Type = constant::Type::Tun;
  o.Handler = std::make_shared<TunHandler>(*handler::NewListenerHandler(c), std::vector<AddrPort>{},
                                           o.Options.Inet4Address, std::vector<Prefix>{}, false);
  auto stack = NewSystemStack(std::move(o));
  ASSERT_TRUE(stack) << stack.error().message();
  auto started = (*stack)->Start();
  ASSERT_TRUE(started) << started.error().message();

  // Shared with the holders, which may still be on their way out when the test returns.
  struct Hold {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int held = 0;
  };
  auto hold = std::make_shared<Hold>();
  const auto& ios = DefaultRuntime().IoExecutors();
  const int others = static_cast<int>(ios.size()) - 1;
  for (int i = 1; i <= others; ++i) {
    asio::post(ios[size_t(i)], [hold] {
      std::unique_lock lk(hold->mu);
      ++hold->held;
      hold->cv.notify_all();
      hold->cv.wait_for(lk, 10s, [&] { return hold->open; });
    });
  }
  {
    std::unique_lock lk(hold->mu);
    ASSERT_TRUE(hold->cv.wait_for(lk, 5s, [&] { return hold->held == others; }));
  }
  Stack* s = stack->get();
  const auto took = RunSync(ios[0], [s]() -> Task<std::chrono::steady_clock::duration> {
    const auto start = std::chrono::steady_clock::now();
    (void)s->Close();
    co_return std::chrono::steady_clock::now() - start;
  }());
  {
    std::lock_guard lk(hold->mu);
    hold->open = true;
    hold->cv.notify_all();
  }
  EXPECT_LT(took, 1s) << "Close waited on the io thread";
}

}  // namespace
}  // namespace lunvo::listener::tun
