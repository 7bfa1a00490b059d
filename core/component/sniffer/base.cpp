#include "component/sniffer/base.h"

#include <charconv>

namespace lunvo::component::sniffer {

namespace {
const char kNeedMoreTag = 0;
constexpr std::string_view kNeedMoreText = ", need at least length: ";
}  // namespace

const Error& ErrNoClue() {
  static const Error e = Error::New("not enough information for making a decision");
  return e;
}
const Error& ErrNotHTTPMethod() {
  static const Error e = Error::New("not an HTTP method");
  return e;
}
const Error& ErrNotTLSHeader() {
  static const Error e = Error::New("not TLS header");
  return e;
}
const Error& ErrNotClientHello() {
  static const Error e = Error::New("not client hello");
  return e;
}
const Error& ErrHostIsIP() {
  static const Error e = Error::New("host is ip");
  return e;
}
const Error& ErrUnsupportedSniffer() {
  static const Error e = Error::New("unsupported sniffer");
  return e;
}

Error NeedAtLeastData(size_t length, Error wrapped) {
  std::string text = wrapped.message() + std::string(kNeedMoreText) + std::to_string(length);
  return Error::Tagged(std::move(text), &kNeedMoreTag, std::move(wrapped));
}

std::optional<size_t> NeedAtLeastLength(const Error& err) {
  if (!err || err.tag() != &kNeedMoreTag) return std::nullopt;
  const std::string& m = err.message();
  auto at = m.rfind(kNeedMoreText);
  if (at == std::string::npos) return std::nullopt;
  size_t n = 0;
  const char* first = m.data() + at + kNeedMoreText.size();
  auto [ptr, ec] = std::from_chars(first, m.data() + m.size(), n);
  if (ec != std::errc{}) return std::nullopt;
  return n;
}

bool BaseSniffer::SupportPort(uint16_t port) const {
  return ports_.empty() || ports_.Check(port);
}

Ports PortsOrDefault(Ports ports, uint16_t defaultPort) {
  if (!ports.empty()) return ports;
  Ports def;
  def.push_back(common::utils::Range<uint16_t>(defaultPort, defaultPort));
  return def;
}

}  // namespace lunvo::component::sniffer
