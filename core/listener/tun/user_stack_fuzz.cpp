// Feeds arbitrary packets, as read from the adapter, into the user-space stack's input: a run
// of packets, each behind a 2-byte big-endian length (the last one takes what is left), so a
// connection can be opened and then sent to. Accepted streams are closed at once.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "listener/tun/user_stack.h"

using namespace lunvo;
using namespace lunvo::listener::tun;

namespace {

struct Harness {
  Harness() {
    auto s = UserStack::Open(
        io.get_executor(), 1500, [](std::span<const uint8_t>) {},
        [](NetConnPtr conn, const AddrPort&, const AddrPort&) { (void)conn->Close(); },
        [this](std::function<void()> task) {
          std::lock_guard lock(mu);
          tasks.push_back(std::move(task));
        });
    if (s) stack = *s;
  }
  // What the accepted streams and their closes left to do, run to the end.
  void settle() {
    for (int round = 0; round < 8; ++round) {
      io.restart();
      io.poll();
      std::vector<std::function<void()>> now;
      {
        std::lock_guard lock(mu);
        now.swap(tasks);
      }
      if (now.empty()) return;
      for (auto& t : now) t();
    }
  }
  asio::io_context io;
  std::mutex mu;
  std::vector<std::function<void()>> tasks;
  std::shared_ptr<UserStack> stack;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* h = new Harness();
  if (!h->stack) return 0;
  std::vector<std::span<const uint8_t>> packets;
  while (size >= 2) {
    size_t len = size_t{data[0]} << 8 | data[1];
    data += 2;
    size -= 2;
    if (len > size) len = size;
    packets.emplace_back(data, len);
    data += len;
    size -= len;
  }
  h->stack->Input(packets);
  h->settle();
  return 0;
}
