/*
 * Writes JSON straight into a string and, on top of that, a proxy's merged JSON object.
 * WriteProxyJSON sends an adapter::Proxy through writeProxy, which merges the adapter's keys with
 * the fixed table kFields, and converts other proxies through their MarshalJSON tree. Output goes
 * through JsonText, which appends to the caller's string and applies Quoted and HTMLSafe as it
 * goes. It keeps no nesting state, so callers must place the commas and brackets themselves.
 */
#include "adapter/proxy_json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

#include <nlohmann/json.hpp>

#include "adapter/adapter.h"
#include "constant/proxy_state.h"

namespace lunvo::adapter {
namespace {

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF): exactly what
// nlohmann's dump passes through unchanged.
bool wellFormedUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  auto cont = [](unsigned char c) { return (c & 0xc0) == 0x80; };
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t n = 0;
    // Only the second byte ever has a range narrower than 80..bf, so lo and hi apply to p[1] alone
    // and later bytes need just the continuation test. Lead bytes c0 and c1 could only start
    // overlong forms and fall through to the rejection.
    unsigned char lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
      n = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
      n = 2;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 3;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      return false;
    }
    // Must come before p[1] is read: a sequence takes n + 1 bytes. For e2 82 at the end of the
    // text, n is 2 and 2 bytes remain, so it is rejected.
    if (static_cast<size_t>(end - p) <= n) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (size_t i = 2; i <= n; ++i)
      if (!cont(p[i])) return false;
    p += n + 1;
  }
  return true;
}

}  // namespace

// seq is JSON text of its own (an escape sequence, a quote): inside a quoted text each '"' and
// '\' of it gets a backslash.
void JsonText::escaped(std::string_view seq) {
  if (!opt_.Quoted) {
    out_ += seq;
    return;
  }
  // With Quoted, the two characters \n become \\n, and the escaped quote \" becomes \\\".
  for (char c : seq) {
    if (c == '"' || c == '\\') out_ += '\\';
    out_ += c;
  }
}

// Whole JSON text made elsewhere (nlohmann's dump of a value).
void JsonText::text(std::string_view jsonText) {
  if (!opt_.HTMLSafe) {
    escaped(jsonText);
    return;
  }
  // Replacing over the whole text is sound because in JSON these three characters can only occur
  // inside strings, never in its structure.
  for (char c : jsonText) {
    switch (c) {
      case '<': escaped("\\u003c"); break;
      case '>': escaped("\\u003e"); break;
      case '&': escaped("\\u0026"); break;
      default: escaped(std::string_view(&c, 1));
    }
  }
}

void JsonText::String(std::string_view s) {
  // The dump already carries its surrounding quotes, so this path returns before the ones below
  // are added.
  if (!wellFormedUTF8(s)) {
    // Rare: nlohmann's own replacement of the bad bytes keeps the bytes the same.
    text(nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return;
  }
  escaped("\"");
  size_t run = 0;  // start of the bytes not yet written
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const char* seq = nullptr;
    // Declared outside the switch because seq may point into it until escaped(seq) has run.
    char u[7];
    switch (c) {
      case '"': seq = "\\\""; break;
      case '\\': seq = "\\\\"; break;
      case '\b': seq = "\\b"; break;
      case '\f': seq = "\\f"; break;
      case '\n': seq = "\\n"; break;
      case '\r': seq = "\\r"; break;
      case '\t': seq = "\\t"; break;
      case '<': seq = opt_.HTMLSafe ? "\\u003c" : nullptr; break;
      case '>': seq = opt_.HTMLSafe ? "\\u003e" : nullptr; break;
      case '&': seq = opt_.HTMLSafe ? "\\u0026" : nullptr; break;
      default:
        if (c < 0x20) {
          static constexpr char hex[] = "0123456789abcdef";
          u[0] = '\\', u[1] = 'u', u[2] = '0', u[3] = '0', u[4] = hex[c >> 4], u[5] = hex[c & 15], u[6] = 0;
          seq = u;
        }
    }
    if (!seq) continue;
    // The pending run holds no quote or backslash, so it can be appended raw even with Quoted. For
    // a"b, "a" is flushed at i = 1, the escape follows, run becomes 2, and the append after the
    // loop writes "b".
    out_.append(s.data() + run, i - run);
    escaped(seq);
    run = i + 1;
  }
  out_.append(s.data() + run, s.size() - run);
  escaped("\"");
}

void JsonText::Int(int64_t v) {
  // The longest int64_t, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room. It writes no terminator; r.ptr marks the end.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonText::Value(const nlohmann::ordered_json& v, bool sortKeys) {
  using T = nlohmann::ordered_json::value_t;
  switch (v.type()) {
    case T::null: Null(); return;
    case T::boolean: Bool(v.get<bool>()); return;
    case T::string: String(v.get_ref<const std::string&>()); return;
    // Signed integers only. 18446744073709551615 is held as unsigned and would not fit int64_t, so
    // it takes the default branch.
    case T::number_integer: Int(v.get<int64_t>()); return;
    case T::array: {
      Punct('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) Punct(',');
        first = false;
        Value(e, sortKeys);
      }
      Punct(']');
      return;
    }
    case T::object: {
      // Views and pointers into v, so sorting moves no values; v has to stay unchanged until the
      // loop below ends.
      std::vector<std::pair<std::string_view, const nlohmann::ordered_json*>> items;
      items.reserve(v.size());
      for (const auto& [k, e] : v.items()) items.emplace_back(k, &e);
      if (sortKeys) std::sort(items.begin(), items.end(), [](auto& a, auto& b) { return a.first < b.first; });
      Punct('{');
      bool first = true;
      for (const auto& [k, e] : items) {
        if (!first) Punct(',');
        first = false;
        Key(k);
        Value(*e, sortKeys);
      }
      Punct('}');
      return;
    }
    default:  // unsigned and floating-point numbers, binary: nlohmann's own text
      text(v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  }
}

namespace {

// One history entry as nlohmann::json holds it: "delay" before "time".
void writeHistory(JsonText& w, const std::vector<constant::DelayHistory>& hs) {
  w.Punct('[');
  bool first = true;
  for (const auto& h : hs) {
    if (!first) w.Punct(',');
    first = false;
    w.Punct('{');
    w.Key("delay");
    w.Int(h.Delay);
    w.Punct(',');
    w.Key("time");
    w.String(constant::FormatRFC3339NanoLocal(h.Time));
    w.Punct('}');
  }
  w.Punct(']');
}

// The keys a proxy sets over its adapter's JSON, in byte order.
enum class Field { Alive, DialerProxy, Extra, History, Interface, MPTCP, Name, ProviderName, RoutingMark, SMUX, TFO, UDP, UOT, XUDP };
// writeProxy's merge relies on this table being in ascending byte order. A new key needs its
// sorted place here, a higher array count and a case in ProxyFields::write.
constexpr std::array<std::pair<std::string_view, Field>, 14> kFields{{
    {"alive", Field::Alive},
    {"dialer-proxy", Field::DialerProxy},
    {"extra", Field::Extra},
    {"history", Field::History},
    {"interface", Field::Interface},
    {"mptcp", Field::MPTCP},
    {"name", Field::Name},
    {"provider-name", Field::ProviderName},
    {"routing-mark", Field::RoutingMark},
    {"smux", Field::SMUX},
    {"tfo", Field::TFO},
    {"udp", Field::UDP},
    {"uot", Field::UOT},
    {"xudp", Field::XUDP},
}};

// Supplies the value for each key of kFields. info is fetched once per proxy, while liveness,
// histories and UDP support are asked of p as each key is written.
struct ProxyFields {
  const Proxy& p;
  constant::ProxyInfo info;

  void write(JsonText& w, Field f) const {
    switch (f) {
      case Field::Alive: w.Bool(p.Alive()); break;
      case Field::DialerProxy: w.String(info.DialerProxy); break;
      case Field::Extra: {
        w.Punct('{');
        bool first = true;
        // URLs are written in the order the container yields them; nothing here sorts them.
        for (const auto& [url, st] : p.ExtraDelayHistories()) {
          if (!first) w.Punct(',');
          first = false;
          w.Key(url);
          w.Punct('{');
          w.Key("alive");
          w.Bool(st.Alive);
          w.Punct(',');
          w.Key("history");
          writeHistory(w, st.History);
          w.Punct('}');
        }
        w.Punct('}');
        break;
      }
      case Field::History: writeHistory(w, p.DelayHistory()); break;
      case Field::Interface: w.String(info.Interface); break;
      case Field::MPTCP: w.Bool(info.MPTCP); break;
      case Field::Name: w.String(p.Name()); break;
      case Field::ProviderName: w.String(info.ProviderName); break;
      case Field::RoutingMark: w.Int(info.RoutingMark); break;
      case Field::SMUX: w.Bool(info.SMUX); break;
      case Field::TFO: w.Bool(info.TFO); break;
      case Field::UDP: w.Bool(p.SupportUDP()); break;
      case Field::UOT: w.Bool(p.SupportUOT()); break;
      case Field::XUDP: w.Bool(info.XUDP); break;
    }
  }
};

// The adapter's keys and the proxy's own merged in byte order; the proxy's win on a shared key.
void writeProxy(const Proxy& p, JsonText& w) {
  const auto adapter = p.Adapter();
  // Without an adapter, or when its JSON fails or is not an object, items stays empty and only the
  // keys of kFields are written. own must outlive items, which points into it.
  Result<nlohmann::ordered_json> own = adapter ? adapter->MarshalJSON() : Fail("no adapter");
  std::vector<std::pair<std::string_view, const nlohmann::ordered_json*>> items;
  if (own && own->is_object()) {
    items.reserve(own->size());
    for (const auto& [k, e] : own->items()) {
      // Dropping shared keys here keeps a key from appearing twice, and lets the merge compare
      // with a plain less-than.
      const bool shadowed = std::any_of(kFields.begin(), kFields.end(), [&](auto& f) { return f.first == k; });
      if (!shadowed) items.emplace_back(k, &e);
    }
    std::sort(items.begin(), items.end(), [](auto& a, auto& b) { return a.first < b.first; });
  }
  const ProxyFields fields{p, p.ProxyInfo()};
  w.Punct('{');
  auto it = items.begin();
  bool first = true;
  auto comma = [&] {
    if (!first) w.Punct(',');
    first = false;
  };
  // Before each table key, the adapter keys that sort below it are written. With adapter keys
  // "Big", "all" and "type", "Big" goes before "alive", "all" between "alive" and "dialer-proxy",
  // and "type" between "tfo" and "udp".
  for (const auto& [key, f] : kFields) {
    for (; it != items.end() && it->first < key; ++it) {
      comma();
      w.Key(it->first);
      w.Value(*it->second, true);
    }
    comma();
    w.Key(key);
    fields.write(w, f);
  }
  // Adapter keys that sort after "xudp", the last table key, such as "zz".
  for (; it != items.end(); ++it) {
    comma();
    w.Key(it->first);
    w.Value(*it->second, true);
  }
  w.Punct('}');
}

}  // namespace

void WriteProxyJSON(const constant::Proxy& p, JsonText& w) {
  // Other implementations of constant::Proxy keep the key order of their own tree.
  if (const auto* own = dynamic_cast<const Proxy*>(&p)) {
    writeProxy(*own, w);
    return;
  }
  auto j = p.MarshalJSON();
  if (j) {
    w.Value(*j, false);
  } else {
    // A failed conversion still yields a value, so the JSON around it stays well formed.
    w.Null();
  }
}

}  // namespace lunvo::adapter
