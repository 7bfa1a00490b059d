#pragma once
// The plain (UDP/TCP), fixed-rcode, system and tailscale upstream clients.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "dns/client.h"
#include "dns/dialer.h"

namespace lunvo::dns {

// DNS over UDP or TCP to one server. Each exchange dials its own connection; over UDP a
// truncated reply is asked again over TCP.
class PlainClient final : public DnsClient, public std::enable_shared_from_this<PlainClient> {
public:
  // net: "tcp..." (at least three characters beginning with "tcp") is TCP, anything else UDP.
  PlainClient(std::string host, std::string port, tunnel::DNSDialerPtr dialer, std::string net);
  Task<Result<MsgPtr>> ExchangeContext(Context ctx, MsgPtr query) override;
  std::string Address() const override;
  void ResetConnection() override {}
  const std::string& Schema() const { return schema_; }

private:
  static Task<void> run(std::shared_ptr<const PlainClient> self, Context ctx, std::shared_ptr<NetConn> conn,
                        MsgPtr query, std::shared_ptr<Channel<Result<MsgPtr>>> out);
  std::string port_, host_;
  tunnel::DNSDialerPtr dialer_;
  std::string schema_;
};
// addr is "host:port"; r may be null.
Result<std::shared_ptr<PlainClient>> NewPlainClient(std::string_view addr, component::resolver::ResolverPtr r,
                                                    std::string net, constant::ProxyAdapterPtr proxy_adapter,
                                                    std::string proxy_name);

// Answers every question itself with one response code, sending nothing.
class RcodeClient final : public DnsClient {
public:
  RcodeClient(uint16_t rcode, std::string addr) : rcode_(rcode), addr_(std::move(addr)) {}
  Task<Result<MsgPtr>> ExchangeContext(Context ctx, MsgPtr query) override;
  std::string Address() const override { return addr_; }
  void ResetConnection() override {}
  bool IsRcodeClient() const override { return true; }

private:
  uint16_t rcode_;
  std::string addr_;
};
// "success", "format_error", "server_failure", "name_error", "not_implemented", "refused";
// any other name fails with "unsupported RCode type: <name>".
Result<std::shared_ptr<RcodeClient>> NewRCodeClient(std::string_view name);

// The operating system's nameservers, read again at most every 300 s while they give a usable
// server. A server missing from 14 reads in a row leaves the table.
class SystemClient final : public DnsClient {
public:
  using ConfigReader = std::function<Result<std::vector<std::string>>()>;
  // read: the source of server addresses (the "nameserver" lines of /etc/resolv.conf when
  // absent); default_ns: what stands in when the system gives none.
  explicit SystemClient(ConfigReader read = {}, DnsClients default_ns = {});
  Task<Result<MsgPtr>> ExchangeContext(Context ctx, MsgPtr query) override;
  std::string Address() const override;
  void ResetConnection() override {}
  // The per-server counters, for tests: address -> refreshes in a row without it.
  std::map<std::string, uint32_t> TableForTest();

private:
  struct Entry {
    uint32_t disable_times = 0;
    DnsClientPtr client;
  };
  std::pair<DnsClients, Error> inUse();

  ConfigReader read_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> clients_;  // guarded by mu_
  WallTime last_flush_{};                           // guarded by mu_
  DnsClients default_ns_;
};

// The "nameserver" lines of a resolv.conf text: deduplicated, fe c0 site-local placeholders
// skipped, an IPv6 zone kept.
std::vector<std::string> ParseResolvConf(std::string_view text);
// Reads /etc/resolv.conf.
Result<std::vector<std::string>> ReadSystemNameservers();

// Hands questions to the DNS service that a tailscale outbound of that name registered.
class TailscaleDNSClient final : public DnsClient {
public:
  explicit TailscaleDNSClient(std::string name) : name_(std::move(name)) {}
  Task<Result<MsgPtr>> ExchangeContext(Context ctx, MsgPtr query) override;
  std::string Address() const override { return "tailscale://" + name_; }
  void ResetConnection() override {}

private:
  std::string name_;
};
// Registers client under name; the returned function unregisters it unless a later
// registration replaced it.
std::function<void()> RegisterTailscaleDnsClient(std::string name, DnsClientPtr client);

}  // namespace lunvo::dns
