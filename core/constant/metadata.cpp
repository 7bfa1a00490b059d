/*
 * Implements the text forms of a connection record, the setters that fill its destination, and the
 * copy that an outbound dials. SetRemoteAddr tries the structured forms of an address first and
 * ends in SetRemoteAddress, which parses text. The structured paths replace only the IP or only
 * the host, while the text path sets one and clears the other.
 */
#include "constant/metadata.h"

#include <charconv>
#include <utility>

#include <fmt/format.h>

namespace lunvo::constant {
namespace {

// A port that is not a plain decimal number of at most 16 bits reads as 0; that is not an error.
uint16_t parsePort(std::string_view text) {
  uint16_t port = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, port);
  // The end check rejects trailing characters: "80x" stops at the x and gives 0, as does 70000,
  // which overflows.
  if (ec != std::errc() || ptr != end) return 0;
  return port;
}

}  // namespace

std::string Metadata::String() const {
  if (!Host.empty()) return Host;
  if (!DstIP.IsValid()) return "<nil>";
  return DstIP.String();
}

std::string Metadata::RemoteAddress() const { return JoinHostPort(String(), DstPort); }

std::string Metadata::SourceAddress() const { return JoinHostPort(SrcIP.String(), SrcPort); }

std::string Metadata::SourceDetail() const {
  if (Type == constant::Type::Inner) return "orvane";
  std::string src = SourceAddress();
  if (!Process.empty() && Uid != 0) return fmt::format("{}({}, uid={})", src, Process, Uid);
  if (Uid != 0) return fmt::format("{}(uid={})", src, Uid);
  if (!Process.empty()) return fmt::format("{}({})", src, Process);
  return src;
}

lunvo::AddrPort Metadata::AddrPort() const { return lunvo::AddrPort(DstIP.Unmap(), DstPort); }

std::optional<Addr> Metadata::UDPAddr() const {
  if (NetWork != constant::NetWork::UDP || !DstIP.IsValid()) return std::nullopt;
  return Addr::Udp(AddrPort());
}

Result<void> Metadata::SetRemoteAddr(const Addr* addr) {
  if (addr == nullptr) return {};
  // Custom address objects keep the address they were made from; that one is the real target.
  if (const auto& raw = addr->Raw()) {
    // The recursive call changes nothing when it fails, so the outer address can still be tried.
    if (SetRemoteAddr(raw.get())) return {};
  }
  if (addr->HasAddrPort() && addr->Port() != 0) {
    const lunvo::AddrPort ap = addr->ToAddrPort();
    if (ap.Addr().IsValid()) {
      DstPort = ap.Port();
      DstIP = ap.Addr().Unmap();
      return {};  // Host stays as it was
    }
    if (addr->IsFqdn()) {
      // DstIP is left alone here, unlike in the text path for a name.
      DstPort = ap.Port();
      Host = addr->Fqdn();
      return {};
    }
  }
  return SetRemoteAddress(addr->String());
}

Result<void> Metadata::SetRemoteAddress(std::string_view addr) {
  auto hp = SplitHostPort(addr);
  // Returning before the first assignment is what keeps the record intact on failure.
  if (!hp) return std::unexpected(hp.error());
  const uint16_t port = parsePort(hp->port);
  if (auto ip = IpAddr::Parse(hp->host)) {
    Host.clear();
    DstIP = ip->Unmap();
  } else {
    Host = std::move(hp->host);
    DstIP = IpAddr();
  }
  DstPort = port;
  return {};
}

void Metadata::SwapSrcDst() {
  std::swap(SrcIP, DstIP);
  std::swap(SrcPort, DstPort);
  std::swap(SrcIPASN, DstIPASN);
  std::swap(SrcGeoIP, DstGeoIP);
}

MetadataPtr Pure(const MetadataPtr& m) {
  if (m && (m->DNSMode == DNSMode::Mapping || m->DNSMode == DNSMode::Hosts) && m->DstIP.IsValid()) {
    // The record is shared, so Host is cleared on a clone and other holders still see the name.
    auto copy = m->Clone();
    copy->Host.clear();
    return copy;
  }
  return m;
}

}  // namespace lunvo::constant
