/*
 * Holds the proxy core's settings as plain data records, with one table of fields per record that
 * the YAML and JSON readers share. Member initializers supply the fixed defaults, and Fields
 * passes a visitor both keys, the field name and a reference to the member, so a reader can fill
 * the record in place. A nested record reaches the visitor as a single member, and going deeper
 * means calling Fields on that member. UnmarshalRawConfig starts from DefaultRawConfig(), while
 * UnmarshalRawConfigJSONValue starts from ZeroRawConfig(), so the same missing key can give two
 * different results. Proxies, groups, providers, listeners and hosts stay undecoded YAML nodes for
 * later parsers.
 */
#pragma once
// The configuration exactly as a profile writes it: every top-level key with its type and
// default, read from YAML over the defaults (UnmarshalRawConfig) or from the JSON form the core
// command client receives (UnmarshalRawConfigJSON). Reading is not strict: unknown keys are
// ignored at every depth; a block that names some of its keys keeps the defaults of the others.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "common/base/error.h"
#include "common/base/netip.h"
#include "common/orderedmap/orderedmap.h"
#include "component/process/process.h"
#include "constant/dns.h"
#include "constant/tun.h"
#include "listener/config/auth_server.h"
#include "log/level.h"
#include "tunnel/tunnel.h"

namespace lunvo::config {

// A map from text keys to values of any kind that keeps document order.
using PolicyMap = common::orderedmap::OrderedMap<std::string, YAML::Node>;

// Each record lists its fields once, for every reader: f(yamlKey, jsonKey, fieldName, member).
// An empty jsonKey means the field has no JSON key and is known in JSON by its field name; a
// null yamlKey means the field has no YAML key.

struct RawCors {
  // By default one entry, "*". The zero record has an empty list here instead, so JSON decoded
  // over it without this key names no origin at all.
  std::vector<std::string> AllowOrigins{"*"};
  bool AllowPrivateNetwork = true;
  // Calls f once per field on the same visitor object, which is never forwarded or copied here, so
  // f may carry state such as a first error from one call to the next. The member arrives by
  // reference and f must accept every type used in the record, otherwise the call does not
  // compile. A new setting needs both a member and a call here: without the call its key counts as
  // unknown, is ignored without an error, and the default stays. Fields is not const, so a const
  // record cannot be walked directly.
  template <typename F> void Fields(F&& f) {
    f("allow-origins", "allow-origins", "AllowOrigins", AllowOrigins);
    f("allow-private-network", "allow-private-network", "AllowPrivateNetwork", AllowPrivateNetwork);
  }
};

// Nested in RawDNS with its own defaults, which hold for each key that is left out. For example, a
// fallback-filter block holding only "geoip: false" turns GeoIP off, while GeoIPCode is still "CN"
// and the three lists stay as they were.
struct RawFallbackFilter {
  bool GeoIP = true;
  std::string GeoIPCode = "CN";
  std::vector<std::string> IPCIDR;
  std::vector<std::string> Domain;
  std::vector<std::string> GeoSite;
  template <typename F> void Fields(F&& f) {
    f("geoip", "geoip", "GeoIP", GeoIP);
    f("geoip-code", "geoip-code", "GeoIPCode", GeoIPCode);
    f("ipcidr", "ipcidr", "IPCIDR", IPCIDR);
    f("domain", "domain", "Domain", Domain);
    f("geosite", "geosite", "GeoSite", GeoSite);
  }
};

// Resolver settings as written. Server entries, the listen address and the fake IP ranges are held
// as text, so the prefix and address checks that come with the Prefix and IpAddr types do not
// apply to them; the two mode fields are enumerations, where an unknown text fails the whole
// document.
struct RawDNS {
  bool Enable = false;
  bool PreferH3 = false;
  bool IPv6 = false;
  // Unsigned, so a negative number has no representation here, unlike the int64_t settings such as
  // FakeIPTTL and CacheMaxSize, whose type admits one.
  uint64_t IPv6Timeout = 100;
  bool UseHosts = true;
  bool UseSystemHosts = true;
  bool RespectRules = false;
  std::vector<std::string> NameServer;
  std::vector<std::string> Fallback;
  RawFallbackFilter FallbackFilter;
  std::string Listen;
  constant::DNSMode EnhancedMode = constant::DNSMode::Mapping;
  // Text of an IPv4 address with a 16-bit prefix: 32 - 16 leaves 16 host bits, a block of 65536
  // addresses. The IPv6 counterpart below starts empty, so this block has only an IPv4 range
  // unless the profile names another.
  std::string FakeIPRange = "198.18.0.1/16";
  std::string FakeIPRange6;
  std::vector<std::string> FakeIPFilter;
  constant::FilterMode FakeIPFilterMode = constant::FilterMode::BlackList;
  int64_t FakeIPTTL = 1;
  std::vector<std::string> DefaultNameserver;
  std::string CacheAlgorithm;
  int64_t CacheMaxSize = 0;
  // Kept in document order, which std::map would lose: policies written as "b" then "a" are walked
  // as "b", "a". Each value stays an undecoded node, so it may be a single scalar or a sequence,
  // and the code that uses the policy has to handle the kind it finds.
  PolicyMap NameServerPolicy;
  std::vector<std::string> ProxyServerNameserver;
  PolicyMap ProxyServerNameserverPolicy;
  std::vector<std::string> DirectNameServer;
  bool DirectNameServerFollowPolicy = false;
  template <typename F> void Fields(F&& f) {
    f("enable", "enable", "Enable", Enable);
    f("prefer-h3", "prefer-h3", "PreferH3", PreferH3);
    f("ipv6", "ipv6", "IPv6", IPv6);
    f("ipv6-timeout", "ipv6-timeout", "IPv6Timeout", IPv6Timeout);
    f("use-hosts", "use-hosts", "UseHosts", UseHosts);
    f("use-system-hosts", "use-system-hosts", "UseSystemHosts", UseSystemHosts);
    f("respect-rules", "respect-rules", "RespectRules", RespectRules);
    f("nameserver", "nameserver", "NameServer", NameServer);
    f("fallback", "fallback", "Fallback", Fallback);
    // Hands over the whole nested record rather than its fields; the visitor must recognise a
    // record type and call its Fields to reach "geoip" and the rest.
    f("fallback-filter", "fallback-filter", "FallbackFilter", FallbackFilter);
    f("listen", "listen", "Listen", Listen);
    f("enhanced-mode", "enhanced-mode", "EnhancedMode", EnhancedMode);
    f("fake-ip-range", "fake-ip-range", "FakeIPRange", FakeIPRange);
    f("fake-ip-range6", "fake-ip-range6", "FakeIPRange6", FakeIPRange6);
    f("fake-ip-filter", "fake-ip-filter", "FakeIPFilter", FakeIPFilter);
    f("fake-ip-filter-mode", "fake-ip-filter-mode", "FakeIPFilterMode", FakeIPFilterMode);
    f("fake-ip-ttl", "fake-ip-ttl", "FakeIPTTL", FakeIPTTL);
    f("default-nameserver", "default-nameserver", "DefaultNameserver", DefaultNameserver);
    f("cache-algorithm", "cache-algorithm", "CacheAlgorithm", CacheAlgorithm);
    f("cache-max-size", "cache-max-size", "CacheMaxSize", CacheMaxSize);
    f("nameserver-policy", "nameserver-policy", "NameServerPolicy", NameServerPolicy);
    f("proxy-server-nameserver", "proxy-server-nameserver", "ProxyServerNameserver", ProxyServerNameserver);
    f("proxy-server-nameserver-policy", "proxy-server-nameserver-policy", "ProxyServerNameserverPolicy",
      ProxyServerNameserverPolicy);
    f("direct-nameserver", "direct-nameserver", "DirectNameServer", DirectNameServer);
    f("direct-nameserver-follow-policy", "direct-nameserver-follow-policy", "DirectNameServerFollowPolicy",
      DirectNameServerFollowPolicy);
  }
};

// Time synchronisation settings. Port defaults to 123, the standard NTP port, but Server starts
// empty, so switching Enable on alone names no server in this record.
struct RawNTP {
  bool Enable = false;
  std::string Server;
  int64_t Port = 123;
  int64_t Interval = 30;
  std::string DialerProxy;
  bool WriteToSystem = false;
  template <typename F> void Fields(F&& f) {
    f("enable", "enable", "Enable", Enable);
    f("server", "server", "Server", Server);
    f("port", "port", "Port", Port);
    f("interval", "interval", "Interval", Interval);
    f("dialer-proxy", "dialer-proxy", "DialerProxy", DialerProxy);
    f("write-to-system", "write-to-system", "WriteToSystem", WriteToSystem);
  }
};

// Settings of the virtual network interface. Addresses and routes are typed as Prefix or IpAddr,
// so one invalid entry fails the reading of the whole profile, while the range and set lists are
// text whose form the type does not check.
struct RawTun {
  bool Enable = false;
  std::string Device;
  constant::TUNStack Stack = constant::TUNStack::GVisor;
  std::vector<std::string> DNSHijack{"0.0.0.0:53"};
  bool AutoRoute = true;
  bool AutoDetectInterface = true;
  uint32_t MTU = 0;
  bool GSO = false;
  uint32_t GSOMaxSize = 0;
  // The parse result is dereferenced without a test, so the literal must be a valid prefix; this
  // runs for each record built with default initializers. The /126 leaves 128 - 126 = 2 host bits,
  // that is four addresses ending in ::0 to ::3, with ::1 as the address given.
  std::vector<Prefix> Inet6Address{*Prefix::Parse("fdfe:dcba:9876::1/126")};
  int64_t IPRoute2TableIndex = 0;
  int64_t IPRoute2RuleIndex = 0;
  bool AutoRedirect = false;
  uint32_t AutoRedirectInputMark = 0;
  uint32_t AutoRedirectOutputMark = 0;
  int64_t AutoRedirectIPRoute2FallbackRuleIndex = 0;
  std::vector<IpAddr> LoopbackAddress;
  bool StrictRoute = false;
  std::vector<Prefix> RouteAddress;
  std::vector<std::string> RouteAddressSet;
  std::vector<Prefix> RouteExcludeAddress;
  std::vector<std::string> RouteExcludeAddressSet;
  std::vector<std::string> IncludeInterface;
  std::vector<std::string> ExcludeInterface;
  // Single ids are numbers and ranges are separate text lists; the port lists below follow the
  // same split. The number types set the limits: an id must fit 32 bits, and a port 16 bits, so
  // 65535 fits and 65536 does not.
  std::vector<uint32_t> IncludeUID;
  std::vector<std::string> IncludeUIDRange;
  std::vector<uint32_t> ExcludeUID;
  std::vector<std::string> ExcludeUIDRange;
  std::vector<uint16_t> ExcludeSrcPort;
  std::vector<std::string> ExcludeSrcPortRange;
  std::vector<uint16_t> ExcludeDstPort;
  std::vector<std::string> ExcludeDstPortRange;
  std::vector<int64_t> IncludeAndroidUser;
  std::vector<std::string> IncludePackage;
  std::vector<std::string> ExcludePackage;
  std::vector<std::string> IncludeMACAddress;
  std::vector<std::string> ExcludeMACAddress;
  bool EndpointIndependentNat = false;
  int64_t UDPTimeout = 0;
  bool DisableICMPForwarding = false;
  int64_t FileDescriptor = 0;
  // Prefix holds either address family, as RouteAddress and the default of LanAllowedIPs show, so
  // the type alone does not keep an IPv6 prefix out of the two Inet4 lists or an IPv4 prefix out
  // of the Inet6 lists.
  std::vector<Prefix> Inet4RouteAddress;
  std::vector<Prefix> Inet6RouteAddress;
  std::vector<Prefix> Inet4RouteExcludeAddress;
  std::vector<Prefix> Inet6RouteExcludeAddress;
  // True by default, yet a false value is left out of the JSON form. Decoding that JSON over the
  // zero record gives false again, whereas decoding it over the defaults gives true, so the choice
  // of reader matters when a written record is read back.
  bool RecvMsgX = true;
  bool SendMsgX = false;
  template <typename F> void Fields(F&& f) {
    f("enable", "enable", "Enable", Enable);
    f("device", "device", "Device", Device);
    f("stack", "stack", "Stack", Stack);
    f("dns-hijack", "dns-hijack", "DNSHijack", DNSHijack);
    f("auto-route", "auto-route", "AutoRoute", AutoRoute);
    // JSON knows this switch only as "AutoDetectInterface". A JSON document that spells it
    // "auto-detect-interface" has that key ignored, and the value stays true over the defaults or
    // false over the zero record.
    f("auto-detect-interface", "", "AutoDetectInterface", AutoDetectInterface);
    // From this key on the JSON form drops empty, false and zero values, so the position of a
    // field in the list carries meaning: a field added above it is one that is always written, and
    // a field added below it falls among those that may be missing.
    f("mtu", "mtu", "MTU", MTU);
    f("gso", "gso", "GSO", GSO);
    f("gso-max-size", "gso-max-size", "GSOMaxSize", GSOMaxSize);
    f("inet6-address", "inet6-address", "Inet6Address", Inet6Address);
    f("iproute2-table-index", "iproute2-table-index", "IPRoute2TableIndex", IPRoute2TableIndex);
    f("iproute2-rule-index", "iproute2-rule-index", "IPRoute2RuleIndex", IPRoute2RuleIndex);
    f("auto-redirect", "auto-redirect", "AutoRedirect", AutoRedirect);
    f("auto-redirect-input-mark", "auto-redirect-input-mark", "AutoRedirectInputMark", AutoRedirectInputMark);
    f("auto-redirect-output-mark", "auto-redirect-output-mark", "AutoRedirectOutputMark", AutoRedirectOutputMark);
    f("auto-redirect-iproute2-fallback-rule-index", "auto-redirect-iproute2-fallback-rule-index",
      "AutoRedirectIPRoute2FallbackRuleIndex", AutoRedirectIPRoute2FallbackRuleIndex);
    f("loopback-address", "loopback-address", "LoopbackAddress", LoopbackAddress);
    f("strict-route", "strict-route", "StrictRoute", StrictRoute);
    f("route-address", "route-address", "RouteAddress", RouteAddress);
    f("route-address-set", "route-address-set", "RouteAddressSet", RouteAddressSet);
    f("route-exclude-address", "route-exclude-address", "RouteExcludeAddress", RouteExcludeAddress);
    f("route-exclude-address-set", "route-exclude-address-set", "RouteExcludeAddressSet", RouteExcludeAddressSet);
    f("include-interface", "include-interface", "IncludeInterface", IncludeInterface);
    f("exclude-interface", "exclude-interface", "ExcludeInterface", ExcludeInterface);
    f("include-uid", "include-uid", "IncludeUID", IncludeUID);
    f("include-uid-range", "include-uid-range", "IncludeUIDRange", IncludeUIDRange);
    f("exclude-uid", "exclude-uid", "ExcludeUID", ExcludeUID);
    f("exclude-uid-range", "exclude-uid-range", "ExcludeUIDRange", ExcludeUIDRange);
    f("exclude-src-port", "exclude-src-port", "ExcludeSrcPort", ExcludeSrcPort);
    f("exclude-src-port-range", "exclude-src-port-range", "ExcludeSrcPortRange", ExcludeSrcPortRange);
    f("exclude-dst-port", "exclude-dst-port", "ExcludeDstPort", ExcludeDstPort);
    f("exclude-dst-port-range", "exclude-dst-port-range", "ExcludeDstPortRange", ExcludeDstPortRange);
    f("include-android-user", "include-android-user", "IncludeAndroidUser", IncludeAndroidUser);
    f("include-package", "include-package", "IncludePackage", IncludePackage);
    f("exclude-package", "exclude-package", "ExcludePackage", ExcludePackage);
    f("include-mac-address", "include-mac-address", "IncludeMACAddress", IncludeMACAddress);
    f("exclude-mac-address", "exclude-mac-address", "ExcludeMACAddress", ExcludeMACAddress);
    f("endpoint-independent-nat", "endpoint-independent-nat", "EndpointIndependentNat", EndpointIndependentNat);
    f("udp-timeout", "udp-timeout", "UDPTimeout", UDPTimeout);
    f("disable-icmp-forwarding", "disable-icmp-forwarding", "DisableICMPForwarding", DisableICMPForwarding);
    // The exception among the keys after "mtu": a value of 0 is still written to JSON, so a reader
    // of that form always finds the key.
    f("file-descriptor", "file-descriptor", "FileDescriptor", FileDescriptor);
    f("inet4-route-address", "inet4-route-address", "Inet4RouteAddress", Inet4RouteAddress);
    f("inet6-route-address", "inet6-route-address", "Inet6RouteAddress", Inet6RouteAddress);
    f("inet4-route-exclude-address", "inet4-route-exclude-address", "Inet4RouteExcludeAddress", Inet4RouteExcludeAddress);
    f("inet6-route-exclude-address", "inet6-route-exclude-address", "Inet6RouteExcludeAddress", Inet6RouteExcludeAddress);
    f("recvmsgx", "recvmsgx", "RecvMsgX", RecvMsgX);
    f("sendmsgx", "sendmsgx", "SendMsgX", SendMsgX);
  }
};

// Settings of the TUIC listener. The first three keys are always present in the JSON form, but
// "users" and those after it vanish when empty or zero. A MaxIdleTime of 0 is therefore written as
// no key at all: read over the zero record it is 0 again, read over the defaults it becomes 15000.
struct RawTuicServer {
  bool Enable = false;
  std::string Listen;
  std::vector<std::string> Token;
  // A std::map, so users are walked in sorted name order and not in the order of the profile.
  std::map<std::string, std::string> Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string CongestionController;
  int64_t MaxIdleTime = 15000;
  int64_t AuthenticationTimeout = 1000;
  std::vector<std::string> ALPN{"h3"};
  int64_t MaxUdpRelayPacketSize = 1500;
  int64_t CWND = 0;
  template <typename F> void Fields(F&& f) {
    f("enable", "enable", "Enable", Enable);
    f("listen", "listen", "Listen", Listen);
    f("token", "token", "Token", Token);
    f("users", "users", "Users", Users);
    f("certificate", "certificate", "Certificate", Certificate);
    f("private-key", "private-key", "PrivateKey", PrivateKey);
    f("congestion-controller", "congestion-controller", "CongestionController", CongestionController);
    f("max-idle-time", "max-idle-time", "MaxIdleTime", MaxIdleTime);
    f("authentication-timeout", "authentication-timeout", "AuthenticationTimeout", AuthenticationTimeout);
    f("alpn", "alpn", "ALPN", ALPN);
    f("max-udp-relay-packet-size", "max-udp-relay-packet-size", "MaxUdpRelayPacketSize", MaxUdpRelayPacketSize);
    f("cwnd", "cwnd", "CWND", CWND);
  }
};

// DnsRedirect is true even while Enable is false, so code must look at Enable first and not take
// the other fields as a sign that the block is in use.
struct RawIPTables {
  bool Enable = false;
  std::string InboundInterface = "lo";
  std::vector<std::string> Bypass;
  bool DnsRedirect = true;
  template <typename F> void Fields(F&& f) {
    f("enable", "enable", "Enable", Enable);
    f("inbound-interface", "inbound-interface", "InboundInterface", InboundInterface);
    f("bypass", "bypass", "Bypass", Bypass);
    f("dns-redirect", "dns-redirect", "DnsRedirect", DnsRedirect);
  }
};

// None of these fields has a JSON key, so JSON must use the field names, for example
// "QUICDisableECN". The YAML spelling "quic-disable-ecn" in JSON is ignored, and over the defaults
// the switch stays true.
struct RawExperimental {
  std::vector<std::string> Fingerprints;
  bool QUICDisableGSO = false;
  bool QUICDisableECN = true;
  bool IP4PEnable = false;
  template <typename F> void Fields(F&& f) {
    f("fingerprints", "", "Fingerprints", Fingerprints);
    f("quic-disable-gso", "", "QUICDisableGSO", QUICDisableGSO);
    f("quic-disable-ecn", "", "QUICDisableECN", QUICDisableECN);
    f("dialer-ip4p-convert", "", "IP4PEnable", IP4PEnable);
  }
};

// The two switches have opposite defaults: a profile without this block still has StoreSelected on
// and StoreFakeIP off.
struct RawProfile {
  bool StoreSelected = true;
  bool StoreFakeIP = false;
  template <typename F> void Fields(F&& f) {
    f("store-selected", "store-selected", "StoreSelected", StoreSelected);
    f("store-fake-ip", "store-fake-ip", "StoreFakeIP", StoreFakeIP);
  }
};

// Four plain texts. The keys "geoip" and "geosite" also occur in the DNS fallback filter, where
// they are a switch and a list; the enclosing block decides which kind of value is valid.
struct RawGeoXUrl {
  std::string GeoIp, Mmdb, ASN, GeoSite;
  template <typename F> void Fields(F&& f) {
    f("geoip", "geoip", "GeoIp", GeoIp);
    f("mmdb", "mmdb", "Mmdb", Mmdb);
    f("asn", "asn", "ASN", ASN);
    f("geosite", "geosite", "GeoSite", GeoSite);
  }
};

struct RawSniffingConfig {
  std::vector<std::string> Ports;
  // Has three states: empty when the entry does not name the key, otherwise true or false as
  // written. A plain bool would make a missing key look like an explicit false, and the
  // sniffer-wide OverrideDest, which defaults to true, could no longer be told apart from a
  // setting made for one entry.
  std::optional<bool> OverrideDest;
  template <typename F> void Fields(F&& f) {
    f("ports", "ports", "Ports", Ports);
    f("override-destination", "override-destination", "OverrideDest", OverrideDest);
  }
};

struct RawSniffer {
  bool Enable = false;
  bool OverrideDest = true;
  std::vector<std::string> Sniffing;
  std::vector<std::string> ForceDomain;
  std::vector<std::string> SkipSrcAddress;
  std::vector<std::string> SkipDstAddress;
  std::vector<std::string> SkipDomain;
  std::vector<std::string> Ports;
  bool ForceDnsMapping = true;
  bool ParsePureIp = true;
  // Entries by name, walked in sorted order because of std::map. The values are records, so the
  // visitor has to build a RawSniffingConfig for each name and walk its Fields in turn.
  std::map<std::string, RawSniffingConfig> Sniff;
  template <typename F> void Fields(F&& f) {
    f("enable", "enable", "Enable", Enable);
    f("override-destination", "override-destination", "OverrideDest", OverrideDest);
    f("sniffing", "sniffing", "Sniffing", Sniffing);
    f("force-domain", "force-domain", "ForceDomain", ForceDomain);
    f("skip-src-address", "skip-src-address", "SkipSrcAddress", SkipSrcAddress);
    f("skip-dst-address", "skip-dst-address", "SkipDstAddress", SkipDstAddress);
    f("skip-domain", "skip-domain", "SkipDomain", SkipDomain);
    // The key and the member differ in name: "port-whitelist" fills this list, while "ports" is
    // the key inside a single "sniff" entry and is unknown at this level.
    f("port-whitelist", "port-whitelist", "Ports", Ports);
    f("force-dns-mapping", "force-dns-mapping", "ForceDnsMapping", ForceDnsMapping);
    f("parse-pure-ip", "parse-pure-ip", "ParsePureIp", ParsePureIp);
    f("sniff", "sniff", "Sniff", Sniff);
  }
};

// Certificates and keys are kept as the text the profile gives, and ClientAuthType is also text
// and not an enumeration, so an unknown type is not refused by the enumeration check that covers
// fields such as Mode.
struct RawTLS {
  std::string Certificate, PrivateKey, ClientAuthType, ClientAuthCert, EchKey;
  std::vector<std::string> CustomTrustCert;
  template <typename F> void Fields(F&& f) {
    f("certificate", "certificate", "Certificate", Certificate);
    f("private-key", "private-key", "PrivateKey", PrivateKey);
    f("client-auth-type", "client-auth-type", "ClientAuthType", ClientAuthType);
    f("client-auth-cert", "client-auth-cert", "ClientAuthCert", ClientAuthCert);
    f("ech-key", "ech-key", "EchKey", EchKey);
    // The key's spelling is part of the profile format.
    f("custom-certifactes", "custom-certifactes", "CustomTrustCert", CustomTrustCert);
  }
};

struct RawTarvoForAndroid {
  bool AppendSystemDNS = false;
  // Kept as text and not compiled here, so the field's type does not reject a malformed pattern.
  std::string UiSubtitlePattern;
  template <typename F> void Fields(F&& f) {
    f("append-system-dns", "append-system-dns", "AppendSystemDNS", AppendSystemDNS);
    f("ui-subtitle-pattern", "ui-subtitle-pattern", "UiSubtitlePattern", UiSubtitlePattern);
  }
};

// The root record. Build it with DefaultRawConfig() or ZeroRawConfig(), not with RawConfig{}: the
// initializers alone give neither the current geodata mode nor the empty hosts map, and they are
// not zero values either. Copying the record copies its YAML nodes as handles to the same data, so
// an in-place change to a node in one copy shows in the other; YAML::Clone gives an independent
// node.
struct RawConfig {
  // Wider than a port number, so the type itself lets 70000 or -1 through; code that opens a port
  // must check the range.
  int64_t Port = 0, SocksPort = 0, RedirPort = 0, TProxyPort = 0, MixedPort = 0;
  std::string ShadowSocksConfig, VmessConfig;
  bool InboundTfo = false, InboundMPTCP = false;
  std::vector<std::string> Authentication;
  std::vector<Prefix> SkipAuthPrefixes;
  // A zero-length prefix matches every address of its family, so the pair covers all of IPv4 and
  // IPv6. Both literals must parse, since the results are dereferenced without a test.
  std::vector<Prefix> LanAllowedIPs{*Prefix::Parse("0.0.0.0/0"), *Prefix::Parse("::/0")};
  std::vector<Prefix> LanDisAllowedIPs;
  bool AllowLan = false;
  std::string BindAddress = "*";
  tunnel::TunnelMode Mode = tunnel::TunnelMode::Rule;
  bool UnifiedDelay = false;
  // The member takes the name of its type, which it hides inside the record, so the type has to be
  // written with its namespace. FindProcessMode below needs the same.
  log::LogLevel LogLevel = log::LogLevel::Info;
  bool IPv6 = true;
  std::string ExternalController, ExternalControllerPipe, ExternalControllerUnix, ExternalControllerTLS;
  RawCors ExternalControllerCors;
  std::string ExternalUI, ExternalUIURL, ExternalUIName, ExternalDohServer, Secret;
  std::string Interface;
  int64_t RoutingMark = 0;
  std::vector<listener::config::Tunnel> Tunnels;
  bool GeoAutoUpdate = false;
  int64_t GeoUpdateInterval = 24;
  // Only a placeholder for default records: DefaultRawConfig() replaces it with the mode in force,
  // so two calls can differ if the general settings change in between.
  bool GeodataMode = false;
  std::string GeodataLoader = "memconservative";
  std::string GeositeMatcher;
  bool TCPConcurrent = false;
  component::process::FindProcessMode FindProcessMode = component::process::FindProcessMode::Strict;
  std::string GlobalClientFingerprint;
  std::string GlobalUA;
  bool ETagSupport = true;
  int64_t KeepAliveIdle = 0, KeepAliveInterval = 0;
  bool DisableKeepAlive = false;
  YAML::Node ProxyProvider;  // map of name to option map; null when absent
  YAML::Node RuleProvider;   // map of name to option map; null when absent
  // Entries stay nodes because their options depend on the kind of proxy. Aliases in the profile
  // make several entries share one node, which is cheap in memory here, but the JSON form writes
  // each reference out in full: nine levels of nine aliases would be 9^9 = 387420489 leaves. The
  // node budget applied while reading keeps such documents from getting this far.
  std::vector<YAML::Node> Proxy;
  std::vector<YAML::Node> ProxyGroup;
  std::vector<std::string> Rule;
  // The named lists are walked in sorted name order, but each list keeps its rules in the order
  // written.
  std::map<std::string, std::vector<std::string>> SubRules;
  std::vector<YAML::Node> Listeners;
  // This initializer leaves a null node; the empty map comes from DefaultRawConfig(), so code that
  // builds the record another way must be ready for null.
  YAML::Node Hosts;  // map of pattern to value; an empty map by default
  RawDNS DNS;
  RawNTP NTP;
  RawTun Tun;
  RawTuicServer TuicServer;
  RawIPTables IPTables;
  RawExperimental Experimental;
  RawProfile Profile;
  RawGeoXUrl GeoXUrl;
  RawSniffer Sniffer;
  RawTLS TLS;
  RawTarvoForAndroid TarvoForAndroid;

  // The starting point of a walk over the whole profile. For "dns: {enable: true}" the visitor is
  // called with "dns" and the DNS member, then calls DNS.Fields and is called with "enable" and
  // that record's Enable. Keep the calls in member order, since the JSON form promises its keys in
  // the order of the record.
  template <typename F> void Fields(F&& f) {
    f("port", "port", "Port", Port);
    f("socks-port", "socks-port", "SocksPort", SocksPort);
    f("redir-port", "redir-port", "RedirPort", RedirPort);
    f("tproxy-port", "tproxy-port", "TProxyPort", TProxyPort);
    f("mixed-port", "mixed-port", "MixedPort", MixedPort);
    f("ss-config", "ss-config", "ShadowSocksConfig", ShadowSocksConfig);
    f("vmess-config", "vmess-config", "VmessConfig", VmessConfig);
    f("inbound-tfo", "inbound-tfo", "InboundTfo", InboundTfo);
    f("inbound-mptcp", "inbound-mptcp", "InboundMPTCP", InboundMPTCP);
    f("authentication", "authentication", "Authentication", Authentication);
    f("skip-auth-prefixes", "skip-auth-prefixes", "SkipAuthPrefixes", SkipAuthPrefixes);
    f("lan-allowed-ips", "lan-allowed-ips", "LanAllowedIPs", LanAllowedIPs);
    f("lan-disallowed-ips", "lan-disallowed-ips", "LanDisAllowedIPs", LanDisAllowedIPs);
    f("allow-lan", "allow-lan", "AllowLan", AllowLan);
    f("bind-address", "bind-address", "BindAddress", BindAddress);
    f("mode", "mode", "Mode", Mode);
    f("unified-delay", "unified-delay", "UnifiedDelay", UnifiedDelay);
    f("log-level", "log-level", "LogLevel", LogLevel);
    f("ipv6", "ipv6", "IPv6", IPv6);
    f("external-controller", "external-controller", "ExternalController", ExternalController);
    f("external-controller-pipe", "external-controller-pipe", "ExternalControllerPipe", ExternalControllerPipe);
    f("external-controller-unix", "external-controller-unix", "ExternalControllerUnix", ExternalControllerUnix);
    f("external-controller-tls", "external-controller-tls", "ExternalControllerTLS", ExternalControllerTLS);
    f("external-controller-cors", "external-controller-cors", "ExternalControllerCors", ExternalControllerCors);
    f("external-ui", "external-ui", "ExternalUI", ExternalUI);
    f("external-ui-url", "external-ui-url", "ExternalUIURL", ExternalUIURL);
    f("external-ui-name", "external-ui-name", "ExternalUIName", ExternalUIName);
    f("external-doh-server", "external-doh-server", "ExternalDohServer", ExternalDohServer);
    f("secret", "secret", "Secret", Secret);
    f("interface-name", "interface-name", "Interface", Interface);
    f("routing-mark", "routing-mark", "RoutingMark", RoutingMark);
    // In YAML an entry may be one line: "tcp/udp,:6553,host:53,p" gives the networks tcp and udp,
    // the address ":6553", the target "host:53" and the proxy "p", and without the last part no
    // proxy is named. See UnmarshalTunnel; JSON entries use the field names instead.
    f("tunnels", "tunnels", "Tunnels", Tunnels);
    f("geo-auto-update", "geo-auto-update", "GeoAutoUpdate", GeoAutoUpdate);
    f("geo-update-interval", "geo-update-interval", "GeoUpdateInterval", GeoUpdateInterval);
    f("geodata-mode", "geodata-mode", "GeodataMode", GeodataMode);
    f("geodata-loader", "geodata-loader", "GeodataLoader", GeodataLoader);
    f("geosite-matcher", "geosite-matcher", "GeositeMatcher", GeositeMatcher);
    f("tcp-concurrent", "tcp-concurrent", "TCPConcurrent", TCPConcurrent);
    f("find-process-mode", "find-process-mode", "FindProcessMode", FindProcessMode);
    f("global-client-fingerprint", "global-client-fingerprint", "GlobalClientFingerprint", GlobalClientFingerprint);
    f("global-ua", "global-ua", "GlobalUA", GlobalUA);
    f("etag-support", "etag-support", "ETagSupport", ETagSupport);
    f("keep-alive-idle", "keep-alive-idle", "KeepAliveIdle", KeepAliveIdle);
    f("keep-alive-interval", "keep-alive-interval", "KeepAliveInterval", KeepAliveInterval);
    f("disable-keep-alive", "disable-keep-alive", "DisableKeepAlive", DisableKeepAlive);
    f("proxy-providers", "proxy-providers", "ProxyProvider", ProxyProvider);
    f("rule-providers", "rule-providers", "RuleProvider", RuleProvider);
    f("proxies", "proxies", "Proxy", Proxy);
    f("proxy-groups", "proxy-groups", "ProxyGroup", ProxyGroup);
    // The one top-level field whose YAML and JSON keys differ. As unknown keys are ignored, JSON
    // that says "rules" does not fail but leaves the list without those rules.
    f("rules", "rule", "Rule", Rule);
    f("sub-rules", "sub-rules", "SubRules", SubRules);
    f("listeners", "listeners", "Listeners", Listeners);
    f("hosts", "hosts", "Hosts", Hosts);
    f("dns", "dns", "DNS", DNS);
    f("ntp", "ntp", "NTP", NTP);
    f("tun", "tun", "Tun", Tun);
    f("tuic-server", "tuic-server", "TuicServer", TuicServer);
    f("iptables", "iptables", "IPTables", IPTables);
    f("experimental", "experimental", "Experimental", Experimental);
    f("profile", "profile", "Profile", Profile);
    f("geox-url", "geox-url", "GeoXUrl", GeoXUrl);
    f("sniffer", "sniffer", "Sniffer", Sniffer);
    f("tls", "tls", "TLS", TLS);
    f("tarvo-for-android", "tarvo-for-android", "TarvoForAndroid", TarvoForAndroid);
  }
};

// A new record with every default; its lists and maps are its own. "geodata-mode" is the
// geodata mode of the general settings in force at the moment of the call.
RawConfig DefaultRawConfig();

// The record read from a YAML document over DefaultRawConfig(). A syntax error keeps the
// reader's line and column in its text; a value of the wrong kind, an invalid prefix or
// address, or an unknown enumeration text fails the whole document.
Result<RawConfig> UnmarshalRawConfig(std::string_view yaml);
// The same record from its JSON form: "rule" instead of "rules"; keys matched without regard
// to letter case; the experimental switches, the tunnel entries' fields and the TUN
// auto-detect switch known only by their field names.
Result<RawConfig> UnmarshalRawConfigJSON(std::string_view json);
// Every field at its type's zero value (false, 0, empty, null, member 0 of an enumeration).
RawConfig ZeroRawConfig();
// The JSON form decoded over ZeroRawConfig(): keys left out keep their zero value.
Result<RawConfig> UnmarshalRawConfigJSONValue(const nlohmann::ordered_json& j);

// The JSON form the core writes: the reader's JSON keys in the record's order ("rule", the
// field names of the experimental switches, tunnel entries and TUN auto-detect switch); lists
// and maps whose default is "none" are null when empty, the others [] or {}; the TUIC-server
// keys "users" to "cwnd" and the TUN keys from "mtu" on, except "file-descriptor", are left
// out when empty, false or 0. MarshalRawConfigJSON is the compact text with "<", ">" and "&"
// escaped.
nlohmann::ordered_json RawConfigJSON(const RawConfig& c);
// The escapes decode to the same characters, so a JSON parser gets the values of RawConfigJSON(c),
// but the text can differ from that object's own dump(); compare parsed values and not the two
// strings.
std::string MarshalRawConfigJSON(const RawConfig& c);

// One "tunnels" entry from YAML: a one-line text "network[/network],address,target[,proxy]"
// or a map with "network", "address", "target" and "proxy" taken as written.
Result<listener::config::Tunnel> UnmarshalTunnel(const YAML::Node& node);

}  // namespace lunvo::config
