// Small routes: cache flushes, a DNS lookup answered as JSON, DNS over HTTPS, and the
// dashboards' key-value store in the cache file.

#include "common/dnsmsg/msg.h"
#include "component/profile/cachefile/cachefile.h"
#include "component/resolver/resolver.h"
#include "hub/route/internal.h"

namespace lunvo::hub::route {
namespace {

using Json = nlohmann::ordered_json;
using ExPtr = std::shared_ptr<Exchange>;
namespace resolver = component::resolver;

// Handlers for the smaller routes, each filling the reply in the Exchange it is given. Cache and
// storage work goes through the cache file's Run and is awaited, so the reply is set only once
// that work has ended. The two DNS handlers share a five-second bound but differ in form: queryDNS
// builds a question from query parameters and renders the reply as JSON, while dohHandler takes
// and returns wire-format messages. AddMiscRoutes puts the handlers in the router's table, except
// the DNS over HTTPS one, which DohHandler hands out for its caller to place.
constexpr auto kDNSTimeout = std::chrono::seconds(5);
// Inclusive: a body of exactly 1048576 bytes is still stored.
constexpr size_t kStorageLimit = 1 << 20;

// Without an enhancer there is no pool to flush, and the request still succeeds with an empty
// reply.
Task<void> flushFakeIPPool(ExPtr ex) {
  if (auto e = resolver::DefaultEnhancer()) {
    // The pool's persistent store is the cache file: the flush runs where its calls run, on the
    // blocking pool through Run, never on the io thread serving the request.
    auto flush = [e](component::cachefile::CacheFile&) { return e->FlushFakeIP(); };
    auto r = co_await component::cachefile::Cache()->Run(std::move(flush));
    if (!r) {
      ex->Error(http::status::bad_request, r.error().message());
      co_return;
    }
  }
  ex->NoContent();
}

Task<void> flushDnsCache(ExPtr ex) {
  resolver::ClearCache();
  ex->NoContent();
  // No other statement here makes this a coroutine, so the co_return is needed for the Task return
  // type.
  co_return;
}

// Finds a type by trying the numbers upwards and comparing names, so "AAAA" ends the scan at 28.
// The counter is 32 bits wide because a uint16_t would wrap from 65535 to 0 and the loop would
// never end. The comparison is exact, and 0 is not tried.
std::optional<uint16_t> typeOf(std::string_view text) {
  for (uint32_t t = 1; t < 65536; ++t)
    if (dns::KnownType(static_cast<uint16_t>(t)) && dns::TypeString(static_cast<uint16_t>(t)) == text)
      return static_cast<uint16_t>(t);
  return std::nullopt;
}

// Wraps one TXT string in quotes, with a backslash before inner quotes and backslashes: a"b
// becomes "a\"b". Other bytes pass unchanged.
std::string quoteTxt(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The record's data in presentation form.
std::string rdataText(const dns::RR& rr) {
  return std::visit(
      [&](const auto& d) -> std::string {
        using D = std::decay_t<decltype(d)>;
        // Raw data is an address when the record is A or AAAA and the address is valid. Anything
        // else takes the generic form for unknown types, a byte count and then hex: the bytes 0A
        // FF give \# 2 0AFF.
        if constexpr (std::is_same_v<D, dns::RawData>) {
          auto ip = dns::AddressOf(rr);
          if ((rr.rrtype == dns::type::A || rr.rrtype == dns::type::AAAA) && ip.IsValid()) return ip.String();
          std::string hex;
          for (auto b : d.bytes) hex += fmt::format("{:02X}", b);
          return fmt::format("\\# {} {}", d.bytes.size(), hex);
        } else if constexpr (std::is_same_v<D, dns::NameData>) {
          return d.target;
        } else if constexpr (std::is_same_v<D, dns::MXData>) {
          return fmt::format("{} {}", d.preference, d.exchange);
        } else if constexpr (std::is_same_v<D, dns::SOAData>) {
          return fmt::format("{} {} {} {} {} {} {}", d.mname, d.rname, d.serial, d.refresh, d.retry, d.expire,
                             d.minimum);
        } else if constexpr (std::is_same_v<D, dns::SRVData>) {
          return fmt::format("{} {} {} {}", d.priority, d.weight, d.port, d.target);
        } else if constexpr (std::is_same_v<D, dns::TXTData>) {
          std::string out;
          // A quoted string is at least two characters long, so out is empty only before the first
          // one, even if that string is empty.
          for (const auto& s : d.strings) out += (out.empty() ? "" : " ") + quoteTxt(s);
          return out;
        } else if constexpr (std::is_same_v<D, dns::SVCBData>) {
          return fmt::format("{} {}", d.priority, d.target);
        } else {
          return "";
        }
      },
      rr.data);
}

Json records(const std::vector<dns::RR>& rrs) {
  Json a = Json::array();
  for (const auto& rr : rrs)
    a.push_back(Json{{"name", rr.name}, {"type", rr.rrtype}, {"TTL", rr.ttl}, {"data", rdataText(rr)}});
  return a;
}

Task<void> queryDNS(ExPtr ex) {
  auto r = resolver::DefaultResolver();
  if (!r) {
    ex->Error(http::status::internal_server_error, "DNS section is disabled");
    co_return;
  }
  // A missing parameter and an empty one look the same here; both ask for A.
  std::string typeText = ex->Query("type");
  if (typeText.empty()) typeText = "A";
  auto qtype = typeOf(typeText);
  if (!qtype) {
    ex->Error(http::status::bad_request, "invalid query type");
    co_return;
  }
  auto msg = std::make_shared<dns::Msg>();
  msg->SetQuestion(ex->Query("name"), *qtype);
  msg->hdr.recursion_desired = true;
  // The context hangs on the background one, not on ex->ctx, so the timeout bounds the lookup and
  // a client going away does not end it.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kDNSTimeout);
  auto reply = co_await r->ExchangeContext(ctx, msg);
  // Only a failed exchange becomes an HTTP error. A reply with an error rcode still goes out as
  // 200, with the code in Status.
  if (!reply) {
    ex->Error(http::status::internal_server_error, reply.error().message());
    co_return;
  }
  const auto& m = **reply;
  Json q = Json::array();
  for (const auto& qq : m.question) q.push_back(Json{{"Name", qq.name}, {"Qtype", qq.qtype}, {"Qclass", qq.qclass}});
  Json out{{"Status", m.hdr.rcode},
           {"Question", q},
           {"TC", m.hdr.truncated},
           {"RD", m.hdr.recursion_desired},
           {"RA", m.hdr.recursion_available},
           {"AD", m.hdr.authenticated_data},
           {"CD", m.hdr.checking_disabled}};
  // Empty sections are left out of the object, not written as empty arrays.
  if (!m.answer.empty()) out["Answer"] = records(m.answer);
  if (!m.ns.empty()) out["Authority"] = records(m.ns);
  if (!m.extra.empty()) out["Additional"] = records(m.extra);
  ex->JSON(http::status::ok, out);
}

Task<void> dohHandler(ExPtr ex) {
  if (!resolver::DefaultResolver()) {
    ex->Text(http::status::internal_server_error, "DNS section is disabled");
    co_return;
  }
  std::string wire;
  if (ex->req.method() == http::verb::get) {
    auto d = DecodeRawURLBase64(ex->Query("dns"));
    if (!d) {
      ex->Text(http::status::internal_server_error, "illegal base64 data");
      co_return;
    }
    wire = std::move(*d);
  } else if (ex->req.method() == http::verb::post) {
    if (ex->req[http::field::content_type] != "application/dns-message") {
      ex->Text(http::status::internal_server_error, "invalid content-type");
      co_return;
    }
    // 65535 bytes is the most a DNS message can have under its 16-bit length; what lies beyond is
    // cut off before unpacking.
    wire = ex->req.body().substr(0, 65535);
  } else {
    ex->Text(http::status::method_not_allowed, "method not allowed");
    co_return;
  }
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(wire.data()), wire.size());
  auto q = dns::Unpack(bytes);
  if (!q) {
    ex->Text(http::status::internal_server_error, q.error().message());
    co_return;
  }
  auto msg = std::make_shared<dns::Msg>(std::move(*q));
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kDNSTimeout);
  auto reply = co_await resolver::ServeMsg(ctx, msg);
  if (!reply) {
    ex->Text(http::status::internal_server_error, reply.error().message());
    co_return;
  }
  auto& m = **reply;
  // The client matches the reply by its id and question, so both are put back from the request.
  // This comes before Truncate, so that the size is judged with the final question.
  m.hdr.id = msg->hdr.id;
  m.question = msg->question;
  dns::Truncate(m, 2048);
  auto packed = dns::Pack(m);
  if (!packed) {
    ex->Text(http::status::internal_server_error, packed.error().message());
    co_return;
  }
  ex->res.result(http::status::ok);
  ex->res.set(http::field::content_type, "application/dns-message");
  ex->res.body().assign(packed->begin(), packed->end());
  // The binary body is set directly on the response, so the handler marks the exchange as answered
  // itself.
  ex->replied = true;
}

// Path parameters arrive raw, so the key is decoded here: "a%20b" becomes "a b". A key with a
// broken escape is used as it was sent. The storage handlers must all go through this function to
// reach the same entry.
std::string storageKey(const Exchange& ex) {
  auto it = ex.params.find("key");
  if (it == ex.params.end()) return {};
  return UnescapePathSegment(it->second).value_or(it->second);
}

Task<void> getStorage(ExPtr ex) {
  auto key = storageKey(*ex);
  auto cache = component::cachefile::Cache();
  auto read = [key](auto& c) { return c.GetStorage(key); };
  auto data = co_await cache->Run(std::move(read));
  ex->res.result(http::status::ok);
  ex->res.set(http::field::content_type, "application/json");
  // An absent key is answered with 200 and the JSON text null, not with 404. Stored bytes go out
  // as they are, since setStorage lets in only valid JSON.
  if (data)
    ex->res.body().assign(data->begin(), data->end());
  else
    ex->res.body() = "null";
  ex->replied = true;
}

Task<void> setStorage(ExPtr ex) {
  auto key = storageKey(*ex);
  const std::string& body = ex->req.body();
  // The syntax check comes first, so an oversized body that is not JSON gets 400, not 413. An
  // empty body is not valid JSON and is refused too.
  if (!Json::accept(body)) {
    ex->Error(http::status::bad_request, "Body invalid");
    co_return;
  }
  if (body.size() > kStorageLimit) {
    ex->Error(http::status::payload_too_large, "payload exceeds 1MB limit");
    co_return;
  }
  std::vector<uint8_t> bytes(body.begin(), body.end());
  auto cache = component::cachefile::Cache();
  // mutable lets the bytes be moved on into the store call, which leaves the closure good for a
  // single run.
  auto write = [key, bytes = std::move(bytes)](auto& c) mutable {
    c.SetStorage(key, std::move(bytes));
    return true;
  };
  co_await cache->Run(std::move(write));
  ex->NoContent();
}

// The entry is not looked up first, so deleting an absent key gets the same reply as deleting a
// present one.
Task<void> deleteStorage(ExPtr ex) {
  auto key = storageKey(*ex);
  auto cache = component::cachefile::Cache();
  auto erase = [key](auto& c) {
    c.DeleteStorage(key);
    return true;
  };
  co_await cache->Run(std::move(erase));
  ex->NoContent();
}

}  // namespace

Handler DohHandler() { return dohHandler; }

void AddRestartRoutes(std::vector<RouteEntry>& r);

// "{key}" matches a single segment, so a key holding a slash has to be sent with %2F, which
// storageKey turns back.
void AddMiscRoutes(std::vector<RouteEntry>& r) {
  r.push_back({"POST", "/cache/fakeip/flush", flushFakeIPPool});
  r.push_back({"POST", "/cache/dns/flush", flushDnsCache});
  r.push_back({"GET", "/dns/query", queryDNS});
  r.push_back({"GET", "/storage/{key}", getStorage});
  r.push_back({"PUT", "/storage/{key}", setStorage});
  r.push_back({"DELETE", "/storage/{key}", deleteStorage});
  AddRestartRoutes(r);
}

}  // namespace lunvo::hub::route
