// The JSON form of Metadata that the connection listing sends to the application.

#include "constant/metadata.h"
#include "constant/metadata_fixture_test.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace lunvo::constant {
namespace {

using metadata_fixture::filledRecord;
using metadata_fixture::ip;

// Compares the whole string, so member order counts as well as values. A record with nothing
// filled in shows the empty forms: unset IPs are "", ports are the string "0", uid and dscp are
// plain numbers, and GeoIP lists are null.
TEST(MetadataJsonTest, FreshRecordExactForm) {
  Metadata m;
  m.NetWork = NetWork::TCP;
  m.Type = Type::HTTP;
  EXPECT_EQ(m.MarshalJSON(),
            R"({"network":"tcp","type":"HTTP","sourceIP":"","destinationIP":"","sourceGeoIP":null,)"
            R"("destinationGeoIP":null,"sourceIPASN":"","destinationIPASN":"","sourcePort":"0",)"
            R"("destinationPort":"0","inboundIP":"","inboundPort":"0","inboundName":"","inboundUser":"",)"
            R"("host":"","dnsMode":"normal","uid":0,"process":"","processPath":"","specialProxy":"",)"
            R"("specialRules":"","remoteDestination":"","dscp":0,"sniffHost":""})");
}

TEST(MetadataJsonTest, FilledRecordExactForm) {
  Metadata m = filledRecord();
  // Replaces the fixture's address with a zoned one, to show that the zone is kept in the output.
  m.DstIP = ip("fe80::1%eth0");
  // Set only so that the exact comparison would fail if a raw address were ever written out.
  m.RawDstAddr = std::make_shared<const Addr>(Addr::Tcp(AddrPort(ip("127.0.0.1"), 7890)));
  EXPECT_EQ(m.MarshalJSON(),
            R"({"network":"udp","type":"Tun","sourceIP":"10.0.0.2","destinationIP":"fe80::1%eth0",)"
            R"("sourceGeoIP":["lan"],"destinationGeoIP":["us","ca"],"sourceIPASN":"64512 Private",)"
            R"("destinationIPASN":"13335 Cloudflare","sourcePort":"5000","destinationPort":"443",)"
            R"("inboundIP":"127.0.0.1","inboundPort":"7890","inboundName":"mixed-in","inboundUser":"alice",)"
            R"("host":"example.com","dnsMode":"fake-ip","uid":1000,"process":"curl",)"
            R"("processPath":"/usr/bin/curl","specialProxy":"DIRECT","specialRules":"sub",)"
            R"("remoteDestination":"93.184.216.34","dscp":46,"sniffHost":"sniffed.example"})");
}

// Null means the lookup never ran, while an empty array means it ran and found nothing; only the
// destination list is filled here.
TEST(MetadataJsonTest, FilledButEmptyGeoListIsAnArray) {
  auto m = std::make_shared<Metadata>();
  m->DstGeoIP = std::vector<std::string>();
  auto j = m->ToJSON();
  EXPECT_TRUE(j["sourceGeoIP"].is_null());
  EXPECT_TRUE(j["destinationGeoIP"].is_array());
  EXPECT_TRUE(j["destinationGeoIP"].empty());
}

TEST(MetadataJsonTest, InvalidUtf8IsReplacedNotThrown) {
  Metadata m;
  // Four bytes: three letters and 0xFF, which can never occur in valid UTF-8.
  m.Process = std::string("bad\xff", 4);
  std::string out;
  ASSERT_NO_THROW(out = m.MarshalJSON());
  // EF BF BD is U+FFFD, the replacement character, standing where the bad byte was.
  EXPECT_NE(out.find("\"process\":\"bad\xEF\xBF\xBD\""), std::string::npos) << out;
}

}  // namespace
}  // namespace lunvo::constant
