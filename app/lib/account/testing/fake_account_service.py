#!/usr/bin/env python3
"""A stand-in for the account service, its configuration buckets and a DNS-over-HTTPS
resolver, on one loopback port (port 0: the kernel picks it). For tests and screenshots.

Start: python3 fake_account_service.py [--token TOKEN] [--subscription STATE] [--chatra SITE_ID]
STATE is the demo user's subscription: valid (the default: 10 of 100 GB used, 30 days left),
expired (a day ago), never (expired_at 0, no reset day) or exhausted (100 of 100 GB used).
It prints "PORT <n>" on its first line of standard output once it listens, and stops on
SIGTERM or when standard input closes (so a test that dies never leaves it behind).

What it serves (every path also answers under any query):
  the account API: /passport/..., /guest/comm/config, /user/... with a signed-in demo user
    "demo@lunvo.test" (password anything but "wrong"); /user/* paths need the header
    "Authorization" with a token handed out by login (else 401 {"message": "未登录"}).
    "subscribe_url" of /user/getSubscribe is this server's /sub/profile.yaml.
    Notices (HTML, Markdown, a hidden one), invite codes with a commission history of 12
    entries (two pages), and three tickets that create, reply and close change for the run.
  /chat/chatra.js            a stand-in for the hosted chat's script: a small chat window in
                             the page's "chatra-container" that reads the visitor record
                             through "UploadInfo" and calls "onAgentMessage"
  /sub/profile.yaml          a YAML profile with three proxies and a group
  /config/ConFigOss.json     the remote configuration as plain JSON (hosts: this server)
  /config/b64/ConFigOss.json the same as Base64
  /resolve, /dns-query       a DoH JSON reply with the document as Base64 in TXT answers
                             split into several quoted strings
  /update.json               an update manifest (version 99.0.0)

Control API (JSON bodies):
  POST /__control/reply   {"method": "GET", "path": "/user/info", "status": 200,
                           "body": <JSON> | "raw": "<text>", "times": n (default: every time),
                           "fault": "timeout" | "close", "hold_ms": 3000}
                          queues a canned reply (or fault) for that method and path; queued
                          replies with "times" are used up first, in order.
  POST /__control/config  {"key": value, ...} merged into the remote configuration (every
                          source serves the merged document)
  POST /__control/expire  every token handed out so far stops working
  POST /__control/reset   drops canned replies, the log and the tokens
  GET  /__control/log     {"requests": [{"t": seconds (monotonic), "method", "path",
                           "query", "headers": {lower-cased name: value}, "body"}]}
"""
import argparse
import base64
import json
import os
import signal
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

LOCK = threading.Lock()
STATE = {"canned": {}, "log": [], "tokens": set(), "config": {}}
ARGS = None
PORT = 0


def base():
    return "http://127.0.0.1:%d" % PORT


def remote_config():
    return {
        "Authentication": "x", "host_source": "https://www.lunvo.test", "Customer": "https://t.lunvo.test/group",
        "crisp": "", "InviteLink": "https://www.lunvo.test/#/register?code=", "UpdateUrl": base() + "/update.json",
        "notice": 1, "exchange": 0, "TrafficDetails": 1, "OnlineTicket": 1, "hosts": [base()],
        "Carousel": [{"Carouselimages": base() + "/banner.png", "Carouseladdress": "https://www.lunvo.test"}],
        **STATE["config"],
    } | ({"chatra": ARGS.chatra} if ARGS and ARGS.chatra else {})


PROFILE = """proxies:
  - {name: "HK 01", type: ss, server: 127.0.0.1, port: 8388, cipher: aes-128-gcm, password: demo}
  - {name: "JP 01", type: ss, server: 127.0.0.1, port: 8389, cipher: aes-128-gcm, password: demo}
  - {name: "US 01", type: ss, server: 127.0.0.1, port: 8390, cipher: aes-128-gcm, password: demo}
proxy-groups:
  - {name: Proxy, type: select, proxies: ["HK 01", "JP 01", "US 01"]}
rules:
  - MATCH,Proxy
"""

NOW = int(time.time())
GIB = 1073741824


def ok(data):
    return 200, {"message": "", "data": data}


def defaults(method, path, query, body):
    """The demo account's replies: (status, JSON or text, content type) or None for 404."""
    if path == "/passport/auth/login" and method == "POST":
        form = parse_json(body)
        if form.get("password") == "wrong":
            return 200, {"message": "邮箱或密码错误", "data": None}
        token = "tok-%d" % (len(STATE["tokens"]) + 1)
        with LOCK:
            STATE["tokens"].add(token)
        return ok({"auth_data": token, "token": token, "is_admin": 0})
    if path == "/passport/auth/register":
        return ok({"auth_data": "registered"})
    if path == "/passport/comm/sendEmailVerify":
        return ok(True)
    if path == "/passport/auth/forget":
        return ok(True)
    if path == "/guest/comm/config":
        return ok({"is_email_verify": 1, "is_invite_force": 0, "email_whitelist_suffix": ["gmail.com", "@qq.com"]})
    if path.startswith("/user/"):
        return None  # answered by user() once the token is checked
    if path == "/sub/profile.yaml":
        return 200, PROFILE, "text/yaml"
    if path == "/config/ConFigOss.json":
        return 200, json.dumps(remote_config()), "application/json"
    if path == "/config/b64/ConFigOss.json":
        return 200, base64.b64encode(json.dumps(remote_config()).encode()).decode(), "text/plain"
    if path in ("/resolve", "/dns-query"):
        text = base64.b64encode(json.dumps(remote_config()).encode()).decode()
        half = len(text) // 2
        return 200, {"Status": 0, "Answer": [
            {"name": query.get("name", [""])[0], "type": 5, "data": "alias.lunvo.test."},
            {"name": query.get("name", [""])[0], "type": 16, "data": '"%s" "%s"' % (text[:half], text[half:])}]}
    if path == "/chat/chatra.js":
        return 200, CHAT_SCRIPT, "application/javascript"
    if path == "/update.json":
        return 200, {"version": "99.0.0", "body": "Fixes", "download_url": "https://www.lunvo.test/download"}
    return 404, {"message": "not found"}


def subscription(state):
    data = {"expired_at": NOW + 30 * 86400, "u": 3 * GIB, "d": 7 * GIB, "transfer_enable": 100 * GIB,
            "plan": {"id": 2, "name": "Standard", "reset_price": 500, "renew": 1, "month_price": 1500},
            "subscribe_url": base() + "/sub/profile.yaml", "reset_day": 12}
    if state == "expired":
        data["expired_at"] = NOW - 86400
    elif state == "never":
        data["expired_at"], data["reset_day"] = 0, 0
    elif state == "exhausted":
        data["u"], data["d"] = 40 * GIB, 60 * GIB
    return data


def user(method, path, query, body):
    if path == "/user/info":
        return ok({"email": "demo@lunvo.test", "balance": 12345, "commission_balance": 500})
    if path == "/user/getSubscribe":
        return ok(subscription(ARGS.subscription))
    if path == "/user/nodeAllListCheck":
        return ok([{"id": 1, "name": "HK 01", "class": 1, "group": 1, "sort": 1, "rate": "1"},
                   {"id": 7, "name": "SG Premium", "class": 3, "group": 1, "sort": 2, "rate": "2"},
                   {"id": 8, "name": "US Premium", "class": 4, "group": 1, "sort": 3, "rate": "2"}])
    if path == "/user/stat/getTrafficLog":
        return ok([{"user_id": 1, "u": 512 * 1048576, "d": 2 * GIB, "record_at": NOW - 86400, "server_rate": "1.00"},
                   {"user_id": 1, "u": 100 * 1048576, "d": GIB, "record_at": NOW - 2 * 86400, "server_rate": "1.50"}])
    if path == "/user/changePassword":
        return ok(True)
    if path == "/user/dailyCheckin":
        return ok({"msg": "签到成功，获得 100 MB"})
    if path == "/user/notice/fetch":
        return ok(NOTICES)
    if path == "/user/invite/fetch":
        return ok({"codes": [{"id": 1, "user_id": 1, "code": "DEMO1", "status": 0, "pv": 3,
                              "created_at": NOW, "updated_at": NOW}], "stat": [3, 1250, 400, 10, 850]})
    if path == "/user/invite/save":
        return ok(True)
    if path == "/user/invite/details":
        page = int(query.get("current", ["1"])[0] or 1)
        rows = [{"id": i, "trade_no": "2026122%08d" % i, "order_amount": 1500 + 500 * (i % 3),
                 "get_amount": 150 + 50 * (i % 3), "created_at": NOW - i * 86400} for i in range(1, 13)]
        return 200, {"data": rows[(page - 1) * 10:page * 10], "total": len(rows)}
    if path == "/user/comm/config":
        return ok({"withdraw_close": 0, "withdraw_methods": ["Alipay", "USDT"], "currency": "CNY",
                   "currency_symbol": "¥", "commission_distribution_enable": 0})
    if path in ("/user/transfer", "/user/ticket/withdraw"):
        return ok(True)
    if path.startswith("/user/ticket/"):
        return tickets(method, path, query, parse_json(body))
    if path == "/user/order/save":
        return ok("20260101000000001")
    return ok(None) if method == "POST" else (200, {"message": "", "data": []})


NOTICES = [
    {"id": 1, "show": 1, "title": "Holiday maintenance", "created_at": NOW - 86400,
     "content": "<h2>Maintenance window</h2><p>The <b>Hong Kong</b> and <b>Tokyo</b> nodes restart on "
                "Saturday between 02:00 and 04:00.</p><ul><li>Connections drop for about a minute.</li>"
                "<li>No action is needed.</li></ul><p>Details: <a href=\"https://www.lunvo.test/status\">"
                "status page</a></p>"},
    {"id": 2, "show": True, "title": "New plans", "created_at": NOW - 3 * 86400,
     "content": "## Yearly plans\n\nYearly plans now cost **20% less**.\n\n- Lite: 15 GB a month\n"
                "- Pro: unlimited\n\nSee [the plans](https://www.lunvo.test/plans)."},
    {"id": 3, "show": 0, "title": "Hidden", "content": "never listed"},
    {"id": 4, "show": 1, "content": "A notice without a title or a date."},
]

# The hosted chat's stand-in: a chat window drawn into the container the application's
# injection names, greeting the visitor the "UploadInfo" handler describes; the agent's
# greeting goes back through "onAgentMessage".
CHAT_SCRIPT = r"""
(function () {
  var box = document.getElementById((window.ChatraSetup || {}).injectTo || "chatra-container") || document.body;
  box.innerHTML = '<div style="font-family:sans-serif;display:flex;flex-direction:column;height:100%;'
    + 'background:#fff"><div style="background:#3f51b5;color:#fff;padding:14px 16px;font-size:16px">'
    + 'Lunvo support <span style="opacity:.7;font-size:12px">online</span></div>'
    + '<div id="log" style="flex:1;padding:16px;overflow:auto;font-size:14px"></div>'
    + '<div style="border-top:1px solid #ddd;padding:12px 16px;color:#999;font-size:14px">Type a message…</div></div>';
  box.style.height = box.style.height || "100vh";
  var log = document.getElementById("log");
  function say(who, text, mine) {
    var p = document.createElement("div");
    p.style.cssText = "margin:8px 0;padding:8px 12px;border-radius:12px;max-width:80%;"
      + (mine ? "margin-left:auto;background:#e8eaf6" : "background:#f1f1f1");
    p.textContent = who + ": " + text;
    log.appendChild(p);
  }
  window.Chatra = function (cmd) { (window.Chatra.calls = window.Chatra.calls || []).push(cmd); };
  window.lunvoChat.callHandler("UploadInfo").then(function (text) {
    var v = JSON.parse(text);
    var s = v.session_data || {};
    say("Visitor", v.name + " <" + v.email + ">, " + (s.plan_name || "no plan") + ", "
      + (s.used_traffic || "") + " of " + (s.transfer_enable || ""), true);
    var hello = "Hello " + (v.email || "there") + ", how can we help?";
    say("Agent", hello, false);
    window.lunvoChat.callHandler("onAgentMessage", hello);
    document.body.setAttribute("data-visitor", v.email);
  });
})();
"""

TICKETS = [
    {"id": 1, "user_id": 1, "subject": "Cannot connect to Tokyo", "level": 2, "status": 0, "reply_status": 0,
     "created_at": NOW - 7200, "updated_at": NOW - 3600, "message": [
         {"id": 1, "ticket_id": 1, "is_me": True, "created_at": NOW - 7200,
          "message": "Since this morning the Tokyo node times out on every connection."},
         {"id": 2, "ticket_id": 1, "is_me": False, "created_at": NOW - 3600,
          "message": "Thank you for the report. We restarted the node; does it work now?"}]},
    {"id": 2, "user_id": 1, "subject": "Invoice for my order", "level": 1, "status": 2, "reply_status": 1,
     "created_at": NOW - 5 * 86400, "updated_at": NOW - 4 * 86400, "message": [
         {"id": 3, "ticket_id": 2, "is_me": True, "created_at": NOW - 5 * 86400, "message": "Please send an invoice."},
         {"id": 4, "ticket_id": 2, "is_me": False, "created_at": NOW - 4 * 86400, "message": "Sent by e-mail."}]},
    {"id": 3, "user_id": 1, "subject": "Old question", "level": 0, "status": 1, "reply_status": 1,
     "created_at": NOW - 30 * 86400, "updated_at": NOW - 29 * 86400},
]


def tickets(method, path, query, form):
    """The demo account's tickets: the list, one ticket with its conversation, and create,
    reply and close changing them for the rest of the run."""
    with LOCK:
        if path == "/user/ticket/fetch":
            if "id" in query:
                for t in TICKETS:
                    if str(t["id"]) == query["id"][0]:
                        return ok(t)
                return 500, {"message": "工单不存在"}
            return ok([{k: v for k, v in t.items() if k != "message"} | {"message": t.get("message", [])[-1:]}
                       if "message" in t else t for t in TICKETS])
        if path == "/user/ticket/save" and method == "POST":
            tid = max(t["id"] for t in TICKETS) + 1
            TICKETS.insert(0, {"id": tid, "user_id": 1, "subject": form.get("subject", ""),
                               "level": int(form.get("level", 0) or 0), "status": 0, "reply_status": 0,
                               "created_at": int(time.time()), "updated_at": int(time.time()),
                               "message": [{"id": tid * 100, "ticket_id": tid, "is_me": True,
                                            "created_at": int(time.time()), "message": form.get("message", "")}]})
            return ok(True)
        for t in TICKETS:
            if str(t["id"]) == str(form.get("id")):
                if path == "/user/ticket/reply":
                    t.setdefault("message", []).append({"id": len(t["message"]) + 1000, "ticket_id": t["id"],
                                                        "is_me": True, "created_at": int(time.time()),
                                                        "message": form.get("message", "")})
                    return ok(True)
                if path == "/user/ticket/close":
                    t["status"] = 1
                    return ok(True)
        return 500, {"message": "工单不存在"}


def parse_json(body):
    try:
        v = json.loads(body or b"{}")
        return v if isinstance(v, dict) else {}
    except ValueError:
        form = parse_qs(body.decode("utf-8", "replace"))
        return {k: v[0] for k, v in form.items()}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def send(self, status, payload, ctype="application/json"):
        data = payload.encode() if isinstance(payload, str) else json.dumps(payload, ensure_ascii=False).encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def handle_any(self, method):
        parts = urlsplit(self.path)
        path, query = parts.path, parse_qs(parts.query, keep_blank_values=True)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if path.startswith("/__control/"):
            return self.control(method, path, body)
        with LOCK:
            STATE["log"].append({"t": time.monotonic(), "method": method, "path": path, "query": parts.query,
                                 "headers": {k.lower(): v for k, v in self.headers.items()},
                                 "body": body.decode("utf-8", "replace")})
            queue = STATE["canned"].get((method, path))
            canned = None
            if queue:
                canned = queue[0]
                if canned.get("times") is not None:
                    canned["times"] -= 1
                    if canned["times"] <= 0:
                        queue.pop(0)
        if canned is not None:
            fault = canned.get("fault")
            if fault == "timeout":
                time.sleep(canned.get("hold_ms", 3000) / 1000.0)
                self.close_connection = True
                return
            if fault == "close":
                self.close_connection = True
                return
            if "raw" in canned:
                return self.send(canned.get("status", 200), canned["raw"], canned.get("content_type", "text/plain"))
            return self.send(canned.get("status", 200), canned.get("body"))
        reply = defaults(method, path, query, body)
        if reply is None:
            token = self.headers.get("Authorization")
            with LOCK:
                valid = token in STATE["tokens"]
            reply = user(method, path, query, body) if valid else (401, {"message": "未登录"})
        self.send(*reply)

    def control(self, method, path, body):
        if path == "/__control/log":
            with LOCK:
                return self.send(200, {"requests": list(STATE["log"])})
        req = parse_json(body)
        with LOCK:
            if path == "/__control/reply":
                STATE["canned"].setdefault((req.get("method", "GET"), req["path"]), []).append(req)
            elif path == "/__control/config":
                STATE["config"].update(req)
            elif path == "/__control/expire":
                STATE["tokens"].clear()
            elif path == "/__control/reset":
                STATE["canned"].clear()
                STATE["log"].clear()
                STATE["tokens"].clear()
            else:
                return self.send(404, {"message": "unknown control"})
        self.send(200, {"ok": True})

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")


def main():
    global ARGS, PORT
    p = argparse.ArgumentParser()
    p.add_argument("--token", action="append", default=[], help="a token valid from the start")
    p.add_argument("--subscription", choices=["valid", "expired", "never", "exhausted"], default="valid",
                   help="the state of the demo user's subscription")
    p.add_argument("--chatra", default="", help="the remote configuration names this Chatra chat")
    ARGS = p.parse_args()
    STATE["tokens"].update(ARGS.token)
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    PORT = server.server_address[1]
    print("PORT %d" % PORT, flush=True)
    signal.signal(signal.SIGTERM, lambda *a: os._exit(0))
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
