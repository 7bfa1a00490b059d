// Feeds arbitrary bytes as a "Proxy-Authorization" value to the server's credential check, with
// users whose names and passwords are cut from the input too. A value the check accepts must
// name one of the users, and the value our client builds for that user must be accepted as
// well; a value is accepted only for the password stored.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "transport/trusttunnel/client.h"
#include "transport/trusttunnel/server.h"

using namespace lunvo::transport::trusttunnel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // "user\npassword\nvalue": the first two lines make a user, the rest is the header value.
  const size_t a = in.find('\n');
  const size_t b = a == std::string_view::npos ? a : in.find('\n', a + 1);
  std::map<std::string, std::string> users{{"alice", "a-pass"}};
  std::string_view value = in;
  if (b != std::string_view::npos) {
    users[std::string(in.substr(0, a))] = std::string(in.substr(a + 1, b - a - 1));
    value = in.substr(b + 1);
  }
  auto user = VerifyProxyAuthorization(value, users);
  if (user) {
    auto it = users.find(*user);
    if (it == users.end()) std::abort();
    if (VerifyProxyAuthorization(BasicAuth(it->first, it->second), users) != user) std::abort();
    if (VerifyProxyAuthorization(BasicAuth(it->first, it->second + "x"), users)) std::abort();
  }
  return 0;
}
