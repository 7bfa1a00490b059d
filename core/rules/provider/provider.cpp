/*
 * Builds rule providers from configuration entries and answers matches from the rules they hold.
 * For file and http entries a fetcher parses content into a new strategy, and the update callback
 * publishes it in a StrategySlot before telling the tunnel; inline entries are filled once, when
 * they are built. The slot keeps its strategy behind an atomic pointer and retires replaced
 * holders through epoch-based reclamation, so readers take no lock but must hold a guard for as
 * long as they use the pointer.
 */
#include "rules/provider/provider.h"

#include "common/base/atomic_shared_ptr.h"
#include "common/structure/structure.h"
#include "common/xsync/ebr.h"
#include "constant/path.h"
#include "constant/proxy_state.h"
#include "constant/provider/dispatcher.h"

namespace lunvo::rules::provider {

namespace pv = constant::provider;

namespace {

// The slot is allocated once and not freed, so it stays usable while other statics are destroyed
// at exit.
AtomicSharedPtr<pv::Tunnel>& tunnelSlot() {
  static auto* slot = new AtomicSharedPtr<pv::Tunnel>();
  return *slot;
}

void announce(const std::shared_ptr<pv::RuleProvider>& p) {
  if (auto t = GetTunnel()) t->RuleUpdateCallback().Emit(p);
}

}  // namespace

void SetTunnel(std::shared_ptr<pv::Tunnel> t) { tunnelSlot().store(std::move(t)); }

// A tunnel given to SetTunnel wins. With none, or after a null one was stored, each call asks the
// current dispatcher again.
std::shared_ptr<pv::Tunnel> GetTunnel() {
  if (auto t = tunnelSlot().load()) return t;
  return pv::CurrentDispatcher().ProviderView();
}

// ---- the published store ----

StrategySlot::StrategySlot(RuleStrategyPtr s) : cur_(new Holder{std::move(s)}) {}

// Deletes at once instead of retiring, so no reader may still be inside the slot: a guard does not
// hold off this delete.
StrategySlot::~StrategySlot() { delete cur_.load(std::memory_order_acquire); }

void StrategySlot::Store(RuleStrategyPtr s) {
  // The exchange hands each caller a different old holder, so concurrent stores retire each holder
  // once. Readers may still be using it, which is why it is not deleted here.
  const Holder* old = cur_.exchange(new Holder{std::move(s)}, std::memory_order_acq_rel);
  common::xsync::ebr::RetireObject(const_cast<Holder*>(old));
}

// The shared pointer is copied while the guard is held; after that the caller's copy keeps the
// strategy alive through later stores.
RuleStrategyPtr StrategySlot::Load() const {
  common::xsync::ebr::Guard g;
  return cur_.load(std::memory_order_acquire)->s;
}

// The guard covers the whole inner Match, which keeps the holder and its strategy alive without
// touching a reference count. A null strategy matches nothing.
bool StrategySlot::Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const {
  common::xsync::ebr::Guard g;
  const Holder* h = cur_.load(std::memory_order_acquire);
  return h->s && h->s->Match(metadata, helper);
}

int64_t StrategySlot::Count() const {
  common::xsync::ebr::Guard g;
  const Holder* h = cur_.load(std::memory_order_acquire);
  return h->s ? h->s->Count() : 0;
}

// ---- file and http ----

std::shared_ptr<RuleSetProvider> RuleSetProvider::New(std::string name, pv::RuleBehavior behavior,
                                                      pv::RuleFormat format, Duration interval,
                                                      pv::VehiclePtr vehicle, ParseFunc parse,
                                                      std::vector<std::string> payload,
                                                      component::resource::WaitFunc wait) {
  auto initial = NewStrategy(behavior, parse);
  // These rules serve until the first load is published, which then replaces them whole; the two
  // are not merged.
  if (!payload.empty() && initial) RulesParseInline(payload, *initial);
  auto p = std::shared_ptr<RuleSetProvider>(new RuleSetProvider(behavior, format, std::move(initial)));
  // Fills a new strategy for each load while readers stay on the published one. A failed parse
  // returns its error before anything reaches slot_.
  auto parser = [behavior, format, parse](std::span<const uint8_t> content) -> Result<RuleStrategyPtr> {
    auto s = NewStrategy(behavior, parse);
    if (!s) return Fail(ErrInvalidBehavior());
    if (auto r = RulesParse(content, *s, format); !r) return Fail(r.error());
    return s;
  };
  // The provider owns the fetcher, which is given this callback; a strong pointer here would form
  // a cycle and keep the provider from being freed.
  std::weak_ptr<RuleSetProvider> weak = p;
  auto onUpdate = [weak](const RuleStrategyPtr& s) {
    auto self = weak.lock();
    if (!self) return;
    // Stored before the announcement, so a listener that queries the provider already sees the new
    // rules.
    self->slot_.Store(s);
    announce(self);
  };
  p->fetcher_ = FetcherT::New(std::move(name), interval, std::move(vehicle), std::move(parser), std::move(onUpdate),
                              std::move(wait));
  return p;
}

Task<Result<void>> RuleSetProvider::Initial() {
  // Keeps the provider, and with it fetcher_, alive while the coroutine is suspended, even if the
  // caller drops its pointer. Update and SideUpdate do the same.
  auto self = shared_from_this();
  auto r = co_await fetcher_->Initial();
  if (!r) co_return Fail(r.error());
  co_return Result<void>{};
}

Task<Result<void>> RuleSetProvider::Update() {
  auto self = shared_from_this();
  auto r = co_await fetcher_->Update();
  if (!r) co_return Fail(r.error());
  co_return Result<void>{};
}

Task<Result<void>> RuleSetProvider::SideUpdate(std::vector<uint8_t> content) {
  auto self = shared_from_this();
  auto r = co_await fetcher_->SideUpdate(std::move(content));
  if (!r) co_return Fail(r.error());
  co_return Result<void>{};
}

void RuleSetProvider::Close() {
  // Repeated or concurrent calls close the fetcher once; a concurrent caller waits until that
  // close is done.
  std::call_once(closed_, [this] {
    if (fetcher_) fetcher_->Close();
  });
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the output.
nlohmann::ordered_json RuleSetProvider::MarshalJSON() const {
  nlohmann::ordered_json j;
  j["behavior"] = std::string(pv::String(behavior_));
  j["format"] = std::string(pv::String(format_));
  j["name"] = Name();
  j["ruleCount"] = Count();
  j["type"] = std::string(pv::String(Type()));
  j["vehicleType"] = std::string(pv::String(VehicleType()));
  j["updatedAt"] = constant::FormatRFC3339NanoLocal(fetcher_->UpdatedAt());
  return j;
}

// ---- inline ----

std::shared_ptr<InlineProvider> InlineProvider::New(std::string name, pv::RuleBehavior behavior,
                                                    std::vector<std::string> payload, const ParseFunc& parse) {
  auto s = NewStrategy(behavior, parse);
  if (s) RulesParseInline(payload, *s);
  // The payload is moved only now, after the fill has read it; the provider keeps it for
  // MarshalJSON.
  auto p = std::shared_ptr<InlineProvider>(new InlineProvider(std::move(name), behavior, std::move(s), std::move(payload)));
  p->updateAt_.store(ProcessClock().Wall().time_since_epoch().count());
  return p;
}

// The rules stay as built; only the reported time moves.
Task<Result<void>> InlineProvider::Update() {
  updateAt_.store(ProcessClock().Wall().time_since_epoch().count());
  co_return Result<void>{};
}

nlohmann::ordered_json InlineProvider::MarshalJSON() const {
  nlohmann::ordered_json j;
  j["behavior"] = std::string(pv::String(behavior_));
  j["format"] = "";
  j["name"] = name_;
  j["ruleCount"] = Count();
  j["type"] = std::string(pv::String(Type()));
  j["vehicleType"] = std::string(pv::String(VehicleType()));
  j["updatedAt"] = constant::FormatRFC3339NanoLocal(WallTime(WallTime::duration(updateAt_.load())));
  // The key is left out for an empty payload, not written as an empty list.
  if (!payload_.empty()) j["payload"] = payload_;
  return j;
}

// Works only for providers derived from BaseRuleProvider; another kind gives an error.
Result<nlohmann::ordered_json> RuleProviderJSON(const pv::RuleProvider& p) {
  if (auto* b = dynamic_cast<const BaseRuleProvider*>(&p)) return b->MarshalJSON();
  return Fail("unknown rule provider kind");
}

// ---- the configuration entry ----

namespace schema {

// An inline entry uses only Behavior and Payload, though its Format must still parse. The vehicle
// fields serve file and http.
struct RuleProviderSchema {
  std::string Type;
  std::string Behavior;
  std::string Path;
  std::string URL;
  std::string Proxy;
  std::string Format;
  // In seconds; 0 when the entry sets none.
  int64_t Interval = 0;
  int64_t SizeLimit = 0;
  std::vector<std::string> Payload;
  std::map<std::string, std::vector<std::string>> Header;
};

LUNVO_DESCRIBE(RuleProviderSchema, "provider", LUNVO_FIELD(Type, "type"), LUNVO_FIELD(Behavior, "behavior"),
               LUNVO_FIELD(Path, "path,omitempty"), LUNVO_FIELD(URL, "url,omitempty"),
               LUNVO_FIELD(Proxy, "proxy,omitempty"), LUNVO_FIELD(Format, "format,omitempty"),
               LUNVO_FIELD(Interval, "interval,omitempty"), LUNVO_FIELD(SizeLimit, "size-limit,omitempty"),
               LUNVO_FIELD(Payload, "payload,omitempty"), LUNVO_FIELD(Header, "header,omitempty"))

}  // namespace schema

Result<pv::RuleProviderPtr> ParseRuleProvider(const std::string& name, const YAML::Node& mapping, ParseFunc parse,
                                              component::resource::WaitFunc wait) {
  schema::RuleProviderSchema schema;
  common::structure::Decoder decoder(common::structure::DecoderOption{.Tag = "provider", .WeakTyping = true});
  if (auto r = decoder.Decode(mapping, &schema); !r) return Fail(r.error());
  auto behavior = pv::ParseBehavior(schema.Behavior);
  if (!behavior) return Fail(behavior.error());
  auto format = pv::ParseRuleFormat(schema.Format);
  if (!format) return Fail(format.error());

  if (schema.Type == "file" || schema.Type == "http") {
    auto vehicle = component::resource::NewVehicle({.Type = schema.Type,
                                                    .Path = schema.Path,
                                                    .URL = schema.URL,
                                                    .Proxy = schema.Proxy,
                                                    .Header = schema.Header,
                                                    .SizeLimit = schema.SizeLimit,
                                                    .HashFolder = "rules"});
    if (!vehicle) return Fail(vehicle.error());
    // For file and http the payload only supplies the starting rules, in use until content is
    // loaded.
    return pv::RuleProviderPtr(RuleSetProvider::New(name, *behavior, *format, std::chrono::seconds(schema.Interval),
                                                    std::move(*vehicle), std::move(parse), schema.Payload,
                                                    std::move(wait)));
  }
  if (schema.Type == "inline") {
    return pv::RuleProviderPtr(InlineProvider::New(name, *behavior, schema.Payload, parse));
  }
  // Types are compared as exact text, so "HTTP" ends here.
  return Failf("unsupported vehicle type: {}", schema.Type);
}

}  // namespace lunvo::rules::provider
