#include "adapter/outbound/protocols/protocols.h"

#include "adapter/outbound/gost_relay/gost_relay.h"
#include "adapter/outbound/anytls/anytls.h"
#include "adapter/outbound/http/http.h"
#include "adapter/outbound/hysteria/hysteria.h"
#include "adapter/outbound/masque/masque.h"
#include "adapter/outbound/hysteria2/hysteria2.h"
#include "adapter/outbound/mieru/mieru.h"
#include "adapter/outbound/openvpn/openvpn.h"
#include "adapter/outbound/shadowsocks/shadowsocks.h"
#include "adapter/outbound/shadowsocksr/shadowsocksr.h"
#include "adapter/outbound/snell/snell.h"
#include "adapter/outbound/socks5/socks5.h"
#include "adapter/outbound/ssh/ssh.h"
#include "adapter/outbound/sudoku/sudoku.h"
#include "adapter/outbound/tailscale/tailscale.h"
#include "adapter/outbound/tuic/tuic.h"
#include "adapter/outbound/trojan/trojan.h"
#include "adapter/outbound/trusttunnel/trusttunnel.h"
#include "adapter/outbound/vless/vless.h"
#include "adapter/outbound/vmess/vmess.h"
#include "adapter/outbound/wireguard/adapter.h"

namespace lunvo::adapter::outbound {

void RegisterProtocols() {
  RegisterSocks5();
  RegisterHttp();
  RegisterShadowSocks();
  RegisterShadowSocksR();
  RegisterSnell();
  RegisterSsh();
  RegisterVmess();
  RegisterTrojan();
  RegisterVless();
  RegisterSudoku();
  RegisterGostRelay();
  RegisterAnyTLS();
  RegisterMieru();
  RegisterTuic();
  RegisterHysteria();
  RegisterHysteria2();
  RegisterWireGuard();
  tailscale::RegisterTailscale();
  RegisterOpenVPN();
  RegisterMasque();
  RegisterTrustTunnel();
}

}  // namespace lunvo::adapter::outbound
