#pragma once
// The "tailscale" proxy map: the option record, the preference edits it asks for at start,
// whether its exit node must wait for the node's status, and its state folder.

#include <optional>
#include <string>

#include "adapter/outbound/base.h"
#include "adapter/outbound/tailscale/node.h"
#include "constant/path.h"

namespace lunvo::adapter::outbound::tailscale {

struct TailscaleOption : BasicOption {
  std::string Name;
  std::string Hostname;
  std::string AuthKey;
  std::string ControlURL;
  std::string StateDir;
  bool Ephemeral = false;
  bool UDP = false;
  std::optional<bool> AcceptRoutes;  // absent leaves the node's own setting
  // "auto:<expression>" lets the node choose; any other text names the exit node.
  std::string ExitNode;
  std::optional<bool> ExitNodeAllowLANAccess;
};
LUNVO_DESCRIBE(TailscaleOption, "proxy", LUNVO_EMBED(BasicOption), LUNVO_FIELD(Name, "name"),
               LUNVO_FIELD(Hostname, "hostname,omitempty"), LUNVO_FIELD(AuthKey, "auth-key,omitempty"),
               LUNVO_FIELD(ControlURL, "control-url,omitempty"), LUNVO_FIELD(StateDir, "state-dir,omitempty"),
               LUNVO_FIELD(Ephemeral, "ephemeral,omitempty"), LUNVO_FIELD(UDP, "udp,omitempty"),
               LUNVO_FIELD(AcceptRoutes, "accept-routes,omitempty"), LUNVO_FIELD(ExitNode, "exit-node,omitempty"),
               LUNVO_FIELD(ExitNodeAllowLANAccess, "exit-node-allow-lan-access,omitempty"))

inline constexpr std::string_view kAutoExitNodePrefix = "auto:";
inline constexpr std::string_view kDefaultStateDir = "tailscale";

// False without an exit node and for "auto:<expression>"; true for an exit node named by
// address or name, and for a bare "auto:", which only the node's status can make sense of.
bool ExitNodeNeedsStatus(const TailscaleOption& o);

// The edits applied right after the node starts: route acceptance, the automatic exit node,
// and the LAN-access flag unless it must wait for the exit node that needs the status. None
// when nothing is to change.
std::optional<MaskedPrefs> BuildMaskedPrefs(const TailscaleOption& o);

// The edit applied once the node first runs: the exit node resolved by the node against its
// status (its error when it names none), with the LAN-access flag when given.
Result<MaskedPrefs> BuildExitNodePrefs(const TailscaleOption& o, const Node& node, const Status& st);

// "state-dir" ("tailscale" when empty) resolved against the data directory; a folder outside
// it and the safe paths is refused with the path's not-safe error.
Result<std::string> ResolveStateDir(const TailscaleOption& o, const constant::path& p);

}  // namespace lunvo::adapter::outbound::tailscale
