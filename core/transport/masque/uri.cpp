#include "transport/masque/uri.h"

#include <fmt/format.h>

namespace lunvo::transport::masque {

namespace {

bool VarChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '%';
}

Result<void> CheckVariable(std::string_view item) {
  if (item.empty()) return Fail("empty variable name");
  size_t i = 0;
  bool dotOk = false;
  while (i < item.size() && (VarChar(item[i]) || (item[i] == '.' && dotOk))) {
    dotOk = item[i] != '.';
    ++i;
  }
  if (i == 0 || item[i - 1] == '.') return Failf("invalid variable name {:?}", std::string(item));
  const auto rest = item.substr(i);
  if (rest.empty() || rest == "*") return {};
  if (rest[0] == ':' && rest.size() >= 2 && rest.size() <= 5 && rest[1] != '0') {
    for (char c : rest.substr(1))
      if (c < '0' || c > '9') return Failf("invalid prefix modifier {:?}", std::string(rest));
    return {};
  }
  return Failf("invalid variable {:?}", std::string(item));
}

Error Invalid(const Error& why) { return Error::Wrap("connect-ip: invalid URI template: " + why.message(), why); }

}  // namespace

Result<void> CheckUriTemplate(std::string_view t) {
  size_t i = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (c == '}') return Fail(Invalid(Error::New(fmt::format("unmatched '}}' at {}", i))));
    if (c != '{') {
      ++i;
      continue;
    }
    const size_t end = t.find('}', i + 1);
    if (end == std::string_view::npos) return Fail(Invalid(Error::New(fmt::format("unclosed expression at {}", i))));
    std::string_view expr = t.substr(i + 1, end - i - 1);
    if (expr.find('{') != std::string_view::npos)
      return Fail(Invalid(Error::New(fmt::format("nested expression at {}", i))));
    if (!expr.empty() && std::string_view("+#./;?&").find(expr[0]) != std::string_view::npos) expr.remove_prefix(1);
    for (size_t from = 0;;) {
      const size_t comma = expr.find(',', from);
      auto r = CheckVariable(expr.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
      if (!r) return Fail(Invalid(r.error()));
      if (comma == std::string_view::npos) break;
      from = comma + 1;
    }
    i = end + 1;
  }
  return {};
}

bool UriTemplateHasVariable(std::string_view t) { return t.find('{') != std::string_view::npos; }

Result<component::http::URL> TunnelUrl(std::string_view uriTemplate) {
  if (auto r = CheckUriTemplate(uriTemplate); !r) return Fail(r.error());
  if (UriTemplateHasVariable(uriTemplate)) return Fail("connect-ip: IP flow forwarding not supported");
  auto url = component::http::ParseURL(uriTemplate);
  if (!url) return Fail(Errorf("connect-ip: failed to parse URI: %w", url.error()));
  return url;
}

std::string AuthorityFromURL(const component::http::URL& url) {
  if (!url.Port.empty() || url.Host.empty()) return url.HostHeader();
  if (url.Host.find(':') != std::string::npos) return "[" + url.Host + "]:443";
  return url.Host + ":443";
}

}  // namespace lunvo::transport::masque
