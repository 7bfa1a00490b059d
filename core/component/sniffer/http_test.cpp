/*
 * Runs a table of requests through SniffHTTP, turning each result into one string so that hosts
 * and error messages are compared in the same way. A second test checks the sniffer class itself:
 * its protocol name, its network, and which ports it accepts with an empty port list and with a
 * given one.
 */
#include "component/sniffer/http.h"

#include <gtest/gtest.h>

#include "common/base/testing/testing.h"

namespace lunvo::component::sniffer {
namespace {

using common::base::testing::bytes;

// The prefix keeps a host apart from an error whose message has the same text.
std::string outcome(const Result<std::string>& r) {
  return r ? "host " + *r : "error " + r.error().message();
}

TEST(SniffHTTP, Table) {
  struct Row {
    const char* name;
    std::string data;
    std::string want;
  };
  // The tls_bytes row gives its length of 5 because the literal holds a zero byte, where the
  // std::string constructor would otherwise stop. Its digits stand in a separate literal, since a
  // digit right after \x10 would be read as part of that escape.
  const std::vector<Row> rows = {
      {"host_with_port", "GET / HTTP/1.1\r\nHost: Example.COM:8080\r\n\r\n", "host example.com"},
      {"host_plain", "POST /x HTTP/1.1\r\nUser-Agent: t\r\nhost:  a.example \r\n\r\n",
       "host a.example"},
      {"lowercase_method", "get / HTTP/1.1\r\nHost: a.example\r\n\r\n", "host a.example"},
      {"ipv6_with_port", "get / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", "error host is ip"},
      {"ipv4_with_port", "GET / HTTP/1.1\r\nHost: 1.2.3.4:80\r\n\r\n", "error host is ip"},
      {"ipv4_bare", "GET / HTTP/1.1\r\nHost: 1.2.3.4\r\n\r\n", "error host is ip"},
      {"ipv6_bracketed_no_port", "GET / HTTP/1.1\r\nHost: [::1]\r\n\r\n", "error host is ip"},
      {"brackets_kept", "GET / HTTP/1.1\r\nHost: [example]\r\n\r\n", "host [example]"},
      {"ipv6_unbracketed", "GET / HTTP/1.1\r\nHost: ::1\r\n\r\n",
       "error address ::1: too many colons in address"},
      {"put_alone", "PUT", "error not enough information for making a decision"},
      {"empty", "", "error not enough information for making a decision"},
      {"not_method", "HELLO WORLD\r\n", "error not an HTTP method"},
      {"tls_bytes", std::string("\x16\x03\x01\x00\x10", 5) + "0123456789", "error not an HTTP method"},
      // The walk stops only at a line of length 0: a line holding "\r" does not end it.
      {"host_after_blank_cr_line", "GET / HTTP/1.1\r\nA: b\r\n\r\nHost: late.example\r\n",
       "host late.example"},
      {"host_after_empty_line", "GET / HTTP/1.1\nA: b\n\nHost: late.example\n",
       "error not enough information for making a decision"},
      {"space_before_colon", "GET / HTTP/1.1\r\nHost : a.example\r\n\r\n",
       "error not enough information for making a decision"},
      {"no_host", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n",
       "error not enough information for making a decision"},
      {"no_line_feed", "GET / HTTP/1.1", "error not enough information for making a decision"},
      {"line_without_colon_skipped", "GET / HTTP/1.1\r\nbogus\r\nHOST: b.example\r\n",
       "host b.example"},
      {"last_line_without_newline", "GET / HTTP/1.1\r\nHost: tail.example", "host tail.example"},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch, and the streamed name tells which row
  // failed.
  for (const auto& r : rows) EXPECT_EQ(outcome(SniffHTTP(bytes(r.data))), r.want) << r.name;
}

TEST(HTTPSniffer, Settings) {
  // An empty port list falls back to port 80 alone, so 8080 is refused.
  HTTPSniffer s{Ports{}};
  EXPECT_EQ(s.Protocol(), "http1");
  EXPECT_EQ(s.SupportNetwork(), NetWork::TCP);
  EXPECT_TRUE(s.SupportPort(80));
  EXPECT_FALSE(s.SupportPort(8080));
  // A given list replaces the default instead of adding to it, so 80 no longer matches. Both ends
  // of 8000-8080 are included, and the slash starts a second entry, the single port 9000.
  HTTPSniffer ranged{*common::utils::NewUnsignedRanges<uint16_t>("8000-8080/9000")};
  EXPECT_TRUE(ranged.SupportPort(8000));
  EXPECT_TRUE(ranged.SupportPort(8080));
  EXPECT_TRUE(ranged.SupportPort(9000));
  EXPECT_FALSE(ranged.SupportPort(80));
}

}  // namespace
}  // namespace lunvo::component::sniffer
