// Feeds arbitrary bytes to the server's decoder of a decrypted EncodedClientHelloInner, against
// a browser-shaped outer hello (one whose extension order is fixed, so a run is repeatable), and
// parses what it rebuilds: the payload opened, every byte of it is still the client's
// (ech_outer_extensions references, lengths, padding).
#include <cstddef>
#include <cstdint>

#include "component/tlsclient/ech_hello.h"
#include "component/tlsclient/hello.h"
#include "component/tlsserver/server.h"

using namespace lunvo::component;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const tlsclient::Bytes outer = [] {
    auto st = tlsclient::BuildHello(*tlsclient::TemplateFor({"Firefox", "120"}), "public.example", {});
    return st ? st->raw : tlsclient::Bytes{};
  }();
  auto inner = tlsclient::DecodeClientHelloInner(std::span(data, size), outer);
  if (!inner) return 0;
  auto hello = tlsserver::ParseClientHello(*inner);
  if (hello && hello->session_id != tlsclient::Bytes(outer.begin() + 39, outer.begin() + 39 + outer[38])) {
    __builtin_trap();  // the inner hello takes the outer one's session id
  }
  return 0;
}
