#pragma once
// A test signed in to the stand-in account service: the service, a throw-away preference
// folder and the account client, signed in before each case.

#include <QTemporaryDir>

#include <chrono>
#include <optional>

#include <gtest/gtest.h>
#include "common/json.h"

#include "account/api_service.h"
#include "account/secret_store.h"
#include "account/testing/fake_account_service.h"
#include "platform/preferences.h"
#include "platform/secret_box.h"
#include "testing/wait.h"

namespace lunvo::app::account::testing {

class SignedInTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(fake.running());
    api.updateBaseUrl(fake.base());
    std::optional<Result<Json>> in;
    api.login("demo@lunvo.test", "pw", [&](Result<Json> r) { in = std::move(r); });
    ASSERT_TRUE(lunvo::app::testing::waitFor([&] { return in.has_value(); }, std::chrono::seconds(10)));
    ASSERT_TRUE(*in) << in->error();
  }

  // Short time-outs and retry waits: the cases wait on the stand-in, never on the clock.
  static ApiSettings settings() {
    ApiSettings s;
    s.apiKey = "0123456789abcdef0123456789abcdef";
    s.timeouts = {.connect = std::chrono::seconds(2), .send = std::chrono::seconds(2), .receive = std::chrono::seconds(2)};
    s.retryUnit = std::chrono::milliseconds(10);
    s.allowLoopbackHttp = true;
    return s;
  }

  // The stand-in answers the next request to `path` with `body`.
  void serve(const char* method, const char* path, Json body, int status = 200) {
    fake.reply({{"method", method}, {"path", path}, {"status", status}, {"body", std::move(body)}, {"times", 1}});
  }

  FakeAccountService fake;
  QTemporaryDir dir;
  FileSecretBox box{dir.filePath(".key")};
  Preferences prefs{dir.filePath("prefs.json"), box};
  PreferenceSecretStore secrets{prefs};
  ApiService api{settings(), prefs, secrets};
};

}  // namespace lunvo::app::account::testing
