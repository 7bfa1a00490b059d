/*
 * Cuts the decrypted control stream into messages at zero bytes and sorts those that arrive before
 * the push reply.
 */
#include "transport/openvpn/messages.h"

#include "transport/openvpn/config.h"

namespace lunvo::transport::openvpn {

std::optional<std::string> ControlMessageReader::Next() {
  for (;;) {
    const size_t z = buf_.find('\0');
    // An unfinished message stays in the buffer, so a later Feed can complete it.
    if (z == std::string::npos) return std::nullopt;
    std::string m = buf_.substr(0, z);
    buf_.erase(0, z + 1);
    if (!m.empty()) return m;  // runs of zero bytes carry nothing
  }
}

std::optional<Result<PushReply>> OnPushWaitMessage(std::string_view message) {
  if (message.starts_with("AUTH_FAILED"))
    return Result<PushReply>(Failf("openvpn server refused authentication: {}", QuoteText(message)));
  if (message.starts_with("PUSH_REPLY")) return ParsePushReply(message);
  return std::nullopt;
}

}  // namespace lunvo::transport::openvpn
