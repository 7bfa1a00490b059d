// Feeds arbitrary bytes to the rule-set content reader in its text and YAML forms, for the
// domain, IP-CIDR and classical behaviours, and checks the YAML fast path against the YAML
// reader: every body line the fast path reads must give what the reader gives for it below a
// "payload:" header. Whatever a set accepts must then answer lookups.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "log/log.h"
#include "rules/provider/strategy.h"

using namespace lunvo;
using namespace lunvo::rules::provider;
namespace pv = lunvo::constant::provider;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    log::SetLevel(log::LogLevel::Silent);
    return true;
  }();
  (void)quiet;
  std::span<const uint8_t> in(data, size);
  for (auto format : {pv::RuleFormat::YamlRule, pv::RuleFormat::TextRule}) {
    DomainStrategy domains;
    if (RulesParse(in, domains, format)) {
      constant::Metadata m;
      for (const char* host : {"example.com", "a.b.c", "", "x"}) {
        m.Host = host;
        (void)domains.Match(m, {});
      }
    }
    IpCidrStrategy ips;
    if (RulesParse(in, ips, format)) {
      constant::Metadata m;
      for (const char* addr : {"10.0.0.1", "::1", "255.255.255.255"}) {
        m.DstIP = *IpAddr::Parse(addr);
        (void)ips.Match(m, {});
      }
    }
    size_t lines = 0;
    ClassicalStrategy classical([&lines](const std::string&, const std::string&, const std::string&,
                                         const std::vector<std::string>&) -> Result<constant::RulePtr> {
      ++lines;
      return Fail("fuzz: no rules are built");
    });
    (void)RulesParse(in, classical, format);
  }
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (size_t pos = 0; pos < text.size();) {
    const size_t nl = text.find('\n', pos);
    const std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos + 1);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    auto quick = QuickPayloadItem(line);
    if (!quick) continue;
    auto slow = DecodePayloadItem("payload:\n", line);
    if (!slow || *slow != *quick) std::abort();
  }
  return 0;
}
