/*
 * Turns the text of a PUSH_REPLY into a PushReply. ParsePushReply strips trailing zero bytes, has
 * SplitPushOptions cut the text at commas and walks the options twice, first for the topology and
 * then for the rest, because the topology decides how ParseIPv4Ifconfig reads its second word. An
 * unreadable peer-id or tunnel address fails the whole reply, while unreadable routes, DNS
 * servers, gateways and ping values are skipped. When peer-id or cipher comes twice the later one
 * wins; prefixes, routes and DNS servers add up.
 */
#include "transport/openvpn/push.h"

#include <charconv>

#include "transport/openvpn/config.h"

namespace lunvo::transport::openvpn {
namespace {

std::string_view StripZeros(std::string_view s) {
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  return s;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The words are views into s, so the string behind s has to outlive them.
std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    const size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

Error BadIP(std::string_view s) { return Error::New(fmt::format("ParseAddr({}): unable to parse IP", QuoteText(s))); }

Result<uint64_t> ParseUint(std::string_view s, uint64_t max) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec == std::errc::result_out_of_range || (ec == std::errc() && v > max))
    return Failf("strconv.ParseUint: parsing {}: value out of range", QuoteText(s));
  // from_chars stops at the first character that is not a digit, so "12x" parses as 12 with p
  // short of the end and is refused here.
  if (ec != std::errc() || p != s.data() + s.size()) return Failf("strconv.ParseUint: parsing {}: invalid syntax", QuoteText(s));
  return v;
}

int LeadingOnes(uint32_t m) {
  int n = 0;
  while (n < 32 && (m & (0x80000000u >> n))) ++n;
  return n;
}

}  // namespace

std::vector<std::string> SplitPushOptions(std::string_view text) {
  text = StripZeros(text);
  std::vector<std::string> out;
  size_t start = 0;
  bool first = true;
  // The last piece sets start to size + 1, which ends the loop. After a trailing comma start
  // equals size, and the empty piece found there is dropped like other blank ones.
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    // Only the first piece can be the message name; the same word later on would be kept as an
    // option.
    if (first && piece == "PUSH_REPLY") {
      first = false;
      continue;
    }
    first = false;
    if (auto t = Trim(piece); !t.empty()) out.emplace_back(t);
  }
  return out;
}

Result<Prefix> ParseIPv4Ifconfig(std::string_view address, std::string_view mask, bool subnet) {
  const auto a = IpAddr::Parse(address);
  if (!a) return Fail(Errorf("parse pushed ipv4 address {}: %w", BadIP(address), QuoteText(address)));
  const auto m = IpAddr::Parse(mask);
  if (!m) return Fail(Errorf("parse pushed ipv4 mask {}: %w", BadIP(mask), QuoteText(mask)));
  if (!a->Is4() || !m->Is4()) return Fail("openvpn ifconfig requires ipv4 address and mask");
  // Without topology subnet the second word is the far end of a point-to-point link: the local
  // address is a single host, never a network of all addresses.
  if (!subnet) return Prefix(*a, 32);
  return Prefix(*a, LeadingOnes(m->V4Uint()));
}

Result<PushReply> ParsePushReply(std::string_view text) {
  text = StripZeros(text);
  if (!text.starts_with("PUSH_REPLY")) return Failf("unexpected openvpn push message {}", QuoteText(text));
  PushReply r;
  r.raw = std::string(text);
  const auto options = SplitPushOptions(text);
  // The topology decides how ifconfig reads, wherever the option stands in the reply.
  for (const auto& o : options) {
    const auto w = Words(o);
    if (w.size() >= 2 && w[0] == "topology") r.topology = std::string(w[1]);
  }
  const bool subnet = r.topology == "subnet";
  for (const auto& o : options) {
    const auto w = Words(o);
    if (w.empty()) continue;
    const auto& k = w[0];
    if (k == "peer-id" && w.size() >= 2) {
      // A peer id has 24 bits in the data packet header, hence the limit.
      auto v = ParseUint(w[1], 0xFFFFFF);
      if (!v) return Fail(Errorf("parse pushed peer-id {}: %w", v.error(), QuoteText(w[1])));
      r.peerID = uint32_t(*v);
    } else if (k == "ifconfig" && w.size() >= 3) {
      auto p = ParseIPv4Ifconfig(w[1], w[2], subnet);
      if (!p) return Fail(p.error());
      r.prefixes.push_back(*p);
      // The word can be dereferenced without a check, because ParseIPv4Ifconfig has just parsed
      // the same one.
      if (!subnet) r.peerAddress = *IpAddr::Parse(w[2]);
    } else if (k == "ifconfig-ipv6" && w.size() >= 2) {
      const auto p = Prefix::Parse(w[1]);
      if (!p || !p->IsValid())
        return Fail(Errorf("parse pushed ipv6 address {}: %w", Error::New("netip.ParsePrefix: no '/'"), QuoteText(w[1])));
      r.prefixes.push_back(*p);
    } else if (k == "dhcp-option" && w.size() >= 3 && w[1] == "DNS") {
      if (auto a = IpAddr::Parse(w[2])) r.dns.push_back(*a);
    } else if (k == "route" && w.size() >= 2) {
      // route <network> [<mask>] [<gateway>]; an unreadable route is skipped like other
      // options this client has no use for.
      const auto net = IpAddr::Parse(w[1]);
      const auto mask = w.size() >= 3 ? IpAddr::Parse(w[2]) : IpAddr::Parse("255.255.255.255");
      if (!net || !net->Is4() || !mask || !mask->Is4()) continue;
      PushRoute route{Prefix(*net, LeadingOnes(mask->V4Uint())).Masked(), {}};
      if (w.size() >= 4)
        if (auto gw = IpAddr::Parse(w[3])) route.gateway = *gw;
      r.routes.push_back(route);
    } else if (k == "route-ipv6" && w.size() >= 2) {
      if (auto p = Prefix::Parse(w[1]); p && p->IsValid()) {
        PushRoute route{p->Masked(), {}};
        if (w.size() >= 3)
          if (auto gw = IpAddr::Parse(w[2])) route.gateway = *gw;
        r.routes.push_back(route);
      }
    } else if (k == "route-gateway" && w.size() >= 2) {
      if (auto gw = IpAddr::Parse(w[1])) r.routeGateway = *gw;
    } else if (k == "cipher" && w.size() >= 2) {
      r.cipher = std::string(w[1]);
    } else if ((k == "ping" || k == "ping-restart") && w.size() >= 2) {
      // The limit keeps the value within int. An unreadable one leaves the default 0, which stands
      // for not pushed.
      if (auto v = ParseUint(w[1], 1u << 30)) (k == "ping" ? r.ping : r.pingRestart) = int(*v);
    } else if (k == "redirect-gateway") {
      r.redirect = true;
    } else if (k == "block-ipv6") {
      r.blockIPv6 = true;
    }
  }
  // An IPv6 address alone is enough to pass.
  if (r.prefixes.empty()) return Fail("openvpn push reply missing ifconfig address");
  return r;
}

}  // namespace lunvo::transport::openvpn
