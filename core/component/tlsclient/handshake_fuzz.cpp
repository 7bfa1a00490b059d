// Feeds arbitrary server bytes to the client handshake machine after a real hello: every
// record and handshake message parser sees outside input here.
#include <cstddef>
#include <cstdint>

#include "component/tlsclient/handshake.h"

using namespace lunvo::component::tlsclient;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const HelloTemplate tmpl = *TemplateFor({.Client = "Chrome", .Version = "120"});
  auto hello = BuildHello(tmpl, "example.com", {});
  if (!hello) return 0;
  // A fixed session id lets inputs answer it, so TLS 1.3 server hellos get past the echo check.
  hello->session_id.assign(32, 0);
  hello->Marshal();
  Config cfg;
  cfg.ServerName = "example.com";
  cfg.InsecureSkipVerify = true;
  ClientHandshake hs(cfg, std::move(*hello));
  (void)hs.Start();
  Bytes out;
  // Split the input in two feeds so that partial records are exercised as well.
  const size_t half = size / 2;
  if (hs.Feed(std::span(data, half), out)) (void)hs.Feed(std::span(data + half, size - half), out);
  return 0;
}
