/*
 * Turns the records of the core protocol into JSON and back. The readers that take a const Json
 * run their bodies inside json::guard, so a JsonError thrown by a field reader comes back as the
 * error of a Result and no half-filled record is returned. The toJson methods write every key,
 * with null for an unset optional, and nested records write themselves. ActionResult and
 * AppMessage have a second reader that moves the payload out of the input before passing the rest
 * to the copying reader.
 */
#include "models/protocol.h"

namespace lunvo::app {

Json Action::toJson() const {
  Json j = Json::object();
  j["method"] = enumName(method);
  j["data"] = data;
  j["default-value"] = defaultValue;
  j["id"] = id;
  return j;
}

// The method must be a known name, while data may be of any kind and is copied unchecked; giving
// it a meaning is left to the caller.
Result<ActionResult> ActionResult::fromJson(const Json& j) {
  return json::guard([&] {
    json::requireObject(j, "ActionResult");
    const Json* m = json::member(j, "method");
    if (!m) { throw JsonError("method: missing"); }
    ActionResult r;
    // Checked before get, so that a method of another kind gives this message with the key's name.
    if (!m->is_string()) { throw JsonError("method: expected a text"); }
    auto method = enumFromName<ActionMethod>(m->get<std::string>());
    if (!method) { throw JsonError("method: unknown \"" + m->get<std::string>() + "\""); }
    r.method = *method;
    // A missing data key and an explicit null both end up as null, so the caller cannot tell them
    // apart.
    auto it = j.find("data");
    r.data = it == j.end() ? Json(nullptr) : *it;
    r.id = json::readOptString(j, "id");
    return r;
  });
}

// An object passed here loses its data even when the read then fails, so the caller must not use j
// afterwards.
Result<ActionResult> ActionResult::fromJson(Json&& j) {
  // Only an object has a data key to take out. Anything else goes to the copying reader, whose
  // requireObject reports the error.
  if (!j.is_object()) { return fromJson(static_cast<const Json&>(j)); }
  auto it = j.find("data");
  Json data = it == j.end() ? Json(nullptr) : std::move(*it);
  // The payload is already in the local variable; with null in its place, the copying reader below
  // has only that null to copy.
  if (it != j.end()) { *it = nullptr; }
  auto r = fromJson(static_cast<const Json&>(j));
  // The payload is put back only once the other fields have been read. On an error it is dropped
  // with the local variable.
  if (r) { r->data = std::move(data); }
  return r;
}

Json ActionResult::toJson() const {
  Json j = Json::object();
  j["method"] = enumName(method);
  j["data"] = data;
  j["id"] = json::fromOpt(id);
  return j;
}

Result<AppMessage> AppMessage::fromJson(const Json& j) {
  return json::guard([&] {
    json::requireObject(j, "AppMessage");
    const Json* t = json::member(j, "type");
    if (!t) { throw JsonError("type: missing"); }
    AppMessage m;
    m.type = json::enumFrom<AppMessageType>(*t, "type");
    auto it = j.find("data");
    m.data = it == j.end() ? Json(nullptr) : *it;
    return m;
  });
}

// Follows the same steps as the moving reader of ActionResult: take data out, read the rest, put
// data back on success.
Result<AppMessage> AppMessage::fromJson(Json&& j) {
  if (!j.is_object()) { return fromJson(static_cast<const Json&>(j)); }
  auto it = j.find("data");
  Json data = it == j.end() ? Json(nullptr) : std::move(*it);
  if (it != j.end()) { *it = nullptr; }
  auto m = fromJson(static_cast<const Json&>(j));
  if (m) { m->data = std::move(data); }
  return m;
}

Json AppMessage::toJson() const {
  Json j = Json::object();
  j["type"] = enumText(type);
  j["data"] = data;
  return j;
}

Json ConfigExtendedParams::toJson() const {
  Json j = Json::object();
  j["is-patch"] = isPatch;
  j["selected-map"] = json::fromMap(selectedMap);
  j["override-dns"] = overrideDns;
  j["test-url"] = json::fromOpt(testUrl);
  return j;
}

// The keys inside config and params are set by the toJson of those types, so a change of spelling
// there also changes this message.
Json UpdateConfigParams::toJson() const {
  Json j = Json::object();
  j["profile-id"] = profileId;
  j["config"] = config.toJson();
  j["params"] = params.toJson();
  return j;
}

Json ChangeProxyParams::toJson() const {
  Json j = Json::object();
  j["group-name"] = groupName;
  j["proxy-name"] = proxyName;
  return j;
}

Json UpdateGeoDataParams::toJson() const {
  Json j = Json::object();
  j["geo-type"] = geoType;
  j["geo-name"] = geoName;
  return j;
}

Json CoreState::toJson() const {
  Json j = Json::object();
  j["vpn-props"] = vpnProps.toJson();
  j["only-statistics-proxy"] = onlyStatisticsProxy;
  j["current-profile-name"] = currentProfileName;
  j["bypass-domain"] = json::fromList(bypassDomain);
  return j;
}

Result<Delay> Delay::fromJson(const Json& j) {
  return json::guard([&] {
    json::requireObject(j, "Delay");
    // A braced list is evaluated from left to right, so with several bad fields the error is about
    // the first one: name, then url, then value.
    return Delay{json::requireString(j, "name"), json::requireString(j, "url"),
                 json::readOptInt(j, "value")};
  });
}

Json Delay::toJson() const {
  Json j = Json::object();
  j["name"] = name;
  j["url"] = url;
  j["value"] = json::fromOpt(value);
  return j;
}

Result<ExternalProvider> ExternalProvider::fromJson(const Json& j) {
  return json::guard([&] {
    json::requireObject(j, "ExternalProvider");
    ExternalProvider p;
    p.name = json::requireString(j, "name");
    p.type = json::requireString(j, "type");
    p.path = json::readOptString(j, "path");
    p.count = json::requireInt(j, "count");
    if (const Json* s = json::member(j, "subscription-info")) {
      p.subscriptionInfo = SubscriptionInfo::fromCoreJsonOrThrow(*s);
    }
    p.isUpdating = json::readBool(j, "isUpdating", false);
    p.vehicleType = json::requireString(j, "vehicle-type");
    // The date is required here, unlike lastUpdateDate in Profile: a missing key or a text that
    // parseIso cannot read fails the whole record.
    std::string at = json::requireString(j, "update-at");
    auto t = parseIso(at);
    if (!t) { throw JsonError("update-at: invalid date-time \"" + at + "\""); }
    p.updateAt = *t;
    return p;
  });
}

Json ExternalProvider::toJson() const {
  Json j = Json::object();
  j["name"] = name;
  j["type"] = type;
  j["path"] = json::fromOpt(path);
  j["count"] = count;
  j["subscription-info"] = subscriptionInfo ? subscriptionInfo->toJson() : Json(nullptr);
  j["isUpdating"] = isUpdating;
  j["vehicle-type"] = vehicleType;
  j["update-at"] = isoLocal(updateAt);
  return j;
}

// Does not check data against type. Its shape depends on the type, such as Fd for "protect" and
// ProcessData for "process", and those have readers of their own.
Result<InvokeMessage> InvokeMessage::fromJson(const Json& j) {
  return json::guard([&] {
    json::requireObject(j, "InvokeMessage");
    const Json* t = json::member(j, "type");
    if (!t) { throw JsonError("type: missing"); }
    InvokeMessage m;
    m.type = json::enumFrom<InvokeMessageType>(*t, "type");
    auto it = j.find("data");
    m.data = it == j.end() ? Json(nullptr) : *it;
    return m;
  });
}

Json InvokeMessage::toJson() const {
  Json j = Json::object();
  j["type"] = enumText(type);
  j["data"] = data;
  return j;
}

Result<Fd> Fd::fromJson(const Json& j) {
  return json::guard([&] {
    json::requireObject(j, "Fd");
    return Fd{json::requireString(j, "id"), json::requireInt(j, "value")};
  });
}

Json Fd::toJson() const {
  Json j = Json::object();
  j["id"] = id;
  j["value"] = value;
  return j;
}

Result<ProcessData> ProcessData::fromJson(const Json& j) {
  return json::guard([&] {
    json::requireObject(j, "ProcessData");
    ProcessData p;
    p.id = json::requireString(j, "id");
    const Json* md = json::member(j, "metadata");
    if (!md) { throw JsonError("metadata: missing"); }
    // Uses the throwing reader, so an error inside metadata passes through this guard and fails
    // the whole record.
    p.metadata = Metadata::fromJsonOrThrow(*md);
    return p;
  });
}

Json ProcessData::toJson() const {
  Json j = Json::object();
  j["id"] = id;
  j["metadata"] = metadata.toJson();
  return j;
}

Result<ProcessMapItem> ProcessMapItem::fromJson(const Json& j) {
  return json::guard([&] {
    json::requireObject(j, "ProcessMapItem");
    return ProcessMapItem{json::requireString(j, "id"), json::requireString(j, "value")};
  });
}

Json ProcessMapItem::toJson() const {
  Json j = Json::object();
  j["id"] = id;
  j["value"] = value;
  return j;
}

Result<AndroidVpnOptions> AndroidVpnOptions::fromJson(const Json& j) {
  return json::guard([&] {
    json::requireObject(j, "AndroidVpnOptions");
    AndroidVpnOptions o;
    o.enable = json::requireBool(j, "enable");
    o.port = json::requireInt(j, "port");
    // An absent record leaves the optional unset, which toJson writes as null. A record that is
    // present but bad fails the whole read instead of being ignored.
    if (const Json* a = json::member(j, "accessControl")) { o.accessControl = AccessControl::fromJsonOrThrow(*a); }
    o.allowBypass = json::requireBool(j, "allowBypass");
    o.systemProxy = json::requireBool(j, "systemProxy");
    o.bypassDomain = json::requireStringList(j, "bypassDomain");
    o.ipv4Address = json::requireString(j, "ipv4Address");
    o.ipv6Address = json::requireString(j, "ipv6Address");
    // An absent list reads as empty, so toJson writes this key even when the input had none.
    o.routeAddress = json::readStringList(j, "routeAddress", {});
    o.dnsServerAddress = json::requireString(j, "dnsServerAddress");
    return o;
  });
}

Json AndroidVpnOptions::toJson() const {
  Json j = Json::object();
  j["enable"] = enable;
  j["port"] = port;
  j["accessControl"] = accessControl ? accessControl->toJson() : Json(nullptr);
  j["allowBypass"] = allowBypass;
  j["systemProxy"] = systemProxy;
  j["bypassDomain"] = json::fromList(bypassDomain);
  j["ipv4Address"] = ipv4Address;
  j["ipv6Address"] = ipv6Address;
  j["routeAddress"] = json::fromList(routeAddress);
  j["dnsServerAddress"] = dnsServerAddress;
  return j;
}

}  // namespace lunvo::app
