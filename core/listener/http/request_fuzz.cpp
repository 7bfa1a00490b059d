// Feeds arbitrary bytes to the request head parser and the SOCKS5 datagram decoder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "listener/http/message.h"
#include "transport/socks5/socks5.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto req = lunvo::listener::http::ParseRequestHead(text);
  if (req) (void)lunvo::listener::http::WriteRequestHead(*req);
  auto dec = lunvo::transport::socks5::DecodeUDPPacket({data, size});
  if (dec) (void)lunvo::transport::socks5::String(dec->addr);
  (void)lunvo::transport::socks5::ParseAddr(text);
  return 0;
}
