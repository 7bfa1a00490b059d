#pragma once
// The listener kinds: each kind of "listeners" entry registers the reader of its map (its
// option record, the record's defaults and its constructor) under its "type" text; the
// manager looks the type up. Our libraries are static, so a kind's registration is a function
// somebody calls (the manager calls every built-in kind's before its first look-up).

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "constant/listener.h"
#include "listener/inbound/base.h"

namespace lunvo::listener::inbound {

// Makes one entry (not started) from one "listeners" map whose "type" is the kind's; the
// decoder's and the constructor's errors are returned unchanged.
using ListenerKindBuilder = std::function<Result<constant::InboundListenerPtr>(const YAML::Node& mapping)>;

// False (and nothing changes) when the type is taken or the builder is empty.
bool RegisterListenerKind(std::string type, ListenerKindBuilder builder);
// Empty for a type nobody registered.
ListenerKindBuilder FindListenerKind(std::string_view type);
// The registered types, sorted.
std::vector<std::string> ListenerKinds();

// The usual builder: the map is decoded over a copy of defaults (keys left out keep them), and
// ctor makes the entry from the record.
template <typename Option, typename Ctor>
ListenerKindBuilder MakeListenerKind(Option defaults, Ctor ctor) {
  return [defaults = std::move(defaults), ctor](const YAML::Node& m) -> Result<constant::InboundListenerPtr> {
    auto o = std::make_shared<Option>(defaults);
    if (auto r = InboundDecoder().Decode(m, o.get()); !r) return Fail(r.error());
    auto e = ctor(o);
    if (!e) return Fail(e.error());
    return constant::InboundListenerPtr(*e);
  };
}

}  // namespace lunvo::listener::inbound
