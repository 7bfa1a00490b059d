#pragma once
// Message helpers the resolver and the DNS service share: TTL arithmetic, addresses of an
// answer, the standard empty reply and the answer summaries of the logs.

#include <cstdint>
#include <string>
#include <vector>

#include "common/base/netip.h"
#include "common/dnsmsg/msg.h"

namespace lunvo::dns {

// Class IN and type A, AAAA or CNAME.
bool IsIPRequest(const Question& q);
// The standard reply to q with no answers: rcode success, authoritative, recursion available.
Msg HandleMsgWithEmptyAnswer(const Msg& q);
// Every answer, authority and non-OPT additional record gets ttl.
void SetMsgTTL(Msg& m, uint32_t ttl);
// Lowers each section's TTLs so that its smallest TTL becomes remaining, keeping the others'
// distance to it, never below 1 nor above their stored value (OPT records included).
void UpdateMsgTTL(Msg& m, uint32_t remaining);
uint32_t MinimalTTL(const std::vector<RR>& rrs);
// The A and AAAA addresses of the answer section, in order.
std::vector<IpAddr> MsgToIP(const Msg& m);
// "[1.2.3.4 ::1] A", or for an HTTPS question "[alpn:h2,h3;pn:x;ipv4hint] HTTPS".
std::string MsgToLogString(const Msg& m);
std::string MsgToHTTPSRRInfo(const Msg& m);

}  // namespace lunvo::dns
