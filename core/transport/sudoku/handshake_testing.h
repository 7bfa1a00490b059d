#pragma once
// Test helpers of the handshakes: configs, spawned tasks, hand-made client hellos.

#include <future>

#include "common/base/clock.h"

#include "transport/sudoku/handshake.h"
#include "transport/sudoku/kip.h"
#include "transport/sudoku/record_conn.h"
#include "transport/sudoku/table.h"
#include "transport/sudoku/test_conns.h"

namespace lunvo::transport::sudoku::testing {

template <typename T>
std::future<T> spawn(Task<T> t) {
  // The completion handler shares ownership of the promise, since the task may finish long after
  // this function has returned.
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  asio::co_spawn(ex(), std::move(t), [p](std::exception_ptr e, T v) {
    if (e) {
      p->set_exception(e);
      return;
    }
    p->set_value(std::move(v));
  });
  return f;
}

// A timeout throws but does not stop the task, so whatever the task refers to must still outlive
// it. After a successful get the future is spent and cannot be awaited again.
template <typename T>
T await(std::future<T>& f, int seconds = 20) {
  if (f.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) throw std::runtime_error("task timed out");
  return f.get();
}

struct Keys {
  std::string key = "sudoku-test-key";
  std::string type = "prefer_entropy";
  std::vector<std::string> patterns;  // one table per pattern; none: one plain table
};

inline Keys typed(std::string type) {
  Keys k;
  k.type = std::move(type);
  return k;
}
inline Keys patterned(std::vector<std::string> patterns) {
  Keys k;
  k.patterns = std::move(patterns);
  return k;
}

// The client's and the server's configs over the same settings (tables built as each end
// builds them), HTTP mask off.
inline std::pair<ProtocolConfig, ProtocolConfig> configPair(const Keys& k, std::string aead = "chacha20-poly1305",
                                                            bool pure = true) {
  ProtocolConfig c, s;
  for (ProtocolConfig* p : {&c, &s}) {
    p->Key = k.key;
    p->AEADMethod = aead;
    p->PaddingMin = 5;
    p->PaddingMax = 15;
    p->EnablePureDownlink = pure;
    p->DisableHTTPMask = true;
    p->HandshakeTimeoutSeconds = 5;
  }
  c.ServerAddress = "127.0.0.1:1";
  c.TargetAddress = "example.com:80";
  auto ct = NewTablesWithCustomPatterns(ClientAEADSeed(k.key), k.type, "", k.patterns);
  auto st = NewTablesWithCustomPatterns(ServerAEADSeed(k.key), k.type, "", k.patterns);
  if (!ct || !st) throw std::runtime_error("tables");
  // No pattern or a single one gives one table, which goes in Table; two or more go in Tables.
  // Both configs follow the client's count, and the other field keeps its default.
  if (ct->size() == 1) {
    c.Table = (*ct)[0];
    s.Table = (*st)[0];
  } else {
    c.Tables = *ct;
    s.Tables = *st;
  }
  return {c, s};
}

struct HelloSpec {
  int64_t skewSeconds = 0;
  // An unset hint and a hint of 0 differ on the wire: the first clears HasTableHint, the second
  // sets it with value 0.
  std::optional<uint32_t> hint;  // sent table hint
  HelloNonce nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
};

// The bytes a client puts on the wire for its hello with table, as ClientHandshake writes them.
inline std::vector<uint8_t> clientHelloBytes(const ProtocolConfig& c, const TablePtr& table, const HelloSpec& h) {
  auto wire = std::make_shared<Wire>();
  std::shared_ptr<NetConn> under = std::make_shared<ScriptConn>(wire);
  auto stack = BuildClientObfsConn(under, table, ObfsParamsOf(c));
  const auto psk = DerivePSKDirectionalBases(ClientAEADSeed(c.Key));
  // The client sends under c2s and receives under s2c, hence this order of the two keys.
  auto rc = std::move(*NewRecordConn(std::move(stack.conn), c.AEADMethod, psk.c2s, psk.s2c));
  KIPClientHello hello;
  // A skew of -120 dates the hello two minutes before the process clock.
  hello.Timestamp = static_cast<uint64_t>(ProcessClock().UnixSeconds() + h.skewSeconds);
  hello.UserHash = KipUserHashFromKey(c.Key);
  hello.Nonce = h.nonce;
  // The private key is new in each call and dropped on return, so the bytes can open a handshake
  // but the caller cannot derive its shared secret.
  auto priv = *common::crypto::x25519::GeneratePrivateKey();
  hello.ClientPub = *common::crypto::x25519::PublicKey(priv);
  hello.Features = 0x17;
  hello.HasTableHint = h.hint.has_value();
  hello.TableHint = h.hint.value_or(0);
  const auto payload = hello.EncodePayload();
  auto w = RunSync(ex(), WriteKIPMessage(rc.get(), KIPTypeClientHello, payload));
  if (!w) throw std::runtime_error(w.error().message());
  return wire->written;
}

inline HelloNonce freshNonce(uint8_t tag) {
  HelloNonce n{};
  // The tag shifts the seed, so two calls within the same clock tick still get different seeds
  // when their tags differ.
  auto r = randomBytes(16, static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()) + tag);
  std::copy(r.begin(), r.end(), n.begin());
  return n;
}

}  // namespace lunvo::transport::sudoku::testing
