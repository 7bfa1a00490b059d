#!/usr/bin/env bash
# Photographs the commerce pages against the stand-in account service, in English and in
# Chinese, on a 1280x800 and an 800x600 display, into OUT_DIR/<display>/. Each run checks its
# window's item tree (a finding fails it). A stub xdg-open first on PATH records any address
# the application hands to the browser into OUT_DIR/opened.txt (none may be opened here).
#   shop_shots.sh LUNVO STAND_IN_CORE OUT_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lunvo=$1 core=$2 out=$3
source "$here/ui_env.sh"
ui_env_setup "$lunvo" "$core"
ui_account_setup
mkdir -p "$out" "$UI_ROOT/stub"
: >"$out/opened.txt"
cat >"$UI_ROOT/stub/xdg-open" <<SH
#!/bin/sh
printf '%s\n' "\$1" >>"$out/opened.txt"
SH
chmod +x "$UI_ROOT/stub/xdg-open"
export PATH=$UI_ROOT/stub:$PATH

python3 - "$LUNVO_ACCOUNT_TEST_ENDPOINTS" <<'PY'
import json, sys, urllib.request
def reply(method, path, body, times=100):
    req = urllib.request.Request(sys.argv[1] + "/__control/reply", method="POST",
                                 data=json.dumps({"method": method, "path": path, "status": 200, "body": body,
                                                  "times": times}).encode())
    urllib.request.urlopen(req, timeout=5).read()
order = {"id": 1, "user_id": 2, "plan_id": 7, "type": 1, "period": "month_price", "trade_no": "2026122800001",
         "total_amount": 10000, "discount_amount": 1000, "balance_amount": 500, "handling_amount": 0,
         "status": 0, "commission_status": 0, "commission_balance": 0, "created_at": 1766900000,
         "updated_at": 1766900000, "plan": {"id": 7, "name": "Pro", "month_price": 11500}}
reply("GET", "/user/order/detail", {"data": order})
reply("GET", "/user/order/getPaymentMethod", {"data": [
    {"id": 3, "name": "Alipay", "payment": "AlipayF2F", "handling_fee_percent": "2.5", "handling_fee_fixed": "50"},
    {"id": 4, "name": "USDT", "payment": "Crypto"}]})
orders = [dict(order, trade_no="2026122800001"),
          dict(order, trade_no="2026121500007", period="deposit", status=3, total_amount=5000, paid_at=1765800000),
          dict(order, trade_no="2026110100003", status=2)]
reply("GET", "/user/order/fetch", {"data": orders})
def plan(pid, name, **kw):
    p = {"id": pid, "group_id": 1, "transfer_enable": 100, "device_limit": None, "name": name, "speed_limit": None,
         "show": 1, "sort": pid, "renew": 1, "content": None, "month_price": None, "quarter_price": None,
         "half_year_price": None, "year_price": None, "two_year_price": None, "three_year_price": None,
         "onetime_price": None, "reset_price": None, "reset_traffic_method": None, "capacity_limit": None,
         "created_at": 1, "updated_at": 1}
    p.update(kw)
    return p
features = json.dumps([{"icon": " 4K ", "feature": "4K streaming"}, {"support": True, "feature": "All regions"},
                       {"support": False, "feature": "Dedicated IP"}])
reply("GET", "/user/plan/fetch", {"data": [
    plan(1, "Lite", month_price=1500, device_limit=2, speed_limit=500, content=features),
    plan(2, "Pro", quarter_price=8000, transfer_enable=0, speed_limit=1500,
         content="<p>Fast <strong>and</strong> steady.</p><ul><li>Streaming</li><li>Gaming</li></ul>"),
    plan(3, "Once", month_price=100, onetime_price=999)]})
reply("GET", "/user/info", {"data": {"email": "demo@lunvo.test", "balance": 2000, "commission_balance": 0}})
PY
plan='{"id":7,"name":"Pro","transfer_enable":200,"device_limit":3,"speed_limit":1500,"month_price":3000,"quarter_price":8000,"year_price":28800,"reset_price":500}'

cat >"$UI_ROOT/run.sh" <<SH
set -euo pipefail
to=\$1
mkdir -p "\$to"
shoot() { # name, then Lunvo's options
  local name=\$1; shift
  timeout 60 "$UI_BIN/Lunvo" --grab-screen="\$name" --grab-to="\$to" "\$@" </dev/null >"$UI_ROOT/\$name.log" 2>&1 \
    || { echo "Lunvo failed for \$name on \$(basename "\$to"):"; cat "$UI_ROOT/\$name.log"; exit 1; }
}
for lang in en_US zh_CN; do
  shoot payment-\${lang%_*} --locale=\$lang --grab-delay=3000 --screen=pages/shop/PaymentPage --screen-argument=2026122800001
  shoot plans-\${lang%_*} --locale=\$lang --grab-delay=3000 --screen=pages/shop/PlansView
  shoot orders-\${lang%_*} --locale=\$lang --grab-delay=3000 --screen=pages/shop/OrdersView
  shoot plan-detail-\${lang%_*} --locale=\$lang --grab-delay=3000 --screen=pages/shop/PlanDetailPage '--screen-argument=$plan'
done
SH
status=0
for display in 1280x800 800x600; do
  xvfb-run -a -s "-screen 0 ${display}x24" bash "$UI_ROOT/run.sh" "$out/$display" || status=1
done
[ $status = 0 ] || exit 1
[ ! -s "$out/opened.txt" ] || { echo "an address was opened without a confirmation:"; cat "$out/opened.txt"; exit 1; }
