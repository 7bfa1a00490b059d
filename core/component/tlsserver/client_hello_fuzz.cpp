// Feeds arbitrary bytes to the server's ClientHello parser and the REALITY checks on what it
// parsed: every length in a client's first flight is outside input.
#include <cstddef>
#include <cstdint>

#include "component/tlsserver/reality.h"

using namespace lunvo::component::tlsserver;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto hello = ParseClientHello(std::span(data, size));
  if (!hello) return 0;
  static const RealityServerConfig cfg = [] {
    RealityServerConfig c;
    c.PrivateKey.fill(7);
    c.ServerNames = {"example.com"};
    c.ShortIDs = {{}};
    return c;
  }();
  Bytes key;
  (void)RealityAuthenticate(cfg, *hello, &key);
  return 0;
}
