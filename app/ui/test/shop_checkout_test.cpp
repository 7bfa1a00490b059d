#include "shop_qml.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "account/api_service.h"
#include "account/secret_store.h"
#include "account/testing/fake_account_service.h"
#include "platform/preferences.h"
#include "platform/secret_box.h"
#include "screen_context.h"
#include "testing/signal_log.h"
#include "testing/wait.h"

namespace lunvo::app::ui {
namespace {

using account::testing::FakeAccountService;
using lunvo::app::testing::SignalLog;
using lunvo::app::testing::waitFor;

// The checkout page's object over the stand-in account service, with a recording xdg-open
// first on PATH: a confirmed payment address reaches the browser's opener as it is, and
// nothing is opened before the confirmation.
TEST(ShopCheckout, ConfirmedPaymentAddressGoesToTheDesktopOpener) {
  FakeAccountService fake;
  ASSERT_TRUE(fake.running());
  QTemporaryDir dir;
  const QString record = dir.filePath("opened.txt");
  {
    QFile stub(dir.filePath("xdg-open"));
    ASSERT_TRUE(stub.open(QIODevice::WriteOnly));
    // The script appends its first argument to the record file. QString::arg replaces just the %1,
    // so printf's own %s survives, and the quotes around $1 keep the address in one piece.
    stub.write(QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$1\" >>'%1'\n").arg(record).toUtf8());
    stub.close();
    // A file without the execute bit is passed over when PATH is searched.
    stub.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  const QByteArray oldPath = qgetenv("PATH");
  // The stub's folder comes first, so it is found before an installed opener.
  qputenv("PATH", dir.path().toUtf8() + ":" + oldPath);

  FileSecretBox box{dir.filePath(".key")};
  Preferences prefs{dir.filePath("prefs.json"), box};
  account::PreferenceSecretStore secrets{prefs};
  account::ApiSettings settings;
  settings.apiKey = "0123456789abcdef0123456789abcdef";
  settings.allowLoopbackHttp = true;
  account::ApiService api{settings, prefs, secrets};
  api.updateBaseUrl(fake.base());
  std::optional<Result<Json>> in;
  api.login("demo@lunvo.test", "pw", [&](Result<Json> r) { in = std::move(r); });
  ASSERT_TRUE(waitFor([&] { return in.has_value(); }, std::chrono::seconds(10)));
  // The shared context will point at api, which lives on this function's stack, so the old value
  // is kept to be put back before api is gone.
  const ScreenContext saved = screenContext();
  screenContext().api = &api;

  const Json order{{"id", 1}, {"user_id", 2}, {"plan_id", 7}, {"type", 1}, {"period", "month_price"},
                   {"trade_no", "N1"}, {"total_amount", 1000}, {"status", 0}, {"commission_status", 0},
                   {"commission_balance", 0}, {"created_at", 1}, {"updated_at", 1}};
  fake.reply({{"method", "GET"}, {"path", "/user/order/detail"}, {"body", {{"data", order}}}, {"times", 10}});
  fake.reply({{"method", "GET"}, {"path", "/user/order/getPaymentMethod"},
              {"body", {{"data", Json::array({{{"id", 3}, {"name", "Card"}, {"payment", "P"}}})}}}});
  // The query holds an ampersand and escaped characters, so the comparison at the end fails if the
  // address is split, decoded or encoded again on its way.
  const std::string address = "https://pay.example.com/p?id=1&sig=a%2Bb";
  fake.reply({{"method", "POST"}, {"path", "/user/order/checkout"}, {"body", {{"data", address}}}});

  {
    // The inner scope destroys the page's object while the context it depends on is still set.
    ShopCheckout checkout;
    checkout.setTradeNo("N1");
    views::CheckoutModel* m = checkout.model();
    ASSERT_NE(m, nullptr);
    // Both conditions are needed: a model that has not begun to load is not loading either, but it
    // has no order yet.
    ASSERT_TRUE(waitFor([&] { return !m->loading() && m->order().has_value(); }, std::chrono::seconds(10)));
    m->select(0);
    // Listening begins before submit, so the signal is caught even if it comes during that call.
    SignalLog asked(m, &views::CheckoutModel::linkConfirmRequested);
    m->submit();
    ASSERT_TRUE(asked.wait(10000));
    // The signal carries the full address first and then the host, which is what the user is asked
    // to confirm.
    EXPECT_EQ(asked[0][1].toString().toStdString(), "pay.example.com");
    EXPECT_FALSE(QFile::exists(record));
    m->openConfirmed(asked[0][0].toString());
    // The opener is another process, so the file appears some time later. A missing file has size
    // 0, which makes this wait cover both its creation and its first content.
    ASSERT_TRUE(waitFor([&] { return QFile(record).size() > 0; }, std::chrono::seconds(5)));
    QFile f(record);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll().trimmed().toStdString(), address);
  }
  screenContext() = saved;
  qputenv("PATH", oldPath);
}

}  // namespace
}  // namespace lunvo::app::ui
