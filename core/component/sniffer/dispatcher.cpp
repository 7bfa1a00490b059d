/*
 * Decides whether a flow is sniffed, gets a host name from its first bytes and writes the name
 * into the metadata. For TCP, the address and host rules come first, then the port and the failure
 * cache, and only then is the connection read, by peeking. For UDP, the sender is wrapped when the
 * sniffer needs several packets, or the single packet is parsed at once. Both paths pass the name
 * through domainCanReplace before ReplaceDomain changes anything. Failures are counted for TCP
 * alone, per destination address and port.
 */
#include "component/sniffer/dispatcher.h"

#include "component/sniffer/http.h"
#include "component/sniffer/quic.h"
#include "component/sniffer/tls.h"
#include "log/log.h"

namespace lunvo::component::sniffer {

namespace {

using constant::Metadata;
using constant::NetWork;

const Error& errAllFailed() {
  static const Error& e = *new Error(Error::New("all sniffer failed"));
  return e;
}

// An error of the connection itself (a time-out included), as opposed to the clean end of
// the stream.
bool isNetworkError(const Error& e) {
  return e && !e.Is(errors::EOF_()) && !e.Is(errors::UnexpectedEOF());
}

std::string hostText(const Metadata& m) {
  if (!m.Host.empty()) return m.Host;
  if (m.DstIP.IsValid()) return m.DstIP.String();
  return "<nil>";
}

bool tcpCapable(NetWork n) { return n == NetWork::TCP || n == NetWork::All; }
bool udpCapable(NetWork n) { return n == NetWork::UDP || n == NetWork::All; }

}  // namespace

// A value outside the enumeration, such as one made by a cast, matches no case and reaches the
// error at the end.
Result<SnifferPtr> NewSniffer(SnifferType type, bool, Ports ports) {
  switch (type) {
    case SnifferType::TLS: return std::make_shared<TLSSniffer>(std::move(ports));
    case SnifferType::HTTP: return std::make_shared<HTTPSniffer>(std::move(ports));
    case SnifferType::QUIC: return std::make_shared<QuicSniffer>(std::move(ports));
  }
  return Fail(ErrUnsupportedSniffer());
}

bool IsDomainName(std::string_view s) {
  if (s == ".") return false;
  size_t len = s.size();
  if (len == 0 || len > 254 || (len == 254 && s.back() != '.')) return false;
  if (s.back() == '.') s.remove_suffix(1);
  if (s.size() > 253) return false;
  bool nonNumeric = false;
  // Starting as if after a dot makes a leading "." or "-" fail by the same tests as inside the
  // name.
  char last = '.';
  size_t partLen = 0;
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
      nonNumeric = true;
      ++partLen;
    } else if (c >= '0' && c <= '9') {
      ++partLen;
    } else if (c == '-') {
      if (last == '.') return false;  // a label starts with "-"
      ++partLen;
      nonNumeric = true;
    } else if (c == '.') {
      if (last == '.' || last == '-') return false;  // empty label or one ending in "-"
      if (partLen > 63 || partLen == 0) return false;
      partLen = 0;
    } else {
      return false;
    }
    last = c;
  }
  // The last label has no dot after it, so its checks are repeated here. "a.." loses one dot
  // above, ends with an empty label and is refused.
  if (last == '-' || partLen > 63 || partLen == 0) return false;
  return nonNumeric;
}

void ReplaceDomain(Metadata& metadata, const std::string& name, bool overrideDest) {
  metadata.SniffHost = name;
  if (overrideDest) {
    // Logged before the assignment, so that the line still shows the old host.
    log::Debugln("[Sniffer] Sniff {} [{}]-->[{}] success, replace domain [{}]-->[{}]",
                 constant::String(metadata.NetWork), metadata.SourceDetail(),
                 metadata.RemoteAddress(), metadata.Host, name);
    metadata.Host = name;
    // The old address belongs to the original destination; leaving it would pair it with the new
    // host.
    metadata.DstIP = IpAddr();
  }
  metadata.DNSMode = constant::DNSMode::Normal;
}

Dispatcher::Dispatcher()
    : skipList_(std::make_unique<common::lru::LruCache<AddrPort, uint8_t>>(
          common::lru::WithSize(kSkipListSize), common::lru::WithAge(kSkipListAgeSeconds))) {}

std::pair<DispatcherPtr, Error> NewDispatcher(const Config& config) {
  auto d = std::make_shared<Dispatcher>();
  d->enable_ = config.Enable;
  d->forceDomain_ = config.ForceDomain;
  d->skipSrcAddress_ = config.SkipSrcAddress;
  d->skipDstAddress_ = config.SkipDstAddress;
  d->skipDomain_ = config.SkipDomain;
  d->forceDnsMapping_ = config.ForceDnsMapping;
  d->parsePureIp_ = config.ParsePureIp;
  d->sniffers_.reserve(config.Sniffers.size());
  for (const auto& [type, sc] : config.Sniffers) {
    auto s = NewSniffer(type, sc.OverrideDest, sc.Ports);
    if (!s) {
      log::Errorln("Sniffer name[{}] is error", constant::sniffer::String(type));
      // Returns a new dispatcher and drops d, which is already enabled and may hold some sniffers.
      return {std::make_shared<Dispatcher>(), s.error()};
    }
    d->sniffers_.emplace_back(*std::move(s), sc);
  }
  return {d, Error()};
}

AddrPort Dispatcher::keyOf(const Metadata& m) { return AddrPort(m.DstIP.Unmap(), m.DstPort); }

bool Dispatcher::forceSniff(const Metadata& m) const {
  for (const auto& f : forceDomain_) {
    if (f && f->MatchDomain(m.Host)) return true;
  }
  return false;
}

// The skip lists are tested first, so they win even over a forced domain. After them one reason is
// enough: no host known, a DNS mapping, or a forced host.
bool Dispatcher::shouldOverride(const Metadata& m) const {
  for (const auto& s : skipDstAddress_) {
    if (s && s->MatchIp(m.DstIP)) return false;
  }
  for (const auto& s : skipSrcAddress_) {
    if (s && s->MatchIp(m.SrcIP)) return false;
  }
  if (m.Host.empty() && parsePureIp_) return true;
  if (m.DNSMode == constant::DNSMode::Mapping && forceDnsMapping_) return true;
  return forceSniff(m);
}

bool Dispatcher::domainCanReplace(const std::string& name,
                                  const std::vector<constant::DomainMatcherPtr>& skipDomain) {
  if (name == "." || !IsDomainName(name)) return false;
  for (const auto& s : skipDomain) {
    if (s && s->MatchDomain(name)) return false;
  }
  return true;
}

void Dispatcher::cacheSniffFailed(const Metadata& m) {
  skipList_->Compute(keyOf(m), [](uint8_t count, bool) {
    // The count stops at 6: 5 still passes the test and becomes 6, and 6 stays. That is enough to
    // exceed kMaxFailures, and the 8-bit value cannot wrap to 0.
    if (count <= kMaxFailures) ++count;
    return std::pair<uint8_t, bool>{count, false};
  });
}

uint8_t Dispatcher::FailureCount(const AddrPort& key) {
  auto [count, found] = skipList_->Get(key);
  return found ? count : 0;
}

// Gives the first name that is not an IP address. Peeked bytes stay in the buffer, so the next
// sniffer and the later reader of the connection see them again. Each deadline is cleared right
// after its peek, before the error is looked at, so it cannot cut off later reads.
Task<Result<std::string>> Dispatcher::sniffDomain(common::net::BufferedConn& conn,
                                                  const Metadata& m) {
  for (const auto& [s, sc] : sniffers_) {
    if (s->SupportNetwork() != NetWork::TCP || !s->SupportPort(m.DstPort)) continue;
    (void)conn.SetReadDeadline(std::chrono::steady_clock::now() + readWait_);
    auto [first, err] = co_await conn.Peek(1);
    (void)conn.SetReadDeadline(kNoDeadline);
    if (err) {
      if (isNetworkError(err)) {
        cacheSniffFailed(m);
        log::Errorln("[Sniffer] [{}] [{}] may not have any sent data, Consider adding skip",
                     m.DstIP.String(), s->Protocol());
        (void)conn.Close();
      }
      // Without a first byte no other sniffer can do better, so the loop is left at once.
      co_return Fail(err);
    }
    // Takes just what has already arrived, so no deadline is needed.
    auto [data, perr] = co_await conn.Peek(conn.Buffered());
    if (perr) {
      log::Debugln("[Sniffer] [{}] [{}] the data length not enough, error: {}", m.DstIP.String(),
                   s->Protocol(), perr.message());
      continue;
    }
    auto name = s->SniffData(data);
    if (!name) {
      // The sniffer gets one second chance with the length it asked for. If it then asks for still
      // more, that counts as a failure and the next sniffer is tried.
      if (auto need = NeedAtLeastLength(name.error())) {
        (void)conn.SetReadDeadline(std::chrono::steady_clock::now() + readWait_);
        auto [more, merr] = co_await conn.Peek(*need);
        (void)conn.SetReadDeadline(kNoDeadline);
        if (merr) {
          log::Debugln("[Sniffer] [{}] [{}] the data length not enough, error: {}",
                       m.DstIP.String(), s->Protocol(), merr.message());
          continue;
        }
        name = s->SniffData(more);
      }
    }
    // An IP address is not a useful name, so the search goes on.
    if (name && !IpAddr::Parse(*name)) co_return *std::move(name);
  }
  co_return Fail(errAllFailed());
}

Task<bool> Dispatcher::TCPSniff(common::net::BufferedConn& conn, Metadata& metadata) {
  if (!shouldOverride(metadata)) co_return false;
  const SnifferConfig* chosen = nullptr;
  for (const auto& [s, sc] : sniffers_) {
    if (tcpCapable(s->SupportNetwork()) && s->SupportPort(metadata.DstPort)) {
      chosen = &sc;
      break;
    }
  }
  if (!chosen) co_return false;
  const bool overrideDest = chosen->OverrideDest;
  const bool forced = forceSniff(metadata);
  const AddrPort key = keyOf(metadata);
  // A forced host ignores the failure cache and is read however often it failed before.
  if (!forced) {
    auto [count, found] = skipList_->Get(key);
    if (found && count > kMaxFailures) {
      log::Debugln("[Sniffer] Skip sniffing[{}] due to multiple failures", key.String());
      co_return false;
    }
  }
  auto name = co_await sniffDomain(conn, metadata);
  if (!name) {
    // Comes on top of the failure sniffDomain records for a network error, so a silent peer costs
    // an unforced destination two counts.
    if (!forced) cacheSniffFailed(metadata);
    log::Debugln("[Sniffer] All sniffing sniff failed with from [{}:{}] to [{}:{}]",
                 metadata.SrcIP.String(), metadata.SrcPort, hostText(metadata), metadata.DstPort);
    co_return false;
  }
  // A refused name leaves the failure entry as it is: sniffing worked, but nothing was applied.
  if (!domainCanReplace(*name, skipDomain_)) {
    log::Debugln("[Sniffer] Skip sni[{}]", *name);
    co_return false;
  }
  skipList_->Delete(key);
  ReplaceDomain(metadata, *name, overrideDest);
  co_return true;
}

// The first sniffer that fits the port and can handle several packets takes over the flow: its
// wrapper gets apply to call once it has a name. With any other sniffer the name must come from
// this one packet.
constant::PacketSenderPtr Dispatcher::UDPSniff(const constant::PacketAdapterPtr& packet,
                                               constant::PacketSenderPtr sender) {
  if (!packet) return sender;
  auto metadataPtr = packet->Metadata();
  if (!metadataPtr || !shouldOverride(*metadataPtr)) return sender;
  for (const auto& [s, sc] : sniffers_) {
    if (!udpCapable(s->SupportNetwork()) || !s->SupportPort(metadataPtr->DstPort)) continue;
    const bool overrideDest = sc.OverrideDest;
    // The wrapper may outlive this dispatcher (a reload replaces it): it keeps its own copy of
    // what the decision needs.
    auto apply = [skipDomain = skipDomain_, overrideDest](Metadata& m, const std::string& name) {
      if (domainCanReplace(name, skipDomain)) {
        ReplaceDomain(m, name, overrideDest);
      } else {
        log::Debugln("[Sniffer] Skip sni[{}]", name);
      }
    };
    if (auto* multi = dynamic_cast<constant::sniffer::MultiPacketSniffer*>(s.get())) {
      // Moving sender is fine here because this path returns at once; the other paths still need
      // it.
      return multi->WrapperSender(std::move(sender), apply);
    }
    auto name = s->SniffData(packet->Data());
    if (!name) continue;
    apply(*metadataPtr, *name);
    return sender;
  }
  return sender;
}

}  // namespace lunvo::component::sniffer
