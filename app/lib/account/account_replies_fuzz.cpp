// Feeds arbitrary bytes to the readers of what the account service, the configuration sources
// and the DNS-over-HTTPS resolvers send: the configuration payload (Base64 or plain JSON) and
// its document, a resolver's TXT reply, and every account record. None may crash or throw; a
// document that reads must read again from the same JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QByteArray>

#include "account/config_service.h"
#include "account/records.h"

using namespace lunvo::app;
using namespace lunvo::app::account;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  if (auto doc = ConfigService::decodeConfigData(bytes)) {
    auto a = RemoteConfig::fromJson(*doc);
    auto b = RemoteConfig::fromJson(*doc);
    if (a.has_value() != b.has_value() || (a && !(*a == *b))) { std::abort(); }
    static ConfigService service(ConfigSettings{.allowLoopbackHttp = true});
    (void)service.processDnsTxtResponse(*doc);
  }
  auto parsed = json::parse(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
  if (!parsed) { return 0; }
  const Json& j = *parsed;
  (void)SubscribeResponse::fromJson(j);
  (void)SubscribeInfo::fromJson(j);
  (void)UserInfoResponse::fromJson(j);
  if (auto plans = PlanResponse::fromJson(j)) { (void)plans->toJson(); }
  (void)PlanDetail::fromJson(j);
  if (auto orders = OrderResponse::fromJson(j)) { (void)orders->toJson(); }
  if (auto d = OrderDetail::fromJson(j)) { (void)d->getOriginalPrice(); }
  (void)PaymentMethod::fromJson(j);
  if (auto s = InviteStats::fromJson(j)) { (void)s->toJson(); }
  if (auto c = CommissionDetailResponse::fromJson(j)) { (void)c->toJson(); }
  if (auto c = InviteSystemConfig::fromJson(j)) { (void)c->toJson(); }
  (void)Ticket::fromJson(j);
  (void)Node::fromJson(j);
  (void)TrafficLog::fromJson(j);
  return 0;
}
