// Feeds arbitrary bytes to a proxy provider's list reader as downloaded content: a YAML
// "proxies" list, else share links (plain or Base64), with every proxy protocol known, through
// two parsers: one plain, one with name filters and an override. Every proxy either parser
// gives must carry the provider's name, and the filtered parser may give no more proxies than
// the plain one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "adapter/outbound/protocols/protocols.h"
#include "adapter/provider/parser.h"
#include "log/log.h"

using namespace lunvo;
using namespace lunvo::adapter::provider;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto parsers = [] {
    log::SetLevel(log::LogLevel::Silent);
    adapter::outbound::RegisterProtocols();
    OverrideSchema ov;
    ov.SkipCertVerify = true;
    ov.AdditionalPrefix = "[p] ";
    ov.ProxyName = {{"^(.*)-x$", "$1"}};
    auto plain = NewProxiesParser("P", nullptr, "", "", "", "", std::nullopt);
    auto filtered = NewProxiesParser("P", nullptr, "a|b", "(?i)ex", "vmess|trojan", "via", ov);
    if (!plain || !filtered) std::abort();
    return std::pair{*plain, *filtered};
  }();
  std::span<const uint8_t> in(data, size);
  auto a = parsers.first(in);
  if (a)
    for (const auto& p : *a)
      if (p->ProxyInfo().ProviderName != "P") std::abort();
  auto b = parsers.second(in);
  if (b) {
    for (const auto& p : *b)
      if (p->ProxyInfo().ProviderName != "P") std::abort();
    if (a && b->size() > a->size()) std::abort();
  }
  return 0;
}
