// The six translated tables: which keys each writes, what a lacking key falls back to, and the
// texts whose ends the screens rely on when they join them with a value.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <map>
#include <set>

#include "l10n/app_localizations.h"

namespace lunvo::app::l10n {
namespace {

// Five of the six translated tables lack these keys; zh_TW is the one that has them.
const QStringList kPortableTun = {"tunDescPortable", "portableTunUnsupportedTitle", "portableTunUnsupportedDesc"};

// What one translated table is expected to hold, measured against listKeys(). The test compares
// these figures with the built data, so adding or dropping a translation means changing its row
// here too.
struct Coverage {
  const char* locale;
  // One more than keys where the table writes a key twice: zh_TW has 484 pairs for 483 keys, ru
  // 481 for 480.
  std::size_t pairs;
  std::size_t keys;
  // May be in any order, as the test sorts a copy before comparing.
  QStringList lacking;
  bool welfareTwice;
  // Keys the table does hold, with an empty text. They differ from lacking keys, which fall back
  // to a default.
  QStringList empty;
};

// Each row must add up to the 484 listed keys: 483 and 1 lacking for zh_TW, 480 and 4 lacking for
// the others. The static is built on the first call and shared by the tests that loop over the
// locales.
const std::vector<Coverage>& coverages() {
  static const std::vector<Coverage> c = {
      {"zh_TW", 484, 483, {"twoInputPasswordNotMatch"}, true, {}},
      {"ja", 480, 480, kPortableTun + QStringList{"twoInputPasswordNotMatch"}, false, {}},
      {"ko", 480, 480, kPortableTun + QStringList{"twoInputPasswordNotMatch"}, false, {}},
      {"ru", 481, 480, kPortableTun + QStringList{"twoInputPasswordNotMatch"}, true, {"trafficResetDayB"}},
      {"vi", 481, 480, kPortableTun + QStringList{"twoInputPasswordNotMatch"}, true, {"trafficResetDayB"}},
      {"fa", 480, 480, kPortableTun + QStringList{"twoInputPasswordNotMatch"}, false, {}},
  };
  return c;
}

// The keys every table is written in: the English table's, but for "secret", which the translated
// tables never had.
QStringList listKeys() {
  // Derived from the English data, so a key added there is expected in the translated tables at
  // once, unless a row names it as lacking. The 485 English keys less one give the 484 that the
  // first test asserts.
  QStringList keys = AppLocalizations::tableKeys("en");
  keys.removeAll("secret");
  return keys;
}

// Takes names of one or two parts: "zh_TW" gives language zh and region TW, while "ja" gives no
// region at all. A name with a script doesn't fit, since its second part would be taken for the
// region.
Locale localeOf(const QString& name) {
  const QStringList parts = name.split('_');
  return Locale{parts[0].toStdString(), std::nullopt,
                parts.size() > 1 ? std::optional<std::string>(parts[1].toStdString()) : std::nullopt};
}

// Per key, the locales whose text is by design the English one.
std::map<QString, std::set<QString>> keptTerms() {
  QFile f(LUNVO_APP_SOURCE_DIR "/lib/l10n/messages.json");
  // A failed open is reported but doesn't stop the function. The map then comes back empty, so
  // texts that are rightly the same as the English would be reported as well.
  EXPECT_TRUE(f.open(QIODevice::ReadOnly));
  std::map<QString, std::set<QString>> kept;
  for (const auto& v : QJsonDocument::fromJson(f.readAll()).array()) {
    const QJsonObject e = v.toObject();
    // An entry without a "kept" list yields an empty array and so adds nothing to the map. Callers
    // therefore have to expect keys that aren't in it.
    for (const auto& l : e.value("kept").toArray()) { kept[e.value("key").toString()].insert(l.toString()); }
  }
  return kept;
}

// These tests load one locale after another into process-wide state, so each starts from and
// returns to the unloaded state.
class TranslatedTablesTest : public ::testing::Test {
protected:
  void SetUp() override { AppLocalizations::resetForTesting(); }
  void TearDown() override { AppLocalizations::resetForTesting(); }
  const AppLocalizations& t = appLocalizations();
};

TEST_F(TranslatedTablesTest, EachTableWritesTheKeysItsCoverageGives) {
  const QStringList list = listKeys();
  // Stops the test when the reference list itself has changed, since each comparison below would
  // then fail for that one reason.
  ASSERT_EQ(list.size(), 484);
  for (const auto& c : coverages()) {
    SCOPED_TRACE(c.locale);
    EXPECT_EQ(AppLocalizations::tablePairCount(c.locale), c.pairs);
    EXPECT_EQ(AppLocalizations::tableSize(c.locale), c.keys);
    const QStringList keys = AppLocalizations::tableKeys(c.locale);
    QStringList lacking;
    for (const auto& k : list) {
      // Follows the sorted order of the English keys, so the result needs no sorting of its own.
      if (!keys.contains(k)) { lacking << k; }
    }
    QStringList expected = c.lacking;
    // The rows list tunDescPortable before the portableTun keys, which isn't sorted order; without
    // this, equal sets would compare as different.
    expected.sort();
    EXPECT_EQ(lacking, expected);
    // The other direction: a translated table may not hold a key outside the list, such as a
    // misspelt one or "secret".
    for (const auto& k : keys) { EXPECT_TRUE(list.contains(k)) << k.toStdString(); }
  }
}

TEST_F(TranslatedTablesTest, LackingKeysShowEnglishAndEmptyTextsStayEmpty) {
  for (const auto& c : coverages()) {
    SCOPED_TRACE(c.locale);
    AppLocalizations::load(localeOf(c.locale));
    EXPECT_EQ(AppLocalizations::currentLocaleName(), c.locale);
    EXPECT_EQ(t.twoInputPasswordNotMatch(), "Two input passwords do not match");
    // Shows that the getter's English text came from its built-in default and not from an entry in
    // this table.
    EXPECT_FALSE(AppLocalizations::find("twoInputPasswordNotMatch"));
    if (c.lacking.contains("tunDescPortable")) {
      EXPECT_EQ(t.tunDescPortable(), "Not available in the portable version");
      EXPECT_EQ(t.portableTunUnsupportedTitle(), "TUN is not available in the portable version");
      EXPECT_EQ(t.portableTunUnsupportedDesc(), AppLocalizations::englishText("portableTunUnsupportedDesc"));
    } else {
      // zh_TW takes this branch: it has its own wording, and the long description must keep the
      // blank line between its two paragraphs.
      EXPECT_NE(t.tunDescPortable(), "Not available in the portable version");
      EXPECT_TRUE(t.portableTunUnsupportedDesc().contains("\n\n"));
    }
    // Tells an empty entry from an absent one: ru and vi must answer a value that is empty, not
    // none.
    const auto dayB = AppLocalizations::find("trafficResetDayB");
    ASSERT_TRUE(dayB.has_value());
    EXPECT_EQ(dayB->isEmpty(), c.empty.contains("trafficResetDayB"));
    // The getter must pass the empty text on. Falling back on emptiness would put the bare key
    // "trafficResetDayB" on the screen.
    EXPECT_EQ(t.trafficResetDayB().isEmpty(), c.empty.contains("trafficResetDayB"));
    // No other text is empty.
    for (const auto& k : AppLocalizations::tableKeys(c.locale)) {
      // The keys come from the table that has just been loaded, so find has a value to
      // dereference.
      if (!c.empty.contains(k)) { EXPECT_FALSE(AppLocalizations::find(k)->isEmpty()) << k.toStdString(); }
    }
    // Keys match exactly, case included.
    EXPECT_TRUE(AppLocalizations::find("PleasebuyPlan"));
    EXPECT_FALSE(AppLocalizations::find("pleasebuyPlan"));
    // A key formed at run time that no table has shows itself.
    EXPECT_EQ(t.text("routeMode_none"), "routeMode_none");
  }
}

TEST_F(TranslatedTablesTest, LanguageNamesReadTheSameEverywhere) {
  const std::pair<const char*, const char*> names[] = {
      {"en", "English"}, {"fa", "فارسی"},      {"ja", "日本語"},       {"ko", "한국인"},
      {"ru", "Русский"}, {"vi", "Tiếng Việt"}, {"zh_CN", "中文简体"}, {"zh_TW", "中文繁體"},
  };
  for (const auto& c : coverages()) {
    AppLocalizations::load(localeOf(c.locale));
    // Compares with the literal names rather than the English table, so a wrong name fails even if
    // all tables share it.
    for (const auto& [key, text] : names) { EXPECT_EQ(t.text(key), QString::fromUtf8(text)) << c.locale << " " << key; }
  }
}

TEST_F(TranslatedTablesTest, TextsAreTranslatedAndKeepTheirNumbers) {
  const auto kept = keptTerms();
  const QStringList languageKeys = {"en", "fa", "ja", "ko", "ru", "vi", "zh_CN", "zh_TW"};
  // Where a table states a figure in another form than the English text.
  const std::map<std::pair<QString, QString>, QString> otherNumbers = {
      {{"vi", "minRechargeAmount"}, "10.000"},
      {{"vi", "rechargeHint"}, "10.000"},
      // The Persian rows after welfare write their figures in Persian digits.
      {{"fa", "minRechargeAmount"}, "۱۰"},
      {{"fa", "rechargeHint"}, "۱۰"},
      {{"fa", "transferAmountMustGreaterThanZero"}, "۰"},
      // The Korean and Persian payment instructions carry no list numbers.
      {{"fa", "paymentInstructions1"}, "30"},
      {{"fa", "paymentInstructions2"}, ""},
      {{"fa", "paymentInstructions3"}, ""},
      {{"ko", "paymentInstructions1"}, "30"},
      {{"ko", "paymentInstructions2"}, ""},
      {{"ko", "paymentInstructions3"}, ""},
  };
  // Takes whole runs of ASCII digits, so "30" is looked for as one number and not as a 3 and a 0.
  // Persian digits don't match, which is why the Persian exceptions above spell out their own
  // figures.
  static const QRegularExpression digits("[0-9]+");
  for (const auto& c : coverages()) {
    SCOPED_TRACE(c.locale);
    for (const auto& k : AppLocalizations::tableKeys(c.locale)) {
      // The language names are equal to the English table's by design, so they would fail the
      // check for translation.
      if (languageKeys.contains(k)) { continue; }
      AppLocalizations::load(localeOf(c.locale));
      const QString text = *AppLocalizations::find(k);
      // Can be dereferenced because translated keys are a subset of the English ones, as the first
      // test of this suite checks.
      const QString english = *AppLocalizations::englishText(k);
      const auto it = kept.find(k);
      const bool isKept = it != kept.end() && it->second.count(c.locale);
      // Works both ways: a text left in English fails unless messages.json marks it as kept for
      // this locale, and a text marked as kept fails once it is translated. Keys with an empty
      // English text are left out, since ru and vi are rightly empty there too.
      if (!english.isEmpty()) { EXPECT_EQ(text == english, isKept) << k.toStdString() << ": " << text.toStdString(); }
      // The listed figure replaces the comparison with the English digits. Vietnamese, for
      // instance, must show "10.000" for the least amount.
      if (auto o = otherNumbers.find({c.locale, k}); o != otherNumbers.end()) {
        EXPECT_TRUE(text.contains(o->second)) << k.toStdString();
        continue;
      }
      // Looks for each number anywhere in the translation, so word order is free to differ. What
      // it catches is a figure that was dropped or changed.
      for (auto m = digits.globalMatch(english); m.hasNext();) {
        const QString n = m.next().captured();
        EXPECT_TRUE(text.contains(n)) << k.toStdString() << " lacks " << n.toStdString() << ": " << text.toStdString();
      }
      EXPECT_FALSE(text.contains('\t')) << k.toStdString();
    }
  }
}

// The text is UTF-8 and is compared exactly, end spaces and the kind of colon included.
struct Expect {
  const char* locale;
  const char* key;
  const char* text;
};

// The ends matter because a value is joined on without a separator of its own: "Создан: " brings
// its space along, while "創建時間：" ends in a full-width colon and has none. In the same way " назад"
// starts with the space that parts it from the number before it.
TEST_F(TranslatedTablesTest, TextsTheScreensJoinOrSingleOut) {
  const Expect cases[] = {
      {"zh_TW", "welfare", "導航"},
      {"zh_TW", "zh_CN", "中文简体"},
      {"zh_TW", "rule", "智能"},
      {"zh_TW", "stop", "暫停"},
      {"zh_TW", "global", "全局"},
      {"zh_TW", "globalProxy", "全域代理"},
      {"zh_TW", "ago", "前"},
      {"zh_TW", "just", "剛剛"},
      {"zh_TW", "trafficResetDayA", "已用流量將於"},
      {"zh_TW", "trafficResetDayB", "天後重設"},
      {"zh_TW", "createTime", "創建時間："},
      {"zh_TW", "paidTime", "支付時間："},
      {"zh_TW", "checkOrderStatusFailed", "檢查訂單狀態失敗："},
      {"zh_TW", "failedGetOrderInfo", "獲取訂單數據失敗："},
      {"zh_TW", "failedGetPaymentMethod", "獲取支付方式失敗："},
      {"zh_TW", "openPaymentPageFailed", "無法打開支付頁面："},
      {"zh_TW", "rechargeHint", "• 最小儲值金額：10元\n• 支援最多兩位小數"},
      {"zh_TW", "intranetIP", "內網 IP"},
      {"zh_TW", "resetTip", "確定要重置嗎?"},
      {"zh_TW", "minutes", "分鐘"},
      {"zh_TW", "months", "月"},
      {"zh_TW", "doYouWantToPass", "是否要通過"},
      {"zh_TW", "tunDescPortable", "免安裝版不支援"},
      {"zh_TW", "portableTunUnsupportedDesc",
       "免安裝版無法使用虛擬網卡（TUN）模式，系統代理模式可以正常使用。\n\n"
       "如需使用虛擬網卡模式，請在有管理員權限的電腦上使用安裝版。"},
      {"ja", "welfare", "ナビ"},
      {"ja", "autoCheckUpdate", "更新確認"},
      {"ja", "checkUpdate", "更新確認"},
      {"ja", "reset", "リセット"},
      {"ja", "resetPrice", "リセット"},
      {"ja", "ago", "前"},
      {"ja", "just", "たった今"},
      {"ja", "dashboard", "ダッシュボード"},
      {"ja", "confirmLogout", "OK"},
      {"ja", "createTime", "作成日時："},
      {"ja", "paidTime", "支払日時："},
      {"ja", "checkOrderStatusFailed", "注文状況確認失敗："},
      {"ja", "failedGetOrderInfo", "注文情報取得失敗："},
      {"ja", "failedGetPaymentMethod", "支払方法取得失敗："},
      {"ja", "openPaymentPageFailed", "支払画面表示不可："},
      {"ja", "rechargeHint", "• 最小チャージ金額：10円\n• 小数点以下2桁まで対応"},
      {"ja", "trafficResetDayA", "トラフィックは"},
      {"ja", "trafficResetDayB", "日後にリセットされます"},
      {"ja", "doYouWantToPass", "通過させますか"},
      {"ja", "tun", "TUNモード"},
      {"ko", "welfare", "내비게이션"},
      {"ko", "rule", "스마트"},
      {"ko", "global", "글로벌"},
      {"ko", "ago", " 전"},
      {"ko", "just", "방금"},
      {"ko", "trafficResetDayA", "트래픽은"},
      {"ko", "trafficResetDayB", "후에 초기화됩니다"},
      {"ko", "createTime", "생성 시간:"},
      {"ko", "paidTime", "결제 시간:"},
      {"ko", "openPaymentPageFailed", "결제 페이지 실패:"},
      {"ko", "doYouWantToPass", "통과하시겠습니까?"},
      {"ko", "autoCheckUpdate", "업데이트 확인"},
      {"ko", "checkUpdate", "업데이트 확인"},
      {"ko", "unknownPlan", "플랜 없음"},
      {"ko", "noPlanUse", "플랜 없음"},
      {"ko", "confirmLogout", "확인"},
      {"ko", "confirm", "확인"},
      {"ko", "paymentInstructions1", "30분 내 결제"},
      {"ru", "welfare", "Навигация"},
      {"ru", "ago", " назад"},
      {"ru", "just", "только что"},
      {"ru", "minutes", "мин."},
      {"ru", "createTime", "Создан: "},
      {"ru", "paidTime", "Оплачен: "},
      {"ru", "failedGetPaymentMethod", "Ошибка: "},
      {"ru", "openPaymentPageFailed", "Ошибка:"},
      {"ru", "confirm", "ОК"},
      {"ru", "confirmLogout", "Ок"},
      {"ru", "desc", "На основе TarvoUlvi"},
      {"ru", "trafficResetDayA", "Трафик будет сброшен через"},
      {"ru", "trafficResetDayB", ""},
      {"ru", "rechargeHint", "• Минимальная сумма пополнения: 10 руб.\n• Поддерживается до двух знаков после запятой"},
      {"vi", "welfare", "Điều hướng"},
      {"vi", "ago", " trước"},
      {"vi", "just", "Vừa xong"},
      {"vi", "rule", "Thông minh"},
      {"vi", "global", "Toàn cục"},
      {"vi", "add", "Thêm"},
      {"vi", "more", "Thêm"},
      {"vi", "send", "Gửi"},
      {"vi", "submit", "Gửi"},
      {"vi", "register", "Đăng ký"},
      {"vi", "registerAccount", "Đăng ký"},
      {"vi", "forgotPassword", "Quên mật khẩu"},
      {"vi", "retrievePassword", "Quên mật khẩu"},
      {"vi", "pleaseInputAmount", "Vui lòng nhập số tiền hợp lệ"},
      {"vi", "pleaseInputValidAmount", "Vui lòng nhập số tiền hợp lệ"},
      {"vi", "about", "Giới thiệu"},
      {"vi", "createTime", "Thời gian tạo: "},
      {"vi", "openPaymentPageFailed", "Không thể mở trang thanh toán:"},
      {"vi", "minRechargeAmount", "Số tiền nạp tối thiểu là 10.000 VNĐ"},
      {"vi", "rechargeHint", "• Số tiền nạp tối thiểu: 10.000 VNĐ\n• Hỗ trợ tối đa hai chữ số thập phân"},
      {"fa", "welfare", "ناوبری"},
      {"fa", "rule", "هوشمند"},
      {"fa", "exit", "خروج"},
      {"fa", "logout", "خروج"},
      {"fa", "ago", " پیش"},
      {"fa", "just", "اکنون"},
      {"fa", "trafficResetDayA", "ترافیک در"},
      {"fa", "trafficResetDayB", "دیگر بازنشانی خواهد شد"},
      {"fa", "createTime", "زمان ایجاد:"},
      {"fa", "paidTime", "زمان پرداخت:"},
      {"fa", "checkOrderStatusFailed", "خطای بررسی وضعیت:"},
      {"fa", "failedGetOrderInfo", "خطای اطلاعات سفارش:"},
      {"fa", "failedGetPaymentMethod", "خطای روش پرداخت:"},
      {"fa", "openPaymentPageFailed", "خطای صفحه پرداخت:"},
      {"fa", "minRechargeAmount", "حداقل مبلغ شارژ ۱۰ تومان است"},
      {"fa", "passwordInputMustBeAtLeast8Characters", "رمز حداقل 8 کاراکتر"},
      {"fa", "rechargeHint", "• حداقل مبلغ شارژ: ۱۰ تومان\n• حداکثر تا دو رقم اعشار"},
      {"fa", "paymentInstructions1", "پرداخت در 30 دقیقه"},
      {"ko", "rechargeHint", "• 최소 충전 금액: 10원\n• 소수점 이하 두 자리까지 가능"},
  };
  for (const auto& c : cases) {
    AppLocalizations::load(localeOf(c.locale));
    // A key that the table lacks comes back as itself, so a missing entry fails with its key shown
    // as the actual text.
    EXPECT_EQ(t.text(c.key), QString::fromUtf8(c.text)) << c.locale << " " << c.key;
  }
  // The Russian acknowledgement is in Cyrillic letters, not the Latin OK.
  AppLocalizations::load(localeOf("ru"));
  // The two look alike on screen but differ in their characters: U+041E U+041A in Cyrillic against
  // U+004F U+004B in Latin.
  EXPECT_NE(t.confirm(), "OK");
}

// Work in progress ends in three full stops exactly where the English text does, and where the
// Korean and Persian tables make the redirect to payment a progress text; no table uses the
// one-character ellipsis.
TEST_F(TranslatedTablesTest, ProgressTextsEndInThreeFullStops) {
  for (const auto& c : coverages()) {
    SCOPED_TRACE(c.locale);
    AppLocalizations::load(localeOf(c.locale));
    // Held as a QString so that the comparisons below look at the characters; on the const char*
    // they would compare addresses.
    const QString locale = c.locale;
    for (const auto& k : AppLocalizations::tableKeys(c.locale)) {
      const QString text = *AppLocalizations::find(k);
      // The English text decides which keys are progress texts. The redirect to payment is added
      // for ko and fa alone, so in the other four tables it still has to follow the English.
      const bool progress = AppLocalizations::englishText(k)->endsWith("...") ||
                            (k == "redirectingToPayment" && (locale == "ko" || locale == "fa"));
      // Checked both ways: a progress text without the stops fails, and so does any other text
      // that ends in them.
      EXPECT_EQ(text.endsWith("..."), progress) << k.toStdString() << ": " << text.toStdString();
      // U+2026 is the one-character ellipsis. It looks much like three full stops, but
      // endsWith("...") wouldn't match it.
      EXPECT_FALSE(text.contains(QChar(0x2026))) << k.toStdString();
    }
  }
}

// Every Vietnamese letter is one precomposed character, so searching and sorting see one form.
TEST_F(TranslatedTablesTest, VietnameseIsPrecomposed) {
  AppLocalizations::load(localeOf("vi"));
  for (const auto& k : AppLocalizations::tableKeys("vi")) {
    const QString text = *AppLocalizations::find(k);
    // Form C joins a letter with its marks, so a text already in that form comes back unchanged.
    // An "ệ" written as e, U+0323 and U+0302 would become the single U+1EC7 and fail here.
    EXPECT_EQ(text.normalized(QString::NormalizationForm_C), text) << k.toStdString();
  }
}

// Persian texts are written in the Persian letters and marks: a text with the Arabic yeh or kaf,
// Arabic-Indic digits, a Latin comma or question mark, or a direction mark would render or sort
// differently; the direction comes from the layout, never from marks inside the texts.
TEST_F(TranslatedTablesTest, PersianUsesPersianLettersAndNoDirectionMarks) {
  AppLocalizations::load(localeOf("fa"));
  for (const auto& k : AppLocalizations::tableKeys("fa")) {
    const QString text = *AppLocalizations::find(k);
    // Walks UTF-16 units, which is enough because the characters looked for each fit in one unit.
    for (QChar c : text) {
      const char16_t u = c.unicode();
      // Persian has its own forms for the first three: U+06CC for yeh, U+06A9 for kaf and U+06F0
      // to U+06F9 for digits. The Latin comma, semicolon, question mark and straight quote are
      // refused as well, then the direction marks, embeddings, overrides and isolates, and last
      // the no-break space. ASCII digits pass, and so does the zero-width non-joiner U+200C, which
      // Persian spelling needs.
      const bool forbidden = u == 0x064A || u == 0x0643 || (u >= 0x0660 && u <= 0x0669) || u == ',' || u == '?' ||
                             u == ';' || u == '"' || u == 0x200E || u == 0x200F || (u >= 0x202A && u <= 0x202E) ||
                             (u >= 0x2066 && u <= 0x2069) || u == 0x00A0;
      // The cast prints the unit as a hexadecimal number, which identifies marks that would be
      // invisible in the message.
      EXPECT_FALSE(forbidden) << k.toStdString() << " holds U+" << std::hex << int(u);
    }
  }
}

// Spaces: only a list marker, a colon that a value follows, and the texts named here hold them at
// an end; no table has a tab anywhere.
TEST_F(TranslatedTablesTest, NoStraySpacesAtTheEnds) {
  for (const auto& c : coverages()) {
    AppLocalizations::load(localeOf(c.locale));
    for (const auto& k : AppLocalizations::tableKeys(c.locale)) {
      const QString text = *AppLocalizations::find(k);
      // Taking front() or back() of an empty string is invalid, and ru and vi hold one empty text.
      if (text.isEmpty()) { continue; }
      // In ko, ru, vi and fa this text follows a number and brings its own space, as in " trước";
      // zh_TW and ja write "前" right after the number.
      const bool leadingAllowed = k == "ago" && QString(c.locale) != "zh_TW" && QString(c.locale) != "ja";
      // Allows one space after an ASCII colon and no more: a text ending in a colon and two spaces
      // doesn't end with ": ", so the check below refuses it.
      const bool trailingAllowed = text.endsWith(": ");
      if (!leadingAllowed) { EXPECT_FALSE(text.front().isSpace()) << c.locale << " " << k.toStdString(); }
      if (!trailingAllowed) { EXPECT_FALSE(text.back().isSpace()) << c.locale << " " << k.toStdString(); }
    }
  }
}

}  // namespace
}  // namespace lunvo::app::l10n
