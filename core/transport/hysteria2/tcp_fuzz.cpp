// Reads the input as a peer's TCP request and, separately, as a server's TCP response, in chunks
// (the first byte gives the read size). A request or response read must take no more than the
// input, keep its lengths within their limits, and encode again (with no padding) to a prefix-free
// message the reader gives back unchanged.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "common/base/testing/fuzz_conn.h"
#include "transport/hysteria2/frame.h"

using namespace lunvo;
using namespace lunvo::transport::hysteria2;
using common::base::testing::FuzzConn;
using common::base::testing::FuzzIo;
using common::base::testing::RunToEnd;

namespace {

Task<void> readRequest(FuzzConn* conn, std::optional<std::string>* out) {
  auto r = co_await ReadTcpRequest(*conn);
  if (r) *out = *std::move(r);
}

Task<void> readResponse(FuzzConn* conn, std::optional<TcpResponse>* out) {
  auto r = co_await ReadTcpResponse(*conn);
  if (r) *out = *std::move(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t step = data[0] % 17;
  const std::span<const uint8_t> in(data + 1, size - 1);
  auto ex = FuzzIo().get_executor();

  FuzzConn requestConn(in, step, ex);
  std::optional<std::string> address;
  if (!RunToEnd(readRequest(&requestConn, &address))) std::abort();
  if (requestConn.Consumed() > in.size()) std::abort();
  if (address) {
    if (address->size() > kMaxAddressLength) std::abort();
    auto again = EncodeTcpRequest(*address, {});
    if (!again) std::abort();
    FuzzConn back(std::span(reinterpret_cast<const uint8_t*>(again->data()), again->size()), step, ex);
    std::optional<std::string> round;
    if (!RunToEnd(readRequest(&back, &round)) || round != address || back.Consumed() != again->size()) std::abort();
  }

  FuzzConn responseConn(in, step, ex);
  std::optional<TcpResponse> response;
  if (!RunToEnd(readResponse(&responseConn, &response))) std::abort();
  if (responseConn.Consumed() > in.size()) std::abort();
  if (response) {
    if (response->message.size() > kMaxMessageLength) std::abort();
    if (response->ok != (in[0] == 0)) std::abort();
    auto again = EncodeTcpResponse(*response, {});
    if (!again) std::abort();
    FuzzConn back(std::span(reinterpret_cast<const uint8_t*>(again->data()), again->size()), step, ex);
    std::optional<TcpResponse> round;
    if (!RunToEnd(readResponse(&back, &round)) || !round || round->ok != response->ok ||
        round->message != response->message) {
      std::abort();
    }
  }
  return 0;
}
