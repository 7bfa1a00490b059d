/*
 * Turns the proxy's options into a state folder and up to two preference edits, one for the start
 * and one for an exit node that the running node must look up. ExitNodeNeedsStatus decides which
 * edit carries the LAN flag.
 */
#include "adapter/outbound/tailscale/options.h"

namespace lunvo::adapter::outbound::tailscale {
namespace {

// The expression of "auto:<expression>", or none.
std::optional<std::string> autoExpression(const std::string& exitNode) {
  // A bare "auto:" is as long as the prefix and gives none, so it is later looked up like a name.
  if (!exitNode.starts_with(kAutoExitNodePrefix) || exitNode.size() == kAutoExitNodePrefix.size()) return std::nullopt;
  return exitNode.substr(kAutoExitNodePrefix.size());
}

}  // namespace

bool ExitNodeNeedsStatus(const TailscaleOption& o) {
  if (o.ExitNode.empty()) return false;
  return !autoExpression(o.ExitNode).has_value();
}

std::optional<MaskedPrefs> BuildMaskedPrefs(const TailscaleOption& o) {
  MaskedPrefs p;
  // Tests presence, not the value: an explicit false is sent as an edit too.
  if (o.AcceptRoutes) p.RouteAll = *o.AcceptRoutes;
  if (auto expr = autoExpression(o.ExitNode)) p.AutoExitNode = std::move(*expr);
  if (o.ExitNodeAllowLANAccess && !ExitNodeNeedsStatus(o)) p.ExitNodeAllowLANAccess = *o.ExitNodeAllowLANAccess;
  if (p.Empty()) return std::nullopt;
  return p;
}

Result<MaskedPrefs> BuildExitNodePrefs(const TailscaleOption& o, const Node& node, const Status& st) {
  auto choice = node.ResolveExitNode(o.ExitNode, st);
  if (!choice) return Fail(choice.error());
  MaskedPrefs p;
  p.ExitNode = std::move(*choice);
  if (o.ExitNodeAllowLANAccess) p.ExitNodeAllowLANAccess = *o.ExitNodeAllowLANAccess;
  return p;
}

Result<std::string> ResolveStateDir(const TailscaleOption& o, const constant::path& p) {
  std::string dir = o.StateDir.empty() ? std::string(kDefaultStateDir) : o.StateDir;
  dir = p.Resolve(dir);
  // Checked after resolving, so "../outside" under /srv/data is judged as /srv/outside.
  if (!p.IsSafePath(dir)) return Fail(p.ErrNotSafePath(dir));
  return dir;
}

}  // namespace lunvo::adapter::outbound::tailscale
