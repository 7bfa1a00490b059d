/*
 * Checks the configuration parser and the address table through their public functions. Each test
 * applies text to a fresh DeviceConfig and inspects the result, including what a second text keeps
 * and what a refused text must not change. The routing test builds its tables from parsed text as
 * well, so it also covers the step from sections to peer indexes.
 */
#include "transport/wireguard/config.h"

#include <gtest/gtest.h>

namespace lunvo::transport::wireguard {
namespace {

const std::string kA(64, 'a');
// 62 zeros and "0b" make 31 zero bytes and a final 11, so a key decoded in reverse byte order
// would show up.
const std::string kB = std::string(62, '0') + "0b";
const std::string kC(64, 'c');

TEST(ConfigText, FullConfigurationThenUpdateOnly) {
  DeviceConfig cfg;
  const std::string text = "private_key=" + kA + "\npublic_key=" + kB + "\nendpoint=192.0.2.1:51820\npreshared_key=" +
                           kC + "\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\npersistent_keepalive_interval=25\n";
  ASSERT_TRUE(ApplyConfigText(cfg, text));
  ASSERT_TRUE(cfg.private_key);
  // Two 'a' digits give 10 << 4 | 10 = 0xaa.
  EXPECT_EQ((*cfg.private_key)[0], 0xaa);
  ASSERT_EQ(cfg.peers.size(), 1u);
  const auto& p = cfg.peers[0];
  EXPECT_EQ(p.public_key[31], 0x0b);
  EXPECT_EQ(p.public_key[0], 0x00);
  EXPECT_EQ(p.preshared_key[5], 0xcc);
  EXPECT_EQ(p.endpoint->String(), "192.0.2.1:51820");
  ASSERT_EQ(p.allowed_ips.size(), 2u);
  EXPECT_EQ(p.allowed_ips[1].String(), "::/0");
  EXPECT_EQ(p.persistent_keepalive, 25);

  // The refresh changes only the endpoint of a known peer and adds no unknown one.
  ASSERT_TRUE(ApplyConfigText(cfg, "public_key=" + kB + "\nupdate_only=true\nendpoint=[2001:db8::1]:443\n" +
                                       "public_key=" + kC + "\nupdate_only=true\nendpoint=192.0.2.9:1\n"));
  // The second section names an unknown peer with update_only, so its endpoint line must be
  // skipped along with it.
  ASSERT_EQ(cfg.peers.size(), 1u);
  EXPECT_EQ(cfg.peers[0].endpoint->String(), "[2001:db8::1]:443");
  // The prefixes survive because the update neither lists new ones nor asks for replacement.
  EXPECT_EQ(cfg.peers[0].allowed_ips.size(), 2u);
  EXPECT_EQ(cfg.peers[0].persistent_keepalive, 25);
}

TEST(ConfigText, AmneziaKeys) {
  DeviceConfig cfg;
  ASSERT_TRUE(ApplyConfigText(cfg, "private_key=" + kA +
                                       "\njc=4\njmin=40\njmax=70\ns1=15\ns2=18\ns3=20\ns4=8\nh1=1111\nh2=2222-2300\n"
                                       "h3=3333\nh4=4444\ni1=<b 0xf6ab3267fa><c><r 10>\nj1=<t>\nitime=120\n"));
  const auto& a = cfg.amnezia;
  EXPECT_TRUE(a.Enabled());
  EXPECT_EQ(a.jc, 4);
  EXPECT_EQ(a.jmin, 40);
  EXPECT_EQ(a.jmax, 70);
  EXPECT_EQ(a.s1 + a.s2 + a.s3 + a.s4, 15 + 18 + 20 + 8);
  // A range stays as text at this level, and "h2" lands at index 1.
  EXPECT_EQ(a.h[1], "2222-2300");
  EXPECT_EQ(a.i[0], "<b 0xf6ab3267fa><c><r 10>");
  EXPECT_EQ(a.j[0], "<t>");
  EXPECT_EQ(a.itime, 120);
}

// Each bad line follows a valid private_key line, so the parser has already changed its working
// copy when it fails. Finding 0xcc instead of 0xaa afterwards proves that the copy was discarded.
TEST(ConfigText, RefusedTextsLeaveConfigUnchanged) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"no equals", "private_key\n"},
      {"short key", "private_key=abcd\n"},
      {"not hex", "private_key=" + std::string(64, 'g') + "\n"},
      {"unknown device key", "colour=blue\n"},
      {"unknown peer key", "public_key=" + kB + "\nbogus=1\n"},
      {"bad endpoint", "public_key=" + kB + "\nendpoint=example.com:1\n"},
      {"bad prefix", "public_key=" + kB + "\nallowed_ip=10.0.0.0/33\n"},
      {"bad keepalive", "public_key=" + kB + "\npersistent_keepalive_interval=70000\n"},
      {"negative junk", "jc=-1\n"},
      {"bad update_only", "public_key=" + kB + "\nupdate_only=yes\n"},
  };
  for (const auto& c : cases) {
    DeviceConfig cfg;
    ASSERT_TRUE(ApplyConfigText(cfg, "private_key=" + kC + "\n"));
    EXPECT_FALSE(ApplyConfigText(cfg, "private_key=" + kA + "\n" + c.text)) << c.name;
    EXPECT_EQ((*cfg.private_key)[0], 0xcc) << c.name;
    // Several cases open a peer section before failing; that peer must not remain either.
    EXPECT_TRUE(cfg.peers.empty()) << c.name;
  }
}

TEST(AllowedIps, LongestPrefixWinsAndSourcesAreChecked) {
  DeviceConfig cfg;
  ASSERT_TRUE(ApplyConfigText(cfg, "public_key=" + kA + "\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\npublic_key=" + kB +
                                       "\nallowed_ip=10.1.0.0/16\nallowed_ip=2001:db8::/32\npublic_key=" + kC +
                                       "\nallowed_ip=10.1.2.3/32\n"));
  // Peer indexes follow the order of the sections: kA is 0, kB is 1 and kC is 2.
  AllowedIps t(cfg);
  struct Case {
    const char* ip;
    std::optional<std::size_t> peer;
  } cases[] = {
      {"8.8.8.8", 0}, {"10.1.9.9", 1}, {"10.1.2.3", 2}, {"10.1.2.4", 1}, {"2001:db8::5", 1},
      {"2001:db9::5", 0}, {"::ffff:10.1.2.3", 2},
  };
  // The last case is an IPv4 address in IPv6-mapped form, which must find the same /32 as its
  // plain form.
  for (const auto& c : cases) EXPECT_EQ(t.Lookup(*IpAddr::Parse(c.ip)), c.peer) << c.ip;

  DeviceConfig only;
  ASSERT_TRUE(ApplyConfigText(only, "public_key=" + kA + "\nallowed_ip=10.9.0.0/24\n"));
  AllowedIps o(only);
  // Without a default route, an address outside the prefix has no owner, and the other address
  // family has none either.
  EXPECT_FALSE(o.Lookup(*IpAddr::Parse("10.9.1.1")));
  EXPECT_FALSE(o.Lookup(*IpAddr::Parse("fd00::1")));

  // A bare 20-byte header: 0x45 is version 4 with five 32-bit words, and the last eight bytes are
  // the source and then the destination.
  const uint8_t v4[20] = {0x45, 0, 0, 20, 0, 0, 0, 0, 64, 17, 0, 0, 10, 9, 0, 7, 1, 2, 3, 4};
  EXPECT_EQ(PacketSource(v4).String(), "10.9.0.7");
  EXPECT_EQ(PacketDestination(v4).String(), "1.2.3.4");
  // Ten bytes cannot hold the fixed header, so the address stays unset although the version nibble
  // is valid.
  EXPECT_FALSE(PacketSource(std::span(v4, 10)).IsValid());
}

}  // namespace
}  // namespace lunvo::transport::wireguard
