// Feeds arbitrary bytes to the server's ClientHello parser and the REALITY checks on what it
// parsed, and the Encrypted Client Hello forms in it: every length in a client's first flight
// is outside input.
#include <cstddef>
#include <cstdint>

#include "component/tlsclient/ech_hello.h"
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
  if (!hello->ech.empty()) {
    (void)lunvo::component::tlsclient::ParseECHExt(hello->ech);
    (void)lunvo::component::tlsclient::ECHOuterAAD(hello->raw);
  }
  // The hello's own body read as a decrypted inner hello, expanded against itself as the outer.
  if (hello->raw.size() > 4) {
    (void)lunvo::component::tlsclient::DecodeClientHelloInner(std::span(hello->raw).subspan(4), hello->raw);
  }
  return 0;
}
