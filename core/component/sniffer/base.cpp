/*
 * Builds the sniffers' shared error values and the port rules of the base sniffer. A
 * need-more-data error carries a tag and a length; NeedAtLeastLength reads the length back, so a
 * caller can fetch that many bytes and parse again.
 */
#include "component/sniffer/base.h"

#include <memory>

namespace lunvo::component::sniffer {

namespace {
// Its address is the identity of the need-more-data error; the value is not read.
const char kNeedMoreTag = 0;
constexpr std::string_view kNeedMoreText = ", need at least length: ";
}  // namespace

// The object is made on first use and deliberately not freed, so the reference stays valid even
// during static destruction.
const Error& ErrNoClue() {
  static const Error& e = *new Error(Error::New("not enough information for making a decision"));
  return e;
}
const Error& ErrNotHTTPMethod() {
  static const Error& e = *new Error(Error::New("not an HTTP method"));
  return e;
}
const Error& ErrNotTLSHeader() {
  static const Error& e = *new Error(Error::New("not TLS header"));
  return e;
}
const Error& ErrNotClientHello() {
  static const Error& e = *new Error(Error::New("not client hello"));
  return e;
}
const Error& ErrHostIsIP() {
  static const Error& e = *new Error(Error::New("host is ip"));
  return e;
}
const Error& ErrUnsupportedSniffer() {
  static const Error& e = *new Error(Error::New("unsupported sniffer"));
  return e;
}

// The text must be built first, because wrapped is moved from in the return.
Error NeedAtLeastData(size_t length, Error wrapped) {
  std::string text = wrapped.message() + std::string(kNeedMoreText) + std::to_string(length);
  return Error::Tagged(std::move(text), &kNeedMoreTag, std::move(wrapped), std::make_shared<const size_t>(length));
}

// The detail is type-erased, so the tag has to match before the cast to size_t is valid.
std::optional<size_t> NeedAtLeastLength(const Error& err) {
  if (!err || err.tag() != &kNeedMoreTag || !err.Detail()) return std::nullopt;
  return *static_cast<const size_t*>(err.Detail().get());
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
