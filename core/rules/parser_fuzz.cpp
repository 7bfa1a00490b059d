// libFuzzer target: a rule line through the splitter and the factory, as a profile or a
// classical rule set hands it over (scripts/fuzz.sh). Unbalanced or deeply nested logic rules
// and hostile regular expressions must fail or build a rule that then matches without harm.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rules/common/payload.h"
#include "log/log.h"
#include "rules/parser.h"

using namespace lunvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    log::SetLevel(log::LogLevel::Silent);  // refused geographic rules log an error each
    return true;
  }();
  (void)quiet;
  std::string_view line(reinterpret_cast<const char*>(data), size);
  for (bool needTarget : {true, false}) {
    auto p = rules::common::ParseRulePayload(line, needTarget);
    auto rule = rules::ParseRule(p.keyword, p.payload, p.target, p.params, nullptr);
    if (!rule) continue;
    constant::Metadata m;
    m.Host = "a.example.com";
    m.DstPort = 443;
    m.Process = "proc";
    (*rule)->Match(m, {});
    (void)(*rule)->Payload();
  }
  return 0;
}
