#include "account/api_service.h"

#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "account/config_service.h"
#include "account/secret_store.h"
#include "account/testing/fake_account_service.h"
#include "platform/preferences.h"
#include "platform/secret_box.h"
#include "testing/wait.h"

namespace lunvo::app::account {
namespace {

using lunvo::app::testing::waitFor;
using testing::FakeAccountService;

// How often a signal fired.
template <class Obj, class Signal>
std::shared_ptr<int> countOf(Obj* o, Signal signal) {
  // The counter is shared with the connected lambda, so it stays valid whichever of the two goes
  // first. The lambda takes no arguments, which lets it accept a signal of any signature.
  auto n = std::make_shared<int>(0);
  QObject::connect(o, signal, o, [n] { ++*n; });
  return n;
}

// Copy of what the finished signal carried, kept by value so that it can be read after the
// signal's arguments are gone.
struct CallResult {
  bool ok = false;
  QVariant value;
  QString error;
};

// Waits for a QML call's one outcome.
std::optional<CallResult> finished(ApiCall* call) {
  // Shared with the connection rather than captured by reference: the call may still emit after a
  // timed-out wait has ended this function.
  auto out = std::make_shared<std::optional<CallResult>>();
  QObject::connect(call, &ApiCall::finished, [out](bool ok, const QVariant& v, const QString& e) { *out = CallResult{ok, v, e}; });
  // The result of the wait is not checked here. On a time-out the returned optional is empty, and
  // callers assert on that first.
  waitFor([&] { return out->has_value(); }, std::chrono::seconds(10));
  return *out;
}

// A port nothing listens on: bound, read and closed again.
int closedPort() {
  // Port 0 lets the system choose a free port. It has to be read before close(), since a server
  // that is not listening reports port 0.
  QTcpServer s;
  s.listen(QHostAddress::LocalHost, 0);
  const int port = s.serverPort();
  s.close();
  return port;
}

class ApiServiceTest : public ::testing::Test {
protected:
  // A failed ASSERT in SetUp keeps the test body from running. The base URL is set here because
  // requests with a relative path wait for one and fail if none arrives.
  void SetUp() override {
    ASSERT_TRUE(fake.running()) << "the stand-in account service did not start";
    api.updateBaseUrl(fake.base());
  }

  // Static, so that it can serve both the initialiser of the api member and the tests that change
  // a field and build a client of their own.
  static ApiSettings settings() {
    ApiSettings s;
    s.apiKey = "0123456789abcdef0123456789abcdef";
    // The receive limit must stay well below the 1500 ms for which the time-out tests hold a
    // reply, or those requests would be answered instead of timing out.
    s.timeouts = {.connect = std::chrono::seconds(2), .send = std::chrono::seconds(2),
                  .receive = std::chrono::milliseconds(400)};
    // Long enough for the test that supplies the address after 100 ms, short enough that the test
    // which never supplies it ends soon.
    s.baseUrlWait = std::chrono::milliseconds(600);
    // The wait grows by one unit per retry: 30, 60 and 90 ms, so 180 ms over a fully exhausted
    // request.
    s.retryUnit = std::chrono::milliseconds(30);
    s.allowLoopbackHttp = true;
    return s;
  }

  // Runs one operation and waits (bounded) for its outcome.
  template <class T, class Op>
  Result<T> await(Op op) {
    // The callback writes to this local by reference, so the outcome has to arrive while await()
    // is still running. The 15 s limit leaves room: four attempts that each hit the 400 ms receive
    // limit, plus 180 ms of waits, take about 1.8 s.
    std::optional<Result<T>> out;
    op([&](Result<T> r) { out = std::move(r); });
    EXPECT_TRUE(waitFor([&] { return out.has_value(); }, std::chrono::seconds(15)));
    // The EXPECT above records a time-out but does not stop the function, so an empty optional is
    // turned into an error result instead of being dereferenced.
    return out ? std::move(*out) : Result<T>(std::unexpected(std::string("no outcome")));
  }

  // Returns void because ASSERT needs that. A failure leaves only this helper, not the calling
  // test, which then goes on without a token.
  void signIn() {
    auto r = await<Json>([&](auto done) { api.login("demo@lunvo.test", "pw", done); });
    ASSERT_TRUE(r) << r.error();
  }

  FakeAccountService fake;
  // Deletes the directory with its contents when destroyed, which happens after the key and
  // preference objects below are gone.
  QTemporaryDir dir;
  FileSecretBox box{dir.filePath(".key")};
  Preferences prefs{dir.filePath("prefs.json"), box};
  PreferenceSecretStore secrets{prefs};
  ApiService api{settings(), prefs, secrets};
};

// One row per operation: the canned reply that exercises its rule and the one text it fails with.
struct ErrorRow {
  // Shown through SCOPED_TRACE, so a failure inside the loop names its row.
  const char* name;
  const char* method;
  const char* path;
  int status;
  const char* body;  // JSON, or raw text when it does not parse
  const char* expected;
  // Operations deliver different result types, so each row hides its own behind a common sink:
  // nullopt means the operation succeeded, a string is its error text.
  std::function<void(ApiService&, std::function<void(std::optional<std::string>)>)> run;
};

// T cannot be deduced from the sink, so rows name it, and it must match the result type of the
// operation they call.
template <class T>
std::function<void(Result<T>)> errorOf(std::function<void(std::optional<std::string>)> sink) {
  // The error is wrapped in an optional explicitly, because a bare string and nullopt have no
  // common type for the conditional operator.
  return [sink](Result<T> r) { sink(r ? std::nullopt : std::optional(r.error())); };
}

// The expected texts follow several patterns, so a new row should be checked against the
// operation's own rule. Many are a label, a colon and a cause, where the cause is the server's
// message or a fixed fallback. Some pass the message on bare, such as the check-in row. The invite
// code row carries its label twice, because the cause already begins with it. The withdrawal row
// replaces the server's message with a fixed text.
std::vector<ErrorRow> errorRows() {
  using S = std::function<void(std::optional<std::string>)>;
  // The status alone does not decide the text. For user info, a 500 with a message yields just
  // that message, while a 500 with an unparsable body yields the label and "HTTP 500". For
  // creating an order, a 500 with a message still gets the label in front.
  return {
      {"login message without data", "POST", "/passport/auth/login", 200, R"({"message":"密码错误","data":null})",
       "登录失败: 密码错误", [](ApiService& a, S s) { a.login("e", "p", errorOf<Json>(s)); }},
      {"login without auth_data or message", "POST", "/passport/auth/login", 200, R"({"data":{}})",
       "登录失败: 登录失败，请稍后重试", [](ApiService& a, S s) { a.login("e", "p", errorOf<Json>(s)); }},
      {"register not an object", "POST", "/passport/auth/register", 502, "gateway", "注册失败: 注册失败，请稍后重试",
       [](ApiService& a, S s) { a.register_("e", {}, {}, "p", errorOf<Json>(s)); }},
      {"register refused", "POST", "/passport/auth/register", 200, R"({"message":"邮箱已被注册","data":null})",
       "注册失败: 邮箱已被注册", [](ApiService& a, S s) { a.register_("e", {}, {}, "p", errorOf<Json>(s)); }},
      {"sendEmailVerify status", "POST", "/passport/comm/sendEmailVerify", 500, "down",
       "发送验证码失败: 服务器错误 (500)", [](ApiService& a, S s) { a.sendEmailVerify("e", errorOf<void>(s)); }},
      {"resetPassword null data", "POST", "/passport/auth/forget", 200, R"({"message":"验证码错误","data":null})",
       "重置密码失败: 验证码错误", [](ApiService& a, S s) { a.resetPassword("e", "c", "p", errorOf<void>(s)); }},
      {"whitelist empty", "GET", "/guest/comm/config", 200, R"({"message":"","data":null})",
       "获取邮箱白名单配置失败: 获取邮箱白名单配置失败：返回数据为空",
       [](ApiService& a, S s) { a.fetchEmailWhitelistConfig(errorOf<Json>(s)); }},
      {"userInfo rejected status keeps the message", "GET", "/user/info", 500, R"({"message":"服务维护中"})",
       "服务维护中", [](ApiService& a, S s) { a.fetchUserInfo(errorOf<UserInfoResponse>(s)); }},
      {"userInfo rejected status without message", "GET", "/user/info", 500, "oops", "获取用户信息失败: HTTP 500",
       [](ApiService& a, S s) { a.fetchUserInfo(errorOf<UserInfoResponse>(s)); }},
      {"userInfo missing field", "GET", "/user/info", 200, R"({"data":{"email":"a","balance":1}})",
       "获取用户信息失败: \"commission_balance\": expected an integer",
       [](ApiService& a, S s) { a.fetchUserInfo(errorOf<UserInfoResponse>(s)); }},
      {"subscribe check M", "GET", "/user/getSubscribe", 200, R"({"message":"无订阅","data":null})",
       "获取订阅信息失败: 无订阅", [](ApiService& a, S s) { a.fetchSubscribeInfo(errorOf<SubscribeResponse>(s)); }},
      {"changePassword", "POST", "/user/changePassword", 400, R"({"message":"旧密码错误","data":false})",
       "修改密码失败: 旧密码错误", [](ApiService& a, S s) { a.changePassword("o", "n", errorOf<bool>(s)); }},
      {"checkIn raises bare", "POST", "/user/dailyCheckin", 200, R"({"message":"今日已签到","data":null})",
       "今日已签到", [](ApiService& a, S s) { a.checkIn(errorOf<std::string>(s)); }},
      {"notices bad data", "GET", "/user/notice/fetch", 200, R"({"data":null})",
       "获取公告信息失败: 获取公告信息失败，服务器返回异常数据", [](ApiService& a, S s) { a.fetchNotices(errorOf<Json>(s)); }},
      {"nodes null data", "GET", "/user/nodeAllListCheck", 200, R"({"message":"无节点","data":null})",
       "获取节点列表失败: 无节点", [](ApiService& a, S s) { a.fetchAllNodes(errorOf<std::vector<Node>>(s)); }},
      {"traffic mistyped rate", "GET", "/user/stat/getTrafficLog", 200,
       R"({"data":[{"user_id":1,"u":1,"d":2,"record_at":3,"server_rate":1.5}]})",
       "获取流量明细失败: \"server_rate\": expected a text",
       [](ApiService& a, S s) { a.fetchTrafficLogs(errorOf<std::vector<TrafficLog>>(s)); }},
      {"plans reader error unchanged", "GET", "/user/plan/fetch", 200, R"({"data":[1]})", "解析套餐数据失败",
       [](ApiService& a, S s) { a.fetchPlans(errorOf<PlanResponse>(s)); }},
      {"planDetail data not an object", "GET", "/user/plan/fetch", 200, R"({"data":[1]})",
       "获取套餐详情失败: 解析套餐详情数据失败，请联系客服",
       [](ApiService& a, S s) { a.fetchPlanDetail(3, errorOf<PlanDetail>(s)); }},
      {"coupon rejected", "POST", "/user/coupon/check", 422, R"({"message":"优惠券无效"})", "优惠券无效",
       [](ApiService& a, S s) { a.checkCoupon("C", 1, errorOf<Json>(s)); }},
      {"createOrder check M+", "POST", "/user/order/save", 500, R"({"message":"库存不足","data":1})",
       "创建订单失败: 库存不足", [](ApiService& a, S s) { a.createOrder(1, "month_price", {}, errorOf<std::string>(s)); }},
      {"orders bad data", "GET", "/user/order/fetch", 200, R"({"data":null})",
       "获取订单数据失败: 获取订单数据失败，服务器返回异常数据",
       [](ApiService& a, S s) { a.fetchOrders(errorOf<OrderResponse>(s)); }},
      {"orderDetail check M+", "GET", "/user/order/detail", 404, R"({"message":"订单不存在","data":{}})",
       "获取订单详情失败: 订单不存在", [](ApiService& a, S s) { a.fetchOrderDetail("T1", errorOf<OrderDetail>(s)); }},
      {"cancelOrder not a boolean", "POST", "/user/order/cancel", 200, R"({"data":"yes"})",
       "取消订单失败: \"data\": expected a boolean", [](ApiService& a, S s) { a.cancelOrder("T1", errorOf<bool>(s)); }},
      {"paymentMethods object", "GET", "/user/order/getPaymentMethod", 200, R"({"data":{}})",
       "获取支付方式失败: \"data\": expected a list",
       [](ApiService& a, S s) { a.fetchPaymentMethods(errorOf<std::vector<PaymentMethod>>(s)); }},
      {"submitPayment bad data", "POST", "/user/order/checkout", 200, R"({"data":null})",
       "提交支付失败: 提交支付失败，服务器返回异常数据",
       [](ApiService& a, S s) { a.submitPayment("T1", 1, errorOf<std::string>(s)); }},
      {"checkOrderStatus not an integer", "GET", "/user/order/check", 200, R"({"data":"1"})",
       "检查订单状态失败: \"data\": expected an integer",
       [](ApiService& a, S s) { a.checkOrderStatus("T1", errorOf<std::int64_t>(s)); }},
      {"inviteCodes status", "GET", "/user/invite/fetch", 403, R"({"message":"x"})", "获取邀请码失败: 获取邀请码失败: HTTP 403",
       [](ApiService& a, S s) { a.fetchInviteCodes(errorOf<InviteStats>(s)); }},
      {"createInviteCode false", "GET", "/user/invite/save", 200, R"({"data":false})", "创建邀请码失败: 创建邀请码失败",
       [](ApiService& a, S s) { a.createInviteCode(errorOf<void>(s)); }},
      {"commission rejected", "GET", "/user/invite/details", 500, R"({"message":"稍后再试"})", "稍后再试",
       [](ApiService& a, S s) { a.fetchCommissionDetails(1, errorOf<CommissionDetailResponse>(s)); }},
      {"withdrawConfig check M", "GET", "/user/comm/config", 200, R"({"message":"关闭","data":null})",
       "获取提现配置失败: 关闭", [](ApiService& a, S s) { a.fetchWithdrawConfig(errorOf<Json>(s)); }},
      {"submitWithdraw client failure", "POST", "/user/ticket/withdraw", 400, R"({"message":"余额不足"})",
       "获取API请求失败,请检查余额信息!", [](ApiService& a, S s) { a.submitWithdraw("acc", "alipay", errorOf<bool>(s)); }},
      {"transfer bad data", "POST", "/user/transfer", 200, R"({})",
       "划转佣金失败: 划转佣金失败，服务器返回异常数据", [](ApiService& a, S s) { a.transferCommission(100, errorOf<bool>(s)); }},
      {"tickets mistyped", "GET", "/user/ticket/fetch", 200, R"({"data":[{"id":"1"}]})",
       "获取工单列表失败: \"id\": expected an integer",
       [](ApiService& a, S s) { a.fetchTickets(errorOf<std::vector<Ticket>>(s)); }},
      {"ticketDetail is_me not boolean", "GET", "/user/ticket/fetch", 200,
       R"({"data":{"id":1,"message":[{"message":"hi","is_me":1}]}})", "获取工单详情失败: \"is_me\": expected a boolean",
       [](ApiService& a, S s) { a.fetchTicketDetail(1, errorOf<Ticket>(s)); }},
      {"createTicket check M+", "POST", "/user/ticket/save", 429, R"({"message":"请勿重复提交","data":true})",
       "创建工单失败: 请勿重复提交", [](ApiService& a, S s) { a.createTicket("s", 1, "m", errorOf<bool>(s)); }},
      {"replyTicket bad data", "POST", "/user/ticket/reply", 200, R"({"data":null})",
       "回复工单失败: 回复工单失败，服务器返回异常数据", [](ApiService& a, S s) { a.replyTicket(1, "m", errorOf<bool>(s)); }},
      {"closeTicket rejected", "POST", "/user/ticket/close", 500, R"({"message":"工单已关闭"})", "工单已关闭",
       [](ApiService& a, S s) { a.closeTicket(1, errorOf<bool>(s)); }},
  };
}

TEST_F(ApiServiceTest, EveryOperationFailsWithExactlyOneText) {
  signIn();
  for (const ErrorRow& row : errorRows()) {
    SCOPED_TRACE(row.name);
    fake.reset();
    // With times at 1 the canned reply serves a single request, so an operation that wrongly
    // repeated a rejected request would not meet the same reply again.
    Json spec{{"method", row.method}, {"path", row.path}, {"status", row.status}, {"times", 1}};
    // Bodies such as "gateway" or "oops" do not parse and are sent as they are, which covers
    // replies that are not JSON at all.
    if (auto body = json::parse(row.body)) {
      spec["body"] = *body;
    } else {
      spec["raw"] = row.body;
    }
    fake.reply(spec);
    // The outer optional tells whether the callback ran, the inner one whether it reported an
    // error. A single level could not tell "still waiting" from "succeeded".
    std::optional<std::optional<std::string>> out;
    row.run(api, [&](std::optional<std::string> e) { out = e; });
    ASSERT_TRUE(waitFor([&] { return out.has_value(); }, std::chrono::seconds(10)));
    ASSERT_TRUE(out->has_value()) << "succeeded";
    // EXPECT rather than ASSERT, so that one wrong text does not hide the results of the remaining
    // rows.
    EXPECT_EQ(**out, row.expected);
  }
}

TEST_F(ApiServiceTest, OperationsNeedingATokenSayWhySignedOut) {
  // No sign-in here. The two operations word the refusal differently: this one puts its label in
  // front, the node list below gives the bare reason.
  auto user = await<UserInfoResponse>([&](auto d) { api.fetchUserInfo(d); });
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error(), "获取用户信息失败: 未登录，无法获取用户信息");
  auto nodes = await<std::vector<Node>>([&](auto d) { api.fetchAllNodes(d); });
  ASSERT_FALSE(nodes);
  EXPECT_EQ(nodes.error(), "未登录，无法获取节点列表");
  // Shows that the refusal is decided locally, before anything is sent.
  EXPECT_TRUE(fake.requestsTo("/user/info").empty());
}

TEST_F(ApiServiceTest, CreateOrderReportsANetworkFailureInItsOwnWords) {
  signIn();
  api.updateBaseUrl(QStringLiteral("http://127.0.0.1:%1").arg(closedPort()));
  auto r = await<std::string>([&](auto d) { api.createOrder(1, "month_price", std::nullopt, d); });
  ASSERT_FALSE(r);
  // The transport cause is replaced as a whole. changePassword, facing the same closed port in a
  // later test, reports exhausted retries instead.
  EXPECT_EQ(r.error(), "创建订单失败，请检查网络连接或稍后重试");
}

TEST_F(ApiServiceTest, SessionExpiryIsHandledOncePerToken) {
  signIn();
  // Set to true first, so that the later check proves the expiry switched it off.
  prefs.setBool("autoLogin", true);
  auto expired = countOf(&api, &ApiService::sessionExpired);
  fake.expire();  // the fake now answers 401 {"message": "未登录"}
  // Both requests start before events are processed again, so both carry the same token and both
  // are told it has expired. The signal must still fire once.
  std::optional<Result<UserInfoResponse>> a, b;
  api.fetchUserInfo([&](auto r) { a = std::move(r); });
  api.fetchUserInfo([&](auto r) { b = std::move(r); });
  ASSERT_TRUE(waitFor([&] { return a && b; }));
  ASSERT_FALSE(*a);
  // The server's text arrives without the label that other user info failures carry.
  EXPECT_EQ(a->error(), "未登录");
  EXPECT_EQ(*expired, 1);
  EXPECT_FALSE(api.signedIn());
  EXPECT_EQ(prefs.getBool("autoLogin"), false);
  EXPECT_EQ(prefs.getString("auth_token"), "");

  // A new session re-arms it; a 200 reply naming a missing login with no data counts too.
  api.setAuthToken("tok-new");
  fake.reply(Json{{"path", "/user/getSubscribe"}, {"status", 200}, {"body", {{"message", "未登录"}, {"data", nullptr}}}});
  auto s = await<SubscribeResponse>([&](auto d) { api.fetchSubscribeInfo(d); });
  EXPECT_FALSE(s);
  // The count goes from 1 to 2: setting a new token made the client ready to report again,
  // although the earlier expiry had already been handled.
  EXPECT_EQ(*expired, 2);
  EXPECT_FALSE(api.signedIn());
}

// Counterpart of the test above: the same status with an unreadable body is an ordinary failure,
// so the token stays and no signal fires.
TEST_F(ApiServiceTest, A401WithoutMessageIsNotAnExpiredSession) {
  signIn();
  auto expired = countOf(&api, &ApiService::sessionExpired);
  fake.reply(Json{{"path", "/user/info"}, {"status", 401}, {"raw", "no"}});
  auto r = await<UserInfoResponse>([&](auto d) { api.fetchUserInfo(d); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "获取用户信息失败: HTTP 401");
  EXPECT_EQ(*expired, 0);
  EXPECT_TRUE(api.signedIn());
}

// The gaps between attempts as the fake saw them.
std::vector<double> gaps(const Json& requests) {
  // Expects requests in order of arrival, with "t" in seconds. Four requests give three gaps;
  // starting at 1 makes an empty or single-entry list give none.
  std::vector<double> out;
  for (std::size_t i = 1; i < requests.size(); ++i) {
    out.push_back(requests[i]["t"].get<double>() - requests[i - 1]["t"].get<double>());
  }
  return out;
}

TEST_F(ApiServiceTest, GetRetriesTimeOutsWithGrowingWaitsAndGivesUpAfterThree) {
  signIn();
  // Three attempts time out (the fake holds them past the 400 ms receive time-out), the fourth answers.
  fake.reply(Json{{"path", "/guest/comm/config"}, {"fault", "timeout"}, {"hold_ms", 1500}, {"times", 3}});
  auto ok = await<Json>([&](auto d) { api.fetchEmailWhitelistConfig(d); });
  ASSERT_TRUE(ok) << ok.error();
  Json seen = fake.requestsTo("/guest/comm/config");
  // The first attempt plus three retries.
  ASSERT_EQ(seen.size(), 4u);
  // Retries must carry the token just like the first attempt, on this /guest path too.
  for (const Json& r : seen) { EXPECT_EQ(r["headers"].value("authorization", ""), "tok-1"); }
  // Each gap is the receive time-out and (attempt) retry units; loose bounds, the machine is busy.
  const auto g = gaps(seen);
  for (std::size_t i = 0; i < g.size(); ++i) {
    // For the first gap the nominal value is 0.4 + 0.03 = 0.43 s, so 0.38 to 1.43 s is accepted;
    // for the third it is 0.49 s, giving 0.44 to 1.49 s. The upper bounds stay below the 1.5 s
    // hold, so a client that waited for the held reply would fail.
    EXPECT_GE(g[i], 0.4 + 0.03 * static_cast<double>(i + 1) - 0.05) << "gap " << i;
    EXPECT_LE(g[i], 0.4 + 0.03 * static_cast<double>(i + 1) + 1.0) << "gap " << i;
  }

  fake.reset();
  // Without a times entry the fault applies to each attempt, so the retries run out.
  fake.reply(Json{{"method", "GET"}, {"path", "/user/info"}, {"fault", "timeout"}, {"hold_ms", 1500}});
  signIn();
  auto failed = await<UserInfoResponse>([&](auto d) { api.fetchUserInfo(d); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "获取用户信息失败: 请求失败，已重试3次");
  EXPECT_EQ(fake.requestsTo("/user/info").size(), 4u);
}

TEST_F(ApiServiceTest, APostThatReachedTheServerIsNotSentAgain) {
  signIn();
  fake.reply(Json{{"method", "POST"}, {"path", "/user/changePassword"}, {"fault", "timeout"}, {"hold_ms", 1500}});
  auto r = await<bool>([&](auto d) { api.changePassword("old", "new", d); });
  ASSERT_FALSE(r);
  // The cause of the single attempt is reported, not the exhausted-retries text.
  EXPECT_EQ(r.error(), "修改密码失败: Receive timeout");
  EXPECT_EQ(fake.requestsTo("/user/changePassword").size(), 1u);
  // A rejected status is an answer, never repeated either.
  fake.reply(Json{{"method", "POST"}, {"path", "/user/ticket/close"}, {"status", 503}, {"raw", "busy"}});
  auto c = await<bool>([&](auto d) { api.closeTicket(1, d); });
  EXPECT_FALSE(c);
  EXPECT_EQ(fake.requestsTo("/user/ticket/close").size(), 1u);
}

TEST_F(ApiServiceTest, APostThatNeverReachedTheServerIsRetried) {
  signIn();
  // A refused connection proves that the server never saw the request, so repeating even a POST
  // cannot apply it twice.
  api.updateBaseUrl(QStringLiteral("http://127.0.0.1:%1").arg(closedPort()));
  auto r = await<bool>([&](auto d) { api.changePassword("old", "new", d); });
  ASSERT_FALSE(r);
  // Only a retried request ends with the exhausted-retries text.
  EXPECT_EQ(r.error(), "修改密码失败: 请求失败，已重试3次");
}

TEST_F(ApiServiceTest, TheTokenGoesOnlyToTheApiOrigin) {
  signIn();
  FakeAccountService other;
  ASSERT_TRUE(other.running());
  ApiSettings s = settings();
  s.builtInUpdateUrl = QUrl(other.base() + "/update.json");
  // A separate client is needed because the update address is part of the settings given at
  // construction.
  ApiService client(s, prefs, secrets);
  client.updateBaseUrl(fake.base());
  // Without a token in this client, the checks for a missing authorization header would pass for
  // the wrong reason.
  client.setAuthToken("tok-1");
  std::optional<std::optional<Json>> update;
  client.checkAppUpdate([&](std::optional<Json> u) { update = std::move(u); });
  ASSERT_TRUE(waitFor([&] { return update.has_value(); }));
  ASSERT_TRUE(update->has_value());
  EXPECT_EQ((**update)["version"], "99.0.0");
  Json manifestReads = other.requestsTo("/update.json");
  ASSERT_EQ(manifestReads.size(), 1u);
  EXPECT_FALSE(manifestReads[0]["headers"].contains("authorization"));
  // The API key does go to the other origin; the token alone is held back.
  EXPECT_EQ(manifestReads[0]["headers"].value("x-api-key", ""), "0123456789abcdef0123456789abcdef");

  // The same host on another port is another origin: the absolute address gets no token.
  std::optional<HttpOutcome> raw;
  client.send(HttpRequest{.url = QUrl(other.base() + "/guest/comm/config")}, [&](HttpOutcome o) { raw = std::move(o); });
  ASSERT_TRUE(waitFor([&] { return raw.has_value(); }));
  EXPECT_FALSE(other.requestsTo("/guest/comm/config")[0]["headers"].contains("authorization"));
  // While the API's own origin gets it, /passport paths included.
  auto login = fake.requestsTo("/passport/auth/login");
  ASSERT_EQ(login.size(), 1u);
  EXPECT_FALSE(login[0]["headers"].contains("authorization"));  // no token before the first sign-in
  auto again = await<Json>([&](auto d) { api.login("demo@lunvo.test", "pw", d); });
  ASSERT_TRUE(again);
  // The second login is sent while the client still holds the token of the first, so index 1
  // carries it even on a login path.
  EXPECT_EQ(fake.requestsTo("/passport/auth/login")[1]["headers"].value("authorization", ""), "tok-1");
}

TEST_F(ApiServiceTest, RelativeRequestsWaitForTheBaseUrl) {
  // Unlike the fixture's client, this one has been given no base URL yet.
  ApiService client(settings(), prefs, secrets);
  std::optional<Result<Json>> r;
  client.fetchEmailWhitelistConfig([&](Result<Json> v) { r = std::move(v); });
  // The address arrives 100 ms after the request started, inside the 600 ms wait. With the client
  // as context, the timer cannot fire once the client is gone.
  QTimer::singleShot(100, &client, [&] { client.updateBaseUrl(fake.base()); });
  ASSERT_TRUE(waitFor([&] { return r.has_value(); }));
  ASSERT_TRUE(*r) << r->error();
  // Suffixes normalised, the answer cached: the second call sends nothing.
  EXPECT_EQ((**r)["email_whitelist_suffix"], Json({"@gmail.com", "@qq.com"}));
  auto cached = await<Json>([&](auto d) { client.fetchEmailWhitelistConfig(d); });
  EXPECT_TRUE(cached);
  EXPECT_EQ(fake.requestsTo("/guest/comm/config").size(), 1u);

  // An empty base URL makes later requests wait again; none within the wait fails.
  client.updateBaseUrl("");
  auto late = await<bool>([&](auto d) {
    // This client never signed in; giving it a token rules out a missing login as the cause of the
    // failure.
    client.setAuthToken("t");
    client.closeTicket(1, d);
  });
  ASSERT_FALSE(late);
  // Reported once the 600 ms wait has passed without an address.
  EXPECT_EQ(late.error(), "关闭工单失败: API host not ready");
}

TEST_F(ApiServiceTest, ValuesInQueriesAndFormsAreEncoded) {
  signIn();
  // The reply only has to end the call; what matters here is the query that was sent.
  fake.reply(Json{{"path", "/user/order/detail"}, {"status", 200}, {"body", {{"message", "x"}, {"data", nullptr}}}});
  auto r = await<OrderDetail>([&](auto d) { api.fetchOrderDetail("1&id=2 #+", d); });
  EXPECT_FALSE(r);
  auto seen = fake.requestsTo("/user/order/detail");
  ASSERT_EQ(seen.size(), 1u);
  // Each reserved character is escaped: & as %26, = as %3D, space as %20, # as %23 and + as %2B.
  // Left raw, the & would start a second parameter and the # would cut off the rest as a fragment.
  EXPECT_EQ(seen[0]["query"], "trade_no=1%26id%3D2%20%23%2B");

  auto reg = await<Json>([&](auto d) { api.register_("a+b@x.test", std::nullopt, std::nullopt, "p&w", d); });
  ASSERT_TRUE(reg) << reg.error();
  auto form = fake.requestsTo("/passport/auth/register");
  ASSERT_EQ(form.size(), 1u);
  // Absent optional values are sent as empty fields, not left out. The plus in the address has to
  // become %2B, because a bare plus in a form body means a space.
  EXPECT_EQ(form[0]["body"], "email=a%2Bb%40x.test&password=p%26w&invite_code=&email_code=&channel=4");
  EXPECT_EQ(form[0]["headers"].value("content-type", ""), "application/x-www-form-urlencoded");

  auto page = await<CommissionDetailResponse>([&](auto d) { api.fetchCommissionDetails(3, d); });
  // The caller chooses the page; the page size of 10 is added by the client.
  EXPECT_EQ(fake.requestsTo("/user/invite/details")[0]["query"], "current=3&page_size=10");
}

TEST_F(ApiServiceTest, SignInStoresTheTokenAndSignOutClearsIt) {
  auto out = countOf(&api, &ApiService::signedOut);
  auto wrong = await<Json>([&](auto d) { api.login("demo@lunvo.test", "wrong", d); });
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "登录失败: 邮箱或密码错误");
  EXPECT_FALSE(api.signedIn());
  signIn();
  EXPECT_EQ(api.token(), "tok-1");
  // Polled, because the stored copy may be written after the login callback has run, while the
  // client already holds the token in memory.
  ASSERT_TRUE(waitFor([&] { return prefs.getString("auth_token") == "tok-1"; }));
  // Plays the part of the next program start: it shares the stored preferences with the first
  // client, but not its memory.
  ApiService restored(settings(), prefs, secrets);
  bool done = false;
  restored.restoreAuthToken([&] { done = true; });
  ASSERT_TRUE(waitFor([&] { return done; }));
  EXPECT_EQ(restored.token(), "tok-1");
  api.signOut();
  // No events are processed between signOut() and these checks, so the signal and the cleared
  // token must both be in place when it returns.
  EXPECT_EQ(*out, 1);
  EXPECT_FALSE(api.signedIn());
  // Must be complete before the next client restores, or that client could still read the old
  // token.
  ASSERT_TRUE(waitFor([&] { return prefs.getString("auth_token") == ""; }));
  ApiService fresh(settings(), prefs, secrets);
  done = false;
  fresh.restoreAuthToken([&] { done = true; });
  ASSERT_TRUE(waitFor([&] { return done; }));
  EXPECT_FALSE(fresh.signedIn());
}

// One manifest and what remains of it. An expected nullopt means that no update is reported.
struct ManifestRow {
  const char* name;
  bool portable;
  const char* manifest;  // raw reply
  std::optional<Json> expected;
};

TEST_F(ApiServiceTest, UpdateManifestIsReducedForThisInstallation) {
  // The entry for the installation kind, "windows" or "windows_portable", takes precedence over
  // the top level. In the override row, its version 2.1.0 replaces 2.0.0 and the tag is rebuilt as
  // v2.1.0 in place of "v2". A portable installation without its entry gets nothing, while a
  // normal one falls back to the top level with a null address.
  const std::vector<ManifestRow> rows = {
      {"version only", false, R"({"version":"2.0.0"})",
       Json{{"version", "2.0.0"}, {"tag_name", "v2.0.0"}, {"body", "新版本发布"}, {"download_url", nullptr}}},
      {"platform address only", false,
       R"({"version":"2.0.0","body":"notes","platforms":{"windows":{"download_url":"https://d/x.exe"}}})",
       Json{{"version", "2.0.0"}, {"tag_name", "v2.0.0"}, {"body", "notes"}, {"download_url", "https://d/x.exe"}}},
      {"platform version overrides the tag", false,
       R"({"version":"2.0.0","tag_name":"v2","platforms":{"windows":{"version":"2.1.0","changelog":"c"}}})",
       Json{{"version", "2.1.0"}, {"tag_name", "v2.1.0"}, {"body", "c"}, {"download_url", nullptr}}},
      {"number version", false, R"({"version":3,"changelog":"log"})",
       Json{{"version", "3"}, {"tag_name", "v3"}, {"body", "log"}, {"download_url", nullptr}}},
      {"a list", false, R"([1,2])",
       Json{{"version", "1.0.0"}, {"tag_name", "v1.0.0"}, {"body", "无法解析更新信息，请检查网络连接或稍后重试"}}},
      {"portable without an entry", true, R"({"version":"2.0.0"})", std::nullopt},
      {"portable entry", true, R"({"version":"2.0.0","platforms":{"windows_portable":{"download_url":"https://d/p.zip"}}})",
       Json{{"version", "2.0.0"}, {"tag_name", "v2.0.0"}, {"body", "新版本发布"}, {"download_url", "https://d/p.zip"}}},
  };
  for (const ManifestRow& row : rows) {
    SCOPED_TRACE(row.name);
    fake.reset();
    // Sent raw so that the exact text reaches the client, including the list that is valid JSON
    // but not an object.
    fake.reply(Json{{"path", "/update.json"}, {"status", 200}, {"raw", row.manifest}, {"content_type", "application/json"}});
    ApiSettings s = settings();
    s.portable = row.portable;
    s.builtInUpdateUrl = QUrl(fake.base() + "/update.json");
    ApiService client(s, prefs, secrets);
    std::optional<std::optional<Json>> out;
    client.checkAppUpdate([&](std::optional<Json> u) { out = std::move(u); });
    ASSERT_TRUE(waitFor([&] { return out.has_value(); }));
    // Whole values are compared, so a missing key differs from a null one: the row for the list
    // has no download_url at all.
    EXPECT_EQ(*out, row.expected);
  }
  // An address outside https (and loopback in tests) is never read.
  ApiSettings s = settings();
  // Plain http to a host that is not loopback stays refused even though the settings allow
  // loopback http. The callback still runs, with nullopt.
  s.builtInUpdateUrl = QUrl("http://update.example.test/m.json");
  ApiService client(s, prefs, secrets);
  std::optional<std::optional<Json>> out;
  client.checkAppUpdate([&](std::optional<Json> u) { out = std::move(u); });
  ASSERT_TRUE(waitFor([&] { return out.has_value(); }));
  EXPECT_EQ(*out, std::nullopt);
}

TEST_F(ApiServiceTest, TheManifestAddressComesFromTheRemoteConfiguration) {
  // The stand-in's document names its own /update.json; the built-in address would fail.
  ConfigService config(ConfigSettings{.sources = {fake.base().toStdString() + "/config/ConFigOss.json"},
                                      .allowLoopbackHttp = true});
  ApiSettings s = settings();
  // Names under .invalid are reserved and never resolve, so a successful result can only have come
  // through the configuration.
  s.builtInUpdateUrl = QUrl("https://update.invalid/manifest.json");
  ApiService client(s, prefs, secrets);
  // Has to be set before the check starts. The service is a local declared before the client, so
  // it outlives the pointer handed over here.
  client.setConfigService(&config);
  std::optional<std::optional<Json>> out;
  client.checkAppUpdate([&](std::optional<Json> u) { out = std::move(u); });
  ASSERT_TRUE(waitFor([&] { return out.has_value(); }));
  ASSERT_TRUE(out->has_value());
  EXPECT_EQ((**out)["version"], "99.0.0");
  // Nothing else in this test loads the configuration, so a filled cache shows that the update
  // check fetched it.
  EXPECT_TRUE(config.cachedConfig());
  EXPECT_EQ(fake.requestsTo("/update.json").size(), 1u);
}

TEST_F(ApiServiceTest, QmlCallsFinishWithQmlValues) {
  // Connecting to the returned call after it has started is early enough, because the outcome is
  // delivered later, while events are processed.
  auto login = finished(api.loginCall("demo@lunvo.test", "pw"));
  ASSERT_TRUE(login);
  EXPECT_TRUE(login->ok);
  EXPECT_EQ(login->value.toMap().value("auth_data").toString(), "tok-1");
  // Relies on the token that the login call above left in the client.
  auto logs = finished(api.trafficLogsCall());
  ASSERT_TRUE(logs);
  ASSERT_TRUE(logs->ok) << logs->error.toStdString();
  const QVariantList list = logs->value.toList();
  ASSERT_EQ(list.size(), 2);
  // 2147483648 is one more than a signed 32-bit integer can hold, so this also shows that byte
  // counts keep their full width on the way to QML.
  EXPECT_EQ(list[0].toMap().value("d").toLongLong(), 1073741824LL * 2);
  // The key changes from server_rate to serverRate, and the value stays a text: as a number,
  // "1.00" would lose its zeros.
  EXPECT_EQ(list[0].toMap().value("serverRate").toString(), "1.00");
}

}  // namespace
}  // namespace lunvo::app::account
