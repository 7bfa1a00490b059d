#include "component/http/url.h"

#include <gtest/gtest.h>

namespace lunvo::component::http {
namespace {

TEST(EscapedPathTest, EscapesWhatARequestLineCannotCarry) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/", "/"},
      {"/ray", "/ray"},
      {"/a-b_c.d~e/$&+,:;=@", "/a-b_c.d~e/$&+,:;=@"},
      {"/!'()*[]", "/!'()*[]"},          // already in escaped form: kept as written
      {"/a%20b%2Fc", "/a%20b%2Fc"},      // escapes kept, "%2F" stays apart from "/"
      {"/a b", "/a%20b"},                // a space would end the request target
      {"/a b!", "/a%20b%21"},            // once escaping, the sub-delimiters are escaped too
      {"/a%20b c", "/a%20b%20c"},        // escapes already there are not escaped twice
      {"/100%", "/100%25"},              // a lone '%' is a byte like any other
      {"/x\r\nHost: evil", "/x%0D%0AHost:%20evil"},
      {"/\xE4\xBD\xA0", "/%E4%BD%A0"},   // non-ASCII bytes
      {"/q\"<>\\^`{|}", "/q%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"/a#b", "/a%23b"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapedPath(c.path), c.want) << c.path;
}

TEST(EscapedPathTest, RequestTargetEscapesOnlyThePath) {
  EXPECT_EQ(RequestTarget("/a b?x=1 2"), "/a%20b?x=1 2");
  EXPECT_EQ(RequestTarget("/a b?x=1#frag"), "/a%20b?x=1");
  EXPECT_EQ(RequestTarget("/a#b?c"), "/a");
  EXPECT_EQ(RequestTarget("/plain"), "/plain");
}

TEST(ParseURLTest, UserInformation) {
  struct Case {
    const char* url;
    bool hasUser, hasPassword;
    const char* user;
    const char* password;
    const char* host;
  } cases[] = {
      {"https://dns.example/dns-query", false, false, "", "", "dns.example"},
      {"https://u:p@dns.example:8443/q", true, true, "u", "p", "dns.example"},
      {"https://u@[::1]/q", true, false, "u", "", "::1"},
      {"https://@dns.example/", true, false, "", "", "dns.example"},
      {"https://:@dns.example/", true, true, "", "", "dns.example"},
      {"https://a%40b:c%3Ad:e@h/", true, true, "a@b", "c:d:e", "h"},  // the first ":" splits
      {"https://a@b@h/", true, false, "a@b", "", "h"},                // the last "@" ends it
      {"https://100%:x%4@h/", true, true, "100%", "x%4", "h"},        // broken escapes kept
      {"https://h/p@q?x=@y#@z", false, false, "", "", "h"},           // "@" after the authority
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(u->HasUser, c.hasUser) << c.url;
    EXPECT_EQ(u->HasPassword, c.hasPassword) << c.url;
    EXPECT_EQ(u->User, c.user) << c.url;
    EXPECT_EQ(u->Password, c.password) << c.url;
    EXPECT_EQ(u->Host, c.host) << c.url;
  }
}

}  // namespace
}  // namespace lunvo::component::http
