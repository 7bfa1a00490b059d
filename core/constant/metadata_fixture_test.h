// Shared fixtures for the Metadata tests: a parse-or-fail address helper and a record with
// every field set to a distinct value, so a test can tell which field went where.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "constant/metadata.h"

namespace lunvo::constant::metadata_fixture {

// The address in `text`; a text that does not parse fails the calling test.
inline IpAddr ip(std::string_view text) {
  auto parsed = IpAddr::Parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(IpAddr());
}

inline Metadata filledRecord() {
  Metadata m;
  m.NetWork = NetWork::UDP;
  m.Type = Type::Tun;
  m.SrcIP = ip("10.0.0.2");
  m.DstIP = ip("2001:db8::1");
  m.SrcGeoIP = std::vector<std::string>{"lan"};
  m.DstGeoIP = std::vector<std::string>{"us", "ca"};
  m.SrcIPASN = "64512 Private";
  m.DstIPASN = "13335 Cloudflare";
  m.SrcPort = 5000;
  m.DstPort = 443;
  m.InIP = ip("127.0.0.1");
  m.InPort = 7890;
  m.InName = "mixed-in";
  m.InUser = "alice";
  m.Host = "example.com";
  m.DNSMode = DNSMode::FakeIP;
  m.Uid = 1000;
  m.Process = "curl";
  m.ProcessPath = "/usr/bin/curl";
  m.SpecialProxy = "DIRECT";
  m.SpecialRules = "sub";
  m.RemoteDst = "93.184.216.34";
  m.DSCP = 46;
  m.RawSrcAddr = std::make_shared<const Addr>(Addr::Udp(AddrPort(ip("10.0.0.2"), 5000)));
  m.SniffHost = "sniffed.example";
  return m;
}

}  // namespace lunvo::constant::metadata_fixture
