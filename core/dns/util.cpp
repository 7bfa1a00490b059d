/*
 * Works on DNS messages already in memory: it rewrites TTLs for stored replies, collects answer
 * addresses and builds the one-line summaries for logs. The summary of an HTTPS question comes
 * from the service parameters; that of other questions comes from the addresses.
 */
#include "dns/util.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "component/ech/echparser/echparser.h"

namespace lunvo::dns {

bool IsIPRequest(const Question& q) {
  return q.qclass == ClassINET && (q.qtype == type::A || q.qtype == type::AAAA || q.qtype == type::CNAME);
}

Msg HandleMsgWithEmptyAnswer(const Msg& q) {
  Msg r;
  r.SetReply(q);
  r.hdr.authoritative = true;
  r.hdr.recursion_available = true;
  return r;
}

void SetMsgTTL(Msg& m, uint32_t ttl) {
  for (auto& rr : m.answer) rr.ttl = ttl;
  for (auto& rr : m.ns) rr.ttl = ttl;
  for (auto& rr : m.extra) {
    // In an OPT record this field holds the extended response code and EDNS flags, not a lifetime,
    // so it is left alone.
    if (rr.rrtype != type::OPT) rr.ttl = ttl;
  }
}

uint32_t MinimalTTL(const std::vector<RR>& rrs) {
  if (rrs.empty()) return 0;
  // Starts at the largest value so that the first record replaces it; the empty case has returned
  // 0 before this.
  uint32_t m = std::numeric_limits<uint32_t>::max();
  for (const auto& rr : rrs) m = std::min(m, rr.ttl);
  return m;
}

namespace {
void updateTTL(std::vector<RR>& rrs, uint32_t remaining) {
  if (rrs.empty()) return;
  // One shift serves the whole section: TTLs 300 and 60 with remaining 20 give delta 40, hence 260
  // and 20.
  const uint32_t delta = MinimalTTL(rrs) - remaining;  // wraps like the stored arithmetic
  for (auto& rr : rrs) {
    const uint32_t old = rr.ttl;
    uint32_t t = old - delta;
    if (t == 0) t = 1;
    // If remaining is above the minimum, delta wraps and the TTL would grow: 60 with remaining 100
    // gives 100, cut back to 60. A stored 0 stays 0, as this test comes after the raise to 1.
    if (t > old) t = old;
    rr.ttl = t;
  }
}
}  // namespace

// Each section is shifted by its own minimum, so a long-lived authority section also drops to
// remaining.
void UpdateMsgTTL(Msg& m, uint32_t remaining) {
  updateTTL(m.answer, remaining);
  updateTTL(m.ns, remaining);
  updateTTL(m.extra, remaining);
}

std::vector<IpAddr> MsgToIP(const Msg& m) {
  std::vector<IpAddr> out;
  for (const auto& rr : m.answer) {
    if (auto a = AddressOf(rr); a.IsValid()) out.push_back(std::move(a));
  }
  return out;
}

std::string MsgToHTTPSRRInfo(const Msg& m) {
  std::vector<std::string> alpn;
  std::string pn;
  bool v4 = false, v6 = false;
  for (const auto& rr : m.answer) {
    if (rr.rrtype != type::HTTPS) continue;
    const auto* d = std::get_if<SVCBData>(&rr.data);
    if (!d) continue;
    for (const auto& p : d->params) {
      switch (p.key) {
        case svc::Alpn:
          if (alpn.empty()) {
            // The first usable list wins; an unreadable or empty one leaves room for a later
            // record.
            if (auto a = ParseAlpn(p.value); a && !a->empty()) alpn = std::move(*a);
          }
          break;
        case svc::Ech:
          if (pn.empty()) {
            auto list = component::ech::echparser::ParseECHConfigList(p.value);
            // Only the first configuration's public name is shown.
            if (list && !list->empty()) pn.assign((*list)[0].PublicName.begin(), (*list)[0].PublicName.end());
          }
          break;
        case svc::Ipv4Hint: v4 = v4 || !p.value.empty(); break;
        case svc::Ipv6Hint: v6 = v6 || !p.value.empty(); break;
        default: break;
      }
    }
  }
  std::vector<std::string> parts;
  if (!alpn.empty()) parts.push_back("alpn:" + fmt::format("{}", fmt::join(alpn, ",")));
  if (!pn.empty()) parts.push_back("pn:" + pn);
  if (v4) parts.emplace_back("ipv4hint");
  if (v6) parts.emplace_back("ipv6hint");
  return fmt::format("{}", fmt::join(parts, ";"));
}

std::string MsgToLogString(const Msg& m) {
  const std::string t = m.question.empty() ? std::string() : TypeString(m.question[0].qtype);
  // The question's type decides the form, even when the answer is empty: that gives "[] HTTPS".
  if (!m.question.empty() && m.question[0].qtype == type::HTTPS) {
    return fmt::format("[{}] {}", MsgToHTTPSRRInfo(m), t);
  }
  std::vector<std::string> ips;
  for (const auto& ip : MsgToIP(m)) ips.push_back(ip.String());
  return fmt::format("[{}] {}", fmt::join(ips, " "), t);
}

}  // namespace lunvo::dns
