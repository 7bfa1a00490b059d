/*
 * Turns record types, rcodes, classes and questions into text, normalises names, builds simple
 * records and message skeletons, and converts client-subnet and service-parameter values to and
 * from bytes. The text functions fall back to a numeric form, so an unlisted code still gets a
 * distinct string. SetQuestion draws on Fqdn and NewID, and QuestionString on TypeString and
 * ClassString. The byte converters check lengths before they read and report bad input through
 * Result. The one lasting mutable state is the per-thread generator behind NewID.
 */
#include "common/dnsmsg/msg.h"

#include <random>

#include <fmt/format.h>

namespace lunvo::dns {

namespace {

// One row of kTypes. Lookups scan the rows in sequence and no number appears twice, so the order
// of rows does not affect a result.
struct TypeName {
  uint16_t t;
  const char* name;
};
// The record types the codec knows by name; "disable-qtype-" accepts exactly these.
constexpr TypeName kTypes[] = {
    {1, "A"},        {2, "NS"},      {3, "MD"},       {4, "MF"},        {5, "CNAME"},
    {6, "SOA"},      {7, "MB"},      {8, "MG"},       {9, "MR"},        {10, "NULL"},
    {12, "PTR"},     {13, "HINFO"},  {14, "MINFO"},   {15, "MX"},       {16, "TXT"},
    {17, "RP"},      {18, "AFSDB"},  {19, "X25"},     {20, "ISDN"},     {21, "RT"},
    {23, "NSAPPTR"}, {24, "SIG"},    {25, "KEY"},     {26, "PX"},       {27, "GPOS"},
    {28, "AAAA"},    {29, "LOC"},    {30, "NXT"},     {31, "EID"},      {32, "NIMLOC"},
    {33, "SRV"},     {34, "ATMA"},   {35, "NAPTR"},   {36, "KX"},       {37, "CERT"},
    {39, "DNAME"},   {41, "OPT"},    {42, "APL"},     {43, "DS"},       {44, "SSHFP"},
    {45, "IPSECKEY"}, {46, "RRSIG"}, {47, "NSEC"},    {48, "DNSKEY"},   {49, "DHCID"},
    {50, "NSEC3"},   {51, "NSEC3PARAM"}, {52, "TLSA"}, {53, "SMIMEA"},  {55, "HIP"},
    {56, "NINFO"},   {57, "RKEY"},   {58, "TALINK"},  {59, "CDS"},      {60, "CDNSKEY"},
    {61, "OPENPGPKEY"}, {62, "CSYNC"}, {63, "ZONEMD"}, {64, "SVCB"},    {65, "HTTPS"},
    {99, "SPF"},     {100, "UINFO"}, {101, "UID"},    {102, "GID"},     {103, "UNSPEC"},
    {104, "NID"},    {105, "L32"},   {106, "L64"},    {107, "LP"},      {108, "EUI48"},
    {109, "EUI64"},  {249, "TKEY"},  {250, "TSIG"},   {251, "IXFR"},    {252, "AXFR"},
    {253, "MAILB"},  {254, "MAILA"}, {255, "ANY"},    {256, "URI"},     {257, "CAA"},
    {258, "AVC"},    {260, "AMTRELAY"}, {32768, "TA"}, {32769, "DLV"},
};

}  // namespace

// The switch answers the frequent types without scanning the table. A number in neither place is
// printed in decimal, so 65280 gives "TYPE65280".
std::string TypeString(uint16_t t) {
  switch (t) {  // the common ones first
    case type::A: return "A";
    case type::AAAA: return "AAAA";
    case type::HTTPS: return "HTTPS";
    default: break;
  }
  for (const auto& e : kTypes) {
    if (e.t == t) return e.name;
  }
  return fmt::format("TYPE{}", t);
}

bool KnownType(uint16_t t) {
  for (const auto& e : kTypes) {
    if (e.t == t) return true;
  }
  return false;
}

std::string RcodeString(uint16_t r) {
  static constexpr const char* kNames[] = {"NOERROR", "FORMERR",  "SERVFAIL", "NXDOMAIN",
                                           "NOTIMP",  "REFUSED",  "YXDOMAIN", "YXRRSET",
                                           "NXRRSET", "NOTAUTH",  "NOTZONE"};
  // The array index is the rcode itself, 0 to 10, so a name inserted in the middle would shift the
  // ones after it. 16 is handled apart because 11 to 15 have no name here: 11 gives "RCODE11".
  if (r < std::size(kNames)) return kNames[r];
  if (r == 16) return "BADSIG";
  return fmt::format("RCODE{}", r);
}

std::string ClassString(uint16_t c) {
  switch (c) {
    case 1: return "IN";
    case 3: return "CH";
    case 4: return "HS";
    case 254: return "NONE";
    case 255: return "ANY";
    default: return fmt::format("CLASS{}", c);
  }
}

std::string QuestionString(const Question& q) {
  // The cache and single-flight key of every lookup: built without a format pass.
  const std::string cls = q.qclass == ClassINET ? std::string("IN") : ClassString(q.qclass);
  const std::string t = TypeString(q.qtype);
  std::string out;
  // The 3 covers the semicolon and the two tabs. The name goes in unchanged, so questions that
  // differ in letter case give different strings.
  out.reserve(q.name.size() + cls.size() + t.size() + 3);
  out += ';';
  out += q.name;
  out += '\t';
  out += cls;
  out += '\t';
  out += t;
  return out;
}

bool IsFqdn(std::string_view name) {
  if (name.empty() || name.back() != '.') return false;
  // A final dot preceded by an odd number of backslashes is an escaped dot.
  size_t slashes = 0;
  // The count starts just before the final dot and stops at index 0, so name[i - 1] stays in
  // range. One backslash before the dot gives an odd count and false; two are an escaped
  // backslash, leaving a real final dot and true.
  for (size_t i = name.size() - 1; i > 0 && name[i - 1] == '\\'; --i) ++slashes;
  return slashes % 2 == 0;
}

// An empty name becomes ".", the root. A name ending in an escaped dot still gets a real one
// added.
std::string Fqdn(std::string_view name) {
  if (IsFqdn(name)) return std::string(name);
  return std::string(name) + ".";
}

// The result is a view into the caller's text and must not outlive it. The root "." comes back
// empty.
std::string_view TrimDot(std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

uint16_t NewID() {
  // One generator per thread needs no lock. It is seeded on the thread's first call, and later
  // calls continue its sequence.
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<uint16_t>(gen());
}

RR NewA(std::string name, uint32_t ttl, const IpAddr& v4) {
  // Unmap comes first so that an IPv4-mapped address also yields the 4 bytes an A record carries.
  auto b = v4.Unmap().As4();
  return RR{std::move(name), type::A, ClassINET, ttl, RawData{{b.begin(), b.end()}}};
}

RR NewAAAA(std::string name, uint32_t ttl, const IpAddr& v6) {
  // Widening to 16 bytes first gives the rdata the fixed length of an AAAA record. The bytes are
  // copied into the record before full goes out of scope.
  const IpAddr full = v6.As16();
  const auto b = full.Bytes();
  return RR{std::move(name), type::AAAA, ClassINET, ttl, RawData{{b.begin(), b.end()}}};
}

RR NewCNAME(std::string name, uint32_t ttl, std::string target) {
  return RR{std::move(name), type::CNAME, ClassINET, ttl, NameData{std::move(target)}};
}

IpAddr AddressOf(const RR& rr) {
  if (rr.rrtype != type::A && rr.rrtype != type::AAAA) return {};
  // The type number and the variant are set independently, so a record marked A may hold another
  // form. get_if then yields null, where std::get would throw.
  const auto* raw = std::get_if<RawData>(&rr.data);
  if (!raw) return {};
  if (raw->bytes.size() == 4 || raw->bytes.size() == 16) {
    return IpAddr::FromSlice(raw->bytes).Unmap();
  }
  return {};
}

// Records, the compress setting and the other header flags stay as they were, so start from a
// fresh message for a clean reply. q must be a different object, because question is cleared
// before q's first question is read. Set an error rcode after this call, since it resets the code
// to Success.
Msg& Msg::SetReply(const Msg& q) {
  hdr.id = q.hdr.id;
  hdr.response = true;
  hdr.opcode = q.hdr.opcode;
  if (hdr.opcode == OpcodeQuery) {
    hdr.recursion_desired = q.hdr.recursion_desired;
    hdr.checking_disabled = q.hdr.checking_disabled;
  }
  hdr.rcode = rcode::Success;
  question.clear();
  if (!q.question.empty()) question.push_back(q.question.front());
  return *this;
}

// Replaces the questions already present but leaves records and other flags alone. A caller that
// needs a particular id must assign it afterwards.
Msg& Msg::SetQuestion(std::string_view name, uint16_t qtype) {
  hdr.id = NewID();
  hdr.recursion_desired = true;
  question.assign(1, Question{Fqdn(name), qtype, ClassINET});
  return *this;
}

// Returns the first OPT record. The pointer aims into extra, so adding or removing records there
// can invalidate it.
RR* Msg::Edns0() {
  for (auto& rr : extra) {
    if (rr.rrtype == type::OPT) return &rr;
  }
  return nullptr;
}

// Casting const away is sound here because the other overload only reads the message.
const RR* Msg::Edns0() const { return const_cast<Msg*>(this)->Edns0(); }

Result<std::vector<uint8_t>> EncodeClientSubnet(const ClientSubnet& s) {
  const int max_bits = s.family == 1 ? 32 : s.family == 2 ? 128 : -1;
  if (max_bits < 0) return Fail("ecs: unknown family");
  if (s.source_prefix > max_bits || s.scope_prefix > max_bits) return Fail("ecs: prefix too long");
  // Family 1 accepts an IPv4-mapped address by unmapping it; family 2 takes the address as given.
  // The next check then requires the address kind and the family to agree.
  IpAddr a = s.family == 1 ? s.address.Unmap() : s.address;
  if (!a.IsValid() || (s.family == 1) != a.Is4()) return Fail("ecs: address does not match family");
  std::vector<uint8_t> out{static_cast<uint8_t>(s.family >> 8), static_cast<uint8_t>(s.family),
                           s.source_prefix, s.scope_prefix};
  auto bytes = a.Bytes();
  // Rounds up to whole bytes: a prefix of 20 gives 3, and 0 gives none.
  const size_t n = (s.source_prefix + 7) / 8;
  out.insert(out.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(n));
  // For a prefix of 20 the mask is 0xff shifted by 4, cut to 0xf0, which keeps the top 4 bits.
  // Without the condition a multiple of 8 would shift by 8 and wipe a full byte, and a prefix of 0
  // would wipe the scope byte.
  if (s.source_prefix % 8 != 0) {
    out.back() &= static_cast<uint8_t>(0xff << (8 - s.source_prefix % 8));
  }
  return out;
}

Result<ClientSubnet> DecodeClientSubnet(std::span<const uint8_t> d) {
  if (d.size() < 4) return Fail("ecs: option too short");
  ClientSubnet s;
  s.family = static_cast<uint16_t>(d[0] << 8 | d[1]);
  s.source_prefix = d[2];
  s.scope_prefix = d[3];
  const int max_bits = s.family == 1 ? 32 : s.family == 2 ? 128 : -1;
  if (max_bits < 0) return Fail("ecs: unknown family");
  if (s.source_prefix > max_bits || s.scope_prefix > max_bits) return Fail("ecs: prefix too long");
  const size_t n = (s.source_prefix + 7) / 8;
  // The length must match exactly, so neither a short address nor trailing bytes pass. As the
  // prefix is at most 128 by now, n is at most 16 and the copy below fits in full.
  if (d.size() - 4 != n) return Fail("ecs: address length does not match the prefix");
  std::array<uint8_t, 16> full{};
  std::copy(d.begin() + 4, d.end(), full.begin());
  if (s.source_prefix % 8 != 0 && n > 0) {
    // Stray bits past the prefix are cleared rather than refused: with a prefix of 20, a third
    // byte of 0xff is read as 0xf0.
    full[n - 1] &= static_cast<uint8_t>(0xff << (8 - s.source_prefix % 8));
  }
  s.address = s.family == 1 ? IpAddr::V4({full[0], full[1], full[2], full[3]}) : IpAddr::V6(full);
  return s;
}

Result<std::vector<std::string>> ParseAlpn(std::span<const uint8_t> v) {
  std::vector<std::string> ids;
  size_t i = 0;
  while (i < v.size()) {
    const size_t n = v[i++];
    // i has already moved past the length byte and is at most v.size(), so the subtraction cannot
    // wrap. An empty value skips the loop and gives an empty list, while a zero-length id is an
    // error.
    if (n == 0 || n > v.size() - i) return Fail("svcb: bad alpn value");
    ids.emplace_back(reinterpret_cast<const char*>(v.data() + i), n);
    i += n;
  }
  return ids;
}

// Writes a length byte before each id, so "h2" becomes 2, 'h', '2'. Ids must be 1 to 255 bytes
// long: the length has one byte, and ParseAlpn refuses zero.
std::vector<uint8_t> EncodeAlpn(const std::vector<std::string>& ids) {
  std::vector<uint8_t> out;
  for (const auto& id : ids) {
    out.push_back(static_cast<uint8_t>(id.size()));
    out.insert(out.end(), id.begin(), id.end());
  }
  return out;
}

Result<std::vector<IpAddr>> ParseIPHints(std::span<const uint8_t> v, bool v6) {
  const size_t w = v6 ? 16 : 4;
  // Unlike ParseAlpn, an empty value is an error. Eight bytes give two IPv4 addresses but fail as
  // IPv6, where the width is 16.
  if (v.empty() || v.size() % w != 0) return Fail("svcb: bad ip hint value");
  std::vector<IpAddr> out;
  for (size_t i = 0; i < v.size(); i += w) out.push_back(IpAddr::FromSlice(v.subspan(i, w)));
  return out;
}

}  // namespace lunvo::dns
