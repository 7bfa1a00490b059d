#pragma once
// The Sudoku server: accepts TCP connections on one address, lets the HTTP-mask front take
// HTTP-tunnel traffic, runs the Sudoku server handshake and serves the session the client asks
// for (one TCP request, datagrams over the stream, or a multiplex session whose streams are TCP
// requests). A connection whose handshake shows it is no Sudoku client is relayed to the
// fallback address when one is set, starting with every byte the handshake took from it.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/inbound/inbound.h"
#include "constant/tunnel.h"
#include "listener/config/servers.h"
#include "listener/handler/handler.h"
#include "listener/inbound/server_entries.h"
#include "listener/inbound/server_runner.h"
#include "transport/sudoku/config.h"

namespace lunvo::listener::sudoku {

struct SudokuServer {
  bool Enable = false;
  std::string Listen;
  std::string Key;
  std::string AEADMethod;
  std::optional<int64_t> PaddingMin, PaddingMax;
  std::string TableType;
  std::optional<int64_t> HandshakeTimeoutSecond;
  std::optional<bool> EnablePureDownlink;
  std::string CustomTable;
  std::vector<std::string> CustomTables;
  bool DisableHTTPMask = false;
  std::string HTTPMaskMode;
  std::string PathRoot;
  std::string Fallback;
  config::MuxOption MuxOption;
};

struct Service;

// Accepts until the listener closes (or closed() says so), handing each connection to serve;
// any other accept failure (descriptor exhaustion and the like) waits before the next try, 5 ms
// doubling to 1 s, so a failing socket never spins a thread.
Task<void> AcceptLoop(std::shared_ptr<NetListener> ln, std::function<bool()> closed, std::function<void(NetConnPtr)> serve);

class Listener final : public inbound::RunningServer, public std::enable_shared_from_this<Listener> {
public:
  // Without additions: inbound name "DEFAULT-SUDOKU" and empty special rules.
  static Result<std::shared_ptr<Listener>> New(const SudokuServer& settings, constant::Tunnel& tunnel,
                                               adapter::inbound::Additions additions = {});
  ~Listener() override;
  // The bound address ("" without a listener).
  std::string Address() const;
  std::vector<std::string> AddrList() const override;
  // Stops accepting; connections already accepted run on.
  Result<void> Close() override;
  const transport::sudoku::ProtocolConfig& ProtoConf() const;

private:
  Listener() = default;
  std::shared_ptr<NetListener> listener_;
  std::shared_ptr<Service> service_;
  std::string addr_;
};

// The server record of a "sudoku" entry for one of its addresses: "path-root" and "fallback"
// trimmed, and the "httpmask" block over the flat keys (a blank "path-root" or "mode" there
// leaves the flat one in force).
SudokuServer SettingsOf(const inbound::SudokuOption& o, std::string listen);

// The "sudoku" listener kind: one server per address of the entry's port list.
// (`listener/servers` enters it in LunvoCore's table).
inbound::ServerRegistration Server();
// Registers Server() alone (a test of this package).
void Register();

}  // namespace lunvo::listener::sudoku
