// Feeds arbitrary bytes to the STUN Binding response parser, as the answer to the request whose
// transaction id is the one the input carries at bytes 8-19 (so the attribute walk is reached).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "transport/hysteria2/realm/stun.h"

using namespace lunvo;
namespace realm = transport::hysteria2::realm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  realm::TransactionID id{};
  if (size >= 20) std::copy(data + 8, data + 20, id.begin());
  auto r = realm::ParseBindingResponse(std::span(data, size), id);
  // A mapped address only comes out of a whole success response.
  if (r && (size < 20 || data[0] != 0x01 || data[1] != 0x01)) std::abort();
  return 0;
}
