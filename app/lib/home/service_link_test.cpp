/*
 * Runs serviceLink over accepted and refused texts and compares the host that the confirmation
 * would name.
 */
#include "home/service_link.h"

#include <gtest/gtest.h>

namespace lunvo::app::home {
namespace {

TEST(ServiceLink, OnlyHttpAndHttpsWithAHost) {
  struct Case {
    const char* text;
    const char* host;  // null: refused
  } cases[] = {
      {"https://example.com/promo?id=1", "example.com"},
      {"HTTP://Shop.Example.org", "shop.example.org"},
      {"  https://example.com  ", "example.com"},
      {"javascript:alert(1)", nullptr},
      {"file:///etc/passwd", nullptr},
      {"lunvo://install-config?url=x", nullptr},
      {"mailto:a@example.com", nullptr},
      {"https://", nullptr},
      {"example.com", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto link = serviceLink(QString::fromUtf8(c.text), "banner");
    if (c.host) {
      // Fatal, since the next line dereferences the link.
      ASSERT_TRUE(link) << c.text;
      EXPECT_EQ(link->host.toStdString(), c.host);
    } else {
      EXPECT_FALSE(link) << c.text;
    }
  }
}

}  // namespace
}  // namespace lunvo::app::home
