// Feeds arbitrary packets, as read from the adapter, into the user-space stack's input: a run
// of packets, each behind a 2-byte big-endian length (the last one takes what is left), so a
// connection can be opened and then sent to. Accepted streams are closed at once.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "listener/tun/user_stack.h"

using namespace lunvo;
using namespace lunvo::listener::tun;

namespace {

// The stack runs on a strand of an io_context that only this thread runs, a turn at a time.
struct Harness {
  Harness() {
    auto s = UserStack::Open(
        strand, 1500, [](std::span<const uint8_t>) {},
        [](NetConnPtr conn, const AddrPort&, const AddrPort&) { (void)conn->Close(); });
    if (s) stack = *s;
    settle();
  }
  // What the input, the accepted streams and their closes left to do, run to the end (lwIP's
  // timer stays armed, so the context is polled rather than run).
  void settle() {
    io.restart();
    for (int round = 0; round < 64 && io.poll() > 0; ++round) {
    }
  }
  asio::io_context io;
  asio::any_io_executor strand = asio::make_strand(asio::any_io_executor(io.get_executor()));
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
  // On the stack's own strand, so the batch goes in at once.
  asio::post(h->strand, [&] { h->stack->Input(packets); });
  h->settle();
  return 0;
}
