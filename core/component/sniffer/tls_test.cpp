#include "component/sniffer/tls.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "component/sniffer/hello_builder_test_util.h"

namespace lunvo::component::sniffer {
namespace {

std::vector<uint8_t> readFixture(const std::string& name) {
  std::ifstream f("testdata/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

std::string outcome(const Result<std::string>& r) {
  return r ? "name " + *r : "error " + r.error().message();
}

// Real ClientHellos captured from openssl s_client and gnutls-cli (testdata/
// capture-client-hellos.sh), fed at every prefix length: a prefix never yields a name or reads
// past its end, and a cut record asks for exactly the record's length.
struct Capture {
  const char* file;
  const char* want;  // the outcome of the whole record
};

class CapturedHello : public testing::TestWithParam<Capture> {};

TEST_P(CapturedHello, EveryPrefix) {
  auto data = readFixture(GetParam().file);
  ASSERT_GT(data.size(), 5u) << "fixture missing";
  const size_t recordEnd = 5 + (size_t{data[3]} << 8 | data[4]);
  ASSERT_LE(recordEnd, data.size());
  for (size_t n = 0; n <= data.size(); ++n) {
    // A copy of exactly n bytes, so the sanitizers see any read past the end.
    std::vector<std::byte> prefix(n);
    if (n) std::memcpy(prefix.data(), data.data(), n);
    auto r = SniffTLS(prefix);
    if (n < 5) {
      EXPECT_EQ(outcome(r), "error not enough information for making a decision") << n;
    } else if (n < recordEnd) {
      ASSERT_FALSE(r) << n;
      EXPECT_EQ(NeedAtLeastLength(r.error()), recordEnd) << n;
      EXPECT_TRUE(r.error().Is(ErrNoClue()));
    } else {
      EXPECT_EQ(outcome(r), GetParam().want) << n;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Clients, CapturedHello,
    testing::Values(Capture{"openssl_example_com.bin", "name example.com"},
                    Capture{"openssl_tls12_sni.bin", "name tls12.example.org"},
                    Capture{"openssl_no_sni.bin", "error not TLS header"},
                    Capture{"gnutls_example_net.bin", "name www.example.net"}),
    [](const testing::TestParamInfo<Capture>& i) {
      std::string n = i.param.file;
      return n.substr(0, n.find('.'));
    });

// The handshake message alone, cut at every length: never a name before the end.
TEST(ReadClientHello, EveryPrefixOfTheMessage) {
  auto data = readFixture("gnutls_example_net.bin");
  ASSERT_GT(data.size(), 5u);
  std::vector<uint8_t> msg(data.begin() + 5, data.end());
  for (size_t n = 0; n < msg.size(); ++n) {
    std::vector<std::byte> prefix(n);
    if (n) std::memcpy(prefix.data(), msg.data(), n);
    EXPECT_FALSE(ReadClientHello(prefix)) << n;
  }
}

TEST(SniffTLS, Table) {
  using testutil::HelloOptions;
  auto hello = [](HelloOptions o) { return testutil::BuildTlsRecord(o); };
  struct Row {
    const char* name;
    std::vector<uint8_t> data;
    std::string want;
  };
  std::vector<uint8_t> announces600(5 + 95, 0);
  announces600[0] = 22;
  announces600[1] = 3;
  announces600[2] = 1;
  announces600[3] = 0x02;
  announces600[4] = 0x58;
  const std::vector<Row> rows = {
      {"plain", hello({.sni = "a.example"}), "name a.example"},
      {"case_kept", hello({.sni = "A.Example"}), "name A.Example"},
      {"trailing_dot", hello({.sni = "a.example."}), "error not client hello"},
      {"no_sni", hello({.sni = ""}), "error not TLS header"},
      {"session_33", hello({.sni = "a.example", .sessionIdLen = 33}),
       "error not enough information for making a decision"},
      {"session_32", hello({.sni = "a.example", .sessionIdLen = 32}), "name a.example"},
      {"odd_ciphers", hello({.sni = "a.example", .oddCiphers = true}), "error not client hello"},
      {"other_name_type_first", hello({.sni = "a.example", .otherNameFirst = true}),
       "name a.example"},
      {"extensions_length_mismatch", hello({.sni = "a.example", .extLenDelta = 1}),
       "error not client hello"},
      {"sni_list_length_mismatch", hello({.sni = "a.example", .sniListDelta = 1}),
       "error not client hello"},
      {"not_handshake", {23, 3, 3, 0, 1, 0}, "error not TLS header"},
      {"not_major_3", {22, 2, 0, 0, 1, 0}, "error not TLS header"},
      {"four_bytes", {22, 3, 1, 0}, "error not enough information for making a decision"},
      {"announces_600", announces600,
       "error not enough information for making a decision, need at least length: 605"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(outcome(SniffTLS(std::as_bytes(std::span(r.data)))), r.want) << r.name;
  }
}

TEST(TLSSniffer, Settings) {
  TLSSniffer s{Ports{}};
  EXPECT_EQ(s.Protocol(), "tls");
  EXPECT_TRUE(s.SupportPort(443));
  EXPECT_FALSE(s.SupportPort(8443));
}

}  // namespace
}  // namespace lunvo::component::sniffer

namespace lunvo::component::sniffer {
namespace {

// The need-more-data length is carried by the error, not read back from its text: every
// length comes back exactly, and errors that only look like one give none.
TEST(NeedAtLeastData, LengthIsCarriedNotParsed) {
  for (size_t n : {size_t{0}, size_t{5}, size_t{16389}, SIZE_MAX}) {
    const Error e = NeedAtLeastData(n, ErrNoClue());
    EXPECT_EQ(NeedAtLeastLength(e), n);
    EXPECT_EQ(e.message(), "not enough information for making a decision, need at least length: " + std::to_string(n));
    EXPECT_TRUE(e.Is(ErrNoClue()));
  }
  const std::vector<Error> lookalikes = {
      Error::New("not enough information for making a decision, need at least length: 9"),
      Errorf("%w", Error::New("x, need at least length: 9")),
      NeedAtLeastData(9, ErrNoClue()).wrap("outer"),  // recognised by its own type only
      Error(),
  };
  for (const auto& e : lookalikes) EXPECT_EQ(NeedAtLeastLength(e), std::nullopt) << e.message();
}

}  // namespace
}  // namespace lunvo::component::sniffer
