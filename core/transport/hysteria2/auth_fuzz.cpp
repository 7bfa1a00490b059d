// Splits the input at NUL bytes into alternating field names and values and reads the list both as
// an authentication request and as its answer. Neither may crash; an answer read as a success
// must have said 233, and a request read as one must have named the authentication path.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "transport/hysteria2/auth.h"

using namespace lunvo::transport::hysteria2;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  AuthHeaders h;
  std::string cur;
  std::string name;
  bool haveName = false;
  auto flush = [&] {
    if (!haveName) {
      name = cur;
      haveName = true;
    } else {
      h.emplace_back(name, cur);
      haveName = false;
    }
    cur.clear();
  };
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) flush();
    else cur.push_back(static_cast<char>(data[i]));
  }
  flush();
  auto has = [&](std::string_view k, std::string_view v) {
    for (const auto& [a, b] : h) {
      if (a == k) return b == v;
    }
    return false;
  };
  if (ParseAuthRequest(h) && !has(":path", kAuthPath)) std::abort();
  if (auto r = ParseAuthResponse(h)) {
    if (!has(":status", "233")) std::abort();
    if (r->rx_auto && r->rx != 0) std::abort();
  }
  return 0;
}
