#pragma once
// The DNS message codec the whole engine shares. Messages are outside input: unpacking bounds
// every length by the bytes that are really there, follows compression pointers only backwards
// (which also ends pointer loops), caps names at 255 wire bytes and labels at 63, and refuses
// counts the message cannot hold. Packing compresses owner names and the names inside the
// rdata of the classic types (RFC 1035, RFC 3597 section 4) when asked to.
//
// Names are kept in presentation form exactly as received (letter case kept, trailing dot,
// "\." and "\DDD" escapes for bytes that are not plain), so two names compare equal as text
// only when their wire bytes are equal.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/base/error.h"
#include "common/base/netip.h"

namespace lunvo::dns {

namespace type {
inline constexpr uint16_t A = 1, NS = 2, CNAME = 5, SOA = 6, PTR = 12, MX = 15, TXT = 16,
                          AAAA = 28, SRV = 33, DNAME = 39, OPT = 41, SVCB = 64, HTTPS = 65,
                          ANY = 255;
}  // namespace type
namespace rcode {
inline constexpr uint16_t Success = 0, FormatError = 1, ServerFailure = 2, NameError = 3,
                          NotImplemented = 4, Refused = 5;
}  // namespace rcode
inline constexpr uint16_t ClassINET = 1;
inline constexpr uint16_t OpcodeQuery = 0;
// EDNS option codes.
inline constexpr uint16_t EdnsClientSubnet = 8;
// Service parameter keys of SVCB and HTTPS records (RFC 9460).
namespace svc {
inline constexpr uint16_t Mandatory = 0, Alpn = 1, NoDefaultAlpn = 2, Port = 3, Ipv4Hint = 4,
                          Ech = 5, Ipv6Hint = 6;
}  // namespace svc

inline constexpr size_t MaxMsgSize = 65535;
inline constexpr size_t MinMsgSize = 512;

struct Header {
  uint16_t id = 0;
  bool response = false;
  uint8_t opcode = 0;
  bool authoritative = false;
  bool truncated = false;
  bool recursion_desired = false;
  bool recursion_available = false;
  bool zero = false;
  bool authenticated_data = false;
  bool checking_disabled = false;
  uint16_t rcode = 0;  // the low 4 bits travel in the header, the rest in the OPT record
  friend bool operator==(const Header&, const Header&) = default;
};

struct Question {
  std::string name;
  uint16_t qtype = 0;
  uint16_t qclass = ClassINET;
  friend bool operator==(const Question&, const Question&) = default;
};

// Rdata forms. Types without names inside (A, AAAA, unknown types) keep their bytes.
struct RawData {
  std::vector<uint8_t> bytes;
  friend bool operator==(const RawData&, const RawData&) = default;
};
struct NameData {  // CNAME, NS, PTR, DNAME
  std::string target;
  friend bool operator==(const NameData&, const NameData&) = default;
};
struct MXData {
  uint16_t preference = 0;
  std::string exchange;
  friend bool operator==(const MXData&, const MXData&) = default;
};
struct SOAData {
  std::string mname, rname;
  uint32_t serial = 0, refresh = 0, retry = 0, expire = 0, minimum = 0;
  friend bool operator==(const SOAData&, const SOAData&) = default;
};
struct SRVData {
  uint16_t priority = 0, weight = 0, port = 0;
  std::string target;
  friend bool operator==(const SRVData&, const SRVData&) = default;
};
struct TXTData {
  std::vector<std::string> strings;  // each at most 255 bytes
  friend bool operator==(const TXTData&, const TXTData&) = default;
};
struct SvcParam {
  uint16_t key = 0;
  std::vector<uint8_t> value;
  friend bool operator==(const SvcParam&, const SvcParam&) = default;
};
struct SVCBData {  // SVCB and HTTPS
  uint16_t priority = 0;
  std::string target;
  std::vector<SvcParam> params;  // in wire order (strictly increasing keys)
  friend bool operator==(const SVCBData&, const SVCBData&) = default;
};
struct EdnsOption {
  uint16_t code = 0;
  std::vector<uint8_t> data;
  friend bool operator==(const EdnsOption&, const EdnsOption&) = default;
};
struct OPTData {
  std::vector<EdnsOption> options;
  friend bool operator==(const OPTData&, const OPTData&) = default;
};
using RData = std::variant<RawData, NameData, MXData, SOAData, SRVData, TXTData, SVCBData, OPTData>;

struct RR {
  std::string name;
  uint16_t rrtype = 0;
  uint16_t rrclass = ClassINET;  // for OPT: the UDP payload size
  uint32_t ttl = 0;              // for OPT: extended rcode, version and flags
  RData data;
  friend bool operator==(const RR&, const RR&) = default;
};

// A record of the usual shapes.
RR NewA(std::string name, uint32_t ttl, const IpAddr& v4);
RR NewAAAA(std::string name, uint32_t ttl, const IpAddr& v6);
RR NewCNAME(std::string name, uint32_t ttl, std::string target);
// The address of an A or AAAA record: 4 bytes IPv4, 16 bytes IPv6 (IPv4-mapped ones turned
// into IPv4); unset for other types and lengths.
IpAddr AddressOf(const RR& rr);

class Msg {
public:
  Header hdr;
  std::vector<Question> question;
  std::vector<RR> answer;
  std::vector<RR> ns;
  std::vector<RR> extra;
  bool compress = false;  // pack with name compression

  // This message becomes the standard reply to q: q's id, the response flag, q's opcode, for
  // an ordinary query its recursion-desired and checking-disabled bits, q's first question.
  Msg& SetReply(const Msg& q);
  // A recursive query for name (made fully qualified) of the type, class IN, with a fresh id.
  Msg& SetQuestion(std::string_view name, uint16_t qtype);
  // The OPT record of the additional section, or null.
  RR* Edns0();
  const RR* Edns0() const;

  friend bool operator==(const Msg&, const Msg&) = default;
};

// Wire form. Pack fails on names or fields that cannot be written (a label over 63 bytes, a
// name over 255, a message over 65535 bytes).
[[nodiscard]] Result<std::vector<uint8_t>> Pack(const Msg& m);
[[nodiscard]] Result<Msg> Unpack(std::span<const uint8_t> wire);
// The packed length (compression as set in m); 0 when m cannot be packed.
size_t PackedLen(const Msg& m);
// Drops records until the message packs into size bytes (at least 512): answers, then
// authority, then additional records are kept while they fit, the OPT record first. Sets the
// truncated flag when an answer or authority record was dropped.
void Truncate(Msg& m, size_t size);

// A random message id.
uint16_t NewID();
// Name helpers: "example.com" -> "example.com."; IsFqdn looks for an unescaped final dot.
std::string Fqdn(std::string_view name);
bool IsFqdn(std::string_view name);
// The name without its trailing dots (what the resolver matches and logs).
std::string_view TrimDot(std::string_view name);

// Mnemonics: "A", "AAAA", "HTTPS"..., "TYPE%d" for others; "NOERROR", "SERVFAIL"...; "IN".
std::string TypeString(uint16_t t);
std::string RcodeString(uint16_t r);
std::string ClassString(uint16_t c);
// True for the record types this codec knows by name.
bool KnownType(uint16_t t);
// The question's text form: ";name\tCLASS\tTYPE".
std::string QuestionString(const Question& q);

// EDNS client subnet (RFC 7871).
struct ClientSubnet {
  uint16_t family = 1;  // 1 IPv4, 2 IPv6
  uint8_t source_prefix = 0;
  uint8_t scope_prefix = 0;
  IpAddr address;  // full length; the bits beyond source_prefix are zero once decoded
};
// The option bytes: family, prefixes, then the address cut to ceil(source/8) bytes with the
// bits past the prefix cleared.
[[nodiscard]] Result<std::vector<uint8_t>> EncodeClientSubnet(const ClientSubnet& s);
[[nodiscard]] Result<ClientSubnet> DecodeClientSubnet(std::span<const uint8_t> data);

// Service parameter values.
[[nodiscard]] Result<std::vector<std::string>> ParseAlpn(std::span<const uint8_t> value);
[[nodiscard]] Result<std::vector<IpAddr>> ParseIPHints(std::span<const uint8_t> value, bool v6);
std::vector<uint8_t> EncodeAlpn(const std::vector<std::string>& ids);

}  // namespace lunvo::dns
