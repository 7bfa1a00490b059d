#include "component/ntp/sntp.h"

#include <charconv>

#include <boost/asio/ip/udp.hpp>

#include "component/resolver/resolver.h"

namespace lunvo::ntp {

namespace {

constexpr int64_t kNtpEpochOffset = 2208988800;  // seconds from 1900 to 1970

uint64_t toNtp(WallTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000 + kNtpEpochOffset;
  int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  return (uint64_t(secs) << 32) | uint64_t((__int128(frac) << 32) / 1'000'000'000);
}

WallTime fromNtp(uint64_t v) {
  int64_t secs = int64_t(v >> 32) - kNtpEpochOffset;
  int64_t ns = int64_t((__int128(v & 0xffffffff) * 1'000'000'000) >> 32);
  return WallTime(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::seconds(secs) + std::chrono::nanoseconds(ns)));
}

uint64_t be64(std::span<const uint8_t> b) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | b[size_t(i)];
  return v;
}

Task<Result<std::vector<uint8_t>>> directExchange(Context ctx, std::string address,
                                                  std::vector<uint8_t> request) {
  co_await QuietCancellation();
  namespace ip = asio::ip;
  auto ex = co_await asio::this_coro::executor;
  auto colon = address.rfind(':');
  if (colon == std::string::npos) co_return Failf("address {}: missing port in address", address);
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  uint16_t portNum = 0;
  if (auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), portNum);
      ec != std::errc{} || p != port.data() + port.size()) {
    co_return Failf("address {}: invalid port", address);
  }
  // An address is used as it is, whatever the IPv6 setting; a name goes through the engine's
  // resolver, as every dialer's: hosts, then the DNS settings. A cancelled context ends the
  // look-up at once.
  std::optional<IpAddr> addr = IpAddr::Parse(host);
  if (!addr) {
    auto resolved = co_await component::resolver::ResolveIP(ctx, host);
    if (!resolved) co_return Fail(resolved.error());
    addr = *resolved;
  }
  ip::udp::endpoint peer(addr->ToAsio(), portNum);
  ip::udp::socket sock(ex);
  boost::system::error_code ec;
  sock.open(peer.protocol(), ec);
  if (!ec) sock.connect(peer, ec);  // a connected socket takes datagrams from the peer only
  if (ec) co_return Fail(FromErrorCode(ec));
  auto [werr, wn] = co_await sock.async_send(asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  if (werr) co_return Fail(FromErrorCode(werr));
  std::vector<uint8_t> buf(512);
  auto [rerr2, n] = co_await sock.async_receive(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
  if (rerr2) co_return Fail(FromErrorCode(rerr2));
  buf.resize(n);
  co_return buf;
}

}  // namespace

std::vector<uint8_t> MakeSntpRequest(WallTime t1) {
  std::vector<uint8_t> req(48, 0);
  req[0] = (4 << 3) | 3;  // version 4, client
  uint64_t ts = toNtp(t1);
  for (int i = 0; i < 8; ++i) req[size_t(40 + i)] = uint8_t(ts >> (56 - 8 * i));
  return req;
}

Result<SntpResult> ParseSntpReply(std::span<const uint8_t> r, WallTime t1, WallTime t4) {
  if (r.size() < 48) return Fail("invalid NTP reply: too short");
  const int mode = r[0] & 7, version = (r[0] >> 3) & 7, leap = r[0] >> 6;
  if (mode != 4) return Failf("invalid NTP reply: mode {}", mode);
  if (version < 3 || version > 4) return Failf("invalid NTP reply: version {}", version);
  if (r[1] == 0) return Fail("invalid NTP reply: kiss of death");
  if (leap == 3) return Fail("invalid NTP reply: server clock not synchronised");
  if (be64(r.subspan(24, 8)) != toNtp(t1)) return Fail("invalid NTP reply: not an answer to our request");
  const uint64_t t2raw = be64(r.subspan(32, 8)), t3raw = be64(r.subspan(40, 8));
  if (t3raw == 0) return Fail("invalid NTP reply: transmit time unset");
  const WallTime t2 = fromNtp(t2raw), t3 = fromNtp(t3raw);
  auto ns = [](auto d) { return std::chrono::duration_cast<Duration>(d); };
  Duration offset = (ns(t2 - t1) + ns(t3 - t4)) / 2;
  return SntpResult{t3, offset};
}

Exchange DirectExchange() { return directExchange; }

Task<Result<SntpResult>> QuerySntp(const Exchange& exchange, std::string address,
                                   std::chrono::steady_clock::duration timeout) {
  co_await QuietCancellation();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), timeout);
  const WallTime t1 = ProcessClock().Wall();
  auto reply = co_await WithContext(ctx, exchange(ctx, address, MakeSntpRequest(t1)));
  const WallTime t4 = ProcessClock().Wall();
  if (!reply) co_return Fail(reply.error());
  co_return ParseSntpReply(*reply, t1, t4);
}

std::string FormatDuration(Duration d) {
  if (d.count() == 0) return "0s";
  std::string sign = d.count() < 0 ? "-" : "";
  uint64_t n = d.count() < 0 ? uint64_t(-(d.count() + 1)) + 1 : uint64_t(d.count());
  auto frac = [](uint64_t whole, uint64_t rem, int digits) {
    std::string s = std::to_string(whole);
    if (rem == 0) return s;
    std::string f = fmt::format("{:0{}}", rem, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    return s + "." + f;
  };
  if (n < 1'000) return sign + std::to_string(n) + "ns";
  if (n < 1'000'000) return sign + frac(n / 1'000, n % 1'000, 3) + "µs";
  if (n < 1'000'000'000) return sign + frac(n / 1'000'000, n % 1'000'000, 6) + "ms";
  uint64_t secs = n / 1'000'000'000, rem = n % 1'000'000'000;
  std::string out = sign;
  if (secs >= 3600) out += std::to_string(secs / 3600) + "h";
  if (secs >= 60) out += std::to_string(secs / 60 % 60) + "m";
  return out + frac(secs % 60, rem, 9) + "s";
}

}  // namespace lunvo::ntp
