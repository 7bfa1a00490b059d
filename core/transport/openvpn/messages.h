#pragma once
// Control messages inside the TLS session: zero-terminated texts, taken one at a time, so that
// a message before the push reply is not read again with it and "AUTH_FAILED" ends the wait at
// once.

#include <optional>
#include <span>
#include <string>

#include "transport/openvpn/push.h"

namespace lunvo::transport::openvpn {

class ControlMessageReader {
public:
  void Feed(std::span<const uint8_t> bytes) { buf_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size()); }
  // The next complete message, without its zero byte.
  std::optional<std::string> Next();

private:
  std::string buf_;
};

// What one message means while waiting for the push reply: the reply, an error that ends the
// handshake (a refused authentication, a reply that does not parse), or nothing (a message that
// is passed over).
std::optional<Result<PushReply>> OnPushWaitMessage(std::string_view message);

}  // namespace lunvo::transport::openvpn
