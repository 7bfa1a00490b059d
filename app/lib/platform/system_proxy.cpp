/*
 * Turns a start or stop request into a list of desktop tool commands and runs them one by one
 * without blocking. The free functions only compute: they choose the desktop, translate the bypass
 * patterns and build the commands. LinuxSystemProxy queues each request as a Call and runs the
 * front one through runStep, which starts a process and is entered again from that process's
 * signals with the next index. A failed required command ends its call, and the outcome goes to
 * the call's done callback.
 */
#include "platform/system_proxy.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <QProcess>
#include <QStandardPaths>

#include "platform/log.h"

namespace lunvo::app {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char.
  for (auto& c : out) { c = static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
  return out;
}

// The pieces are views into s, so its text must outlive them. Empty pieces are kept and the result
// has at least one, which lets ipv4Wildcard call back() unchecked.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    auto pos = s.find(sep);
    out.push_back(s.substr(0, pos));
    if (pos == std::string_view::npos) { return out; }
    s.remove_prefix(pos + 1);
  }
}

// True for an empty text; ipv4Wildcard relies on this for "10.*", where no digits stand before the
// star.
bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<int> octet(std::string_view s) {
  // Three digits at most, so the conversion cannot overflow; "256" passes here and is refused by
  // the range check below.
  if (s.empty() || s.size() > 3 || !allDigits(s)) { return std::nullopt; }
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v <= 255 ? std::optional<int>(v) : std::nullopt;
}

// "a.b.*" or "a.b.c*": the CIDR blocks covering every address whose next octet, written in
// decimal, starts with the digits before "*" (none: any value).
std::optional<std::vector<std::string>> ipv4Wildcard(std::string_view pattern) {
  // Exactly one star, and it must be the last character.
  if (pattern.empty() || pattern.back() != '*' || pattern.find('*') != pattern.size() - 1) { return std::nullopt; }
  auto parts = split(pattern.substr(0, pattern.size() - 1), '.');
  std::string_view partial = parts.back();
  parts.pop_back();
  // At least one whole octet must come before the wildcard, so "*" and "1*" are refused; three is
  // the limit because the wildcard takes the next of four.
  if (parts.empty() || parts.size() > 3 || partial.size() > 3 || !allDigits(partial)) { return std::nullopt; }
  std::vector<int> fixed;
  for (auto p : parts) {
    auto v = octet(p);
    // This also turns away names: "foo.*" has a star at the end but no octet before it.
    if (!v) { return std::nullopt; }
    fixed.push_back(*v);
  }
  std::vector<bool> match(256, false);
  // An empty partial matches all 256 values; "2" matches 2, 20 to 29 and 200 to 255.
  for (int v = 0; v < 256; ++v) { match[v] = std::to_string(v).starts_with(partial); }
  std::string base;
  for (int v : fixed) { base += std::to_string(v) + "."; }
  int tail = 3 - static_cast<int>(fixed.size());  // octets after the wildcard one
  std::vector<std::string> out;
  // Largest aligned blocks of matching values, in ascending order.
  for (int v = 0; v < 256;) {
    if (!match[v]) {
      ++v;
      continue;
    }
    int size = 1;
    // Doubles the block while its start stays aligned, it fits below 256 and every value in it
    // matches. For "172.2*", 20 grows to 4 values and stops since 20 is no multiple of 8; 24 also
    // stops at 4 because 30 does not match; 28 stops at 2.
    while (v % (size * 2) == 0 && v + size * 2 <= 256 &&
           std::all_of(match.begin() + v, match.begin() + v + size * 2, [](bool b) { return b; })) {
      size *= 2;
    }
    int bits = 0;
    while ((1 << bits) < size) { ++bits; }
    std::string addr = base + std::to_string(v);
    for (int i = 0; i < tail; ++i) { addr += ".0"; }
    out.push_back(addr + "/" + std::to_string(static_cast<int>(fixed.size() + 1) * 8 - bits));
    v += size;
  }
  return out;
}

QString gvariantStrings(const std::vector<std::string>& list) {
  QString out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    QString s = QString::fromStdString(list[i]);
    // Backslashes are doubled first; in the other order the ones added before quotes would be
    // doubled too.
    s.replace("\\", "\\\\").replace("'", "\\'");
    out += (i ? ", '" : "'") + s + "'";
  }
  return out + "]";
}

ProxyCommand gsettings(const QString& schema, const QString& key, const QString& value) {
  return {"gsettings", {"set", schema, key, value}};
}

ProxyCommand kwrite(const QString& key, const QString& value) {
  return {"kwriteconfig5", {"--file", "kioslaverc", "--group", "Proxy Settings", "--key", key, value}};
}

// KIO programs read kioslaverc again on this signal; without a session bus nothing hears it.
ProxyCommand kdeNotice() {
  // The final false marks the command as optional, so a failure is logged but the call still
  // succeeds.
  return {"dbus-send",
          {"--type=signal", "/KIO/Scheduler", "org.kde.KIO.Scheduler.reparseSlaveConfiguration", "string:"},
          false};
}

}  // namespace

ProxyDesktop proxyDesktopFor(std::string_view xdgCurrentDesktop) {
  // Entries that match nothing are passed over: in "ubuntu:GNOME" the second one decides.
  for (auto entry : split(xdgCurrentDesktop, ':')) {
    std::string e = lower(entry);
    if (e == "kde") { return ProxyDesktop::kde; }
    if (e.starts_with("gnome") || e == "unity" || e.starts_with("budgie") || e == "cinnamon" ||
        e == "x-cinnamon" || e == "pantheon") {
      return ProxyDesktop::gnome;
    }
  }
  return ProxyDesktop::unsupported;
}

std::vector<std::string> systemBypassHosts(const std::vector<std::string>& bypassDomain) {
  std::vector<std::string> out;
  auto add = [&](std::string s) {
    // Compared after translation, so two patterns that end in the same form are listed once, at
    // the place of the first.
    if (std::find(out.begin(), out.end(), s) == out.end()) { out.push_back(std::move(s)); }
  };
  for (const auto& raw : bypassDomain) {
    std::string p = QString::fromStdString(raw).trimmed().toStdString();
    if (p.empty()) { continue; }
    // Has to come before the star handling below, which would leave out "10.*" because its star is
    // not in front.
    if (auto blocks = ipv4Wildcard(p)) {
      for (auto& b : *blocks) { add(std::move(b)); }
      continue;
    }
    auto star = p.find('*');
    if (star == std::string::npos) {
      if (p != "<local>") { add(p); } else { commonPrint().log("system proxy: bypass entry <local> has no form here"); }
      continue;
    }
    std::string rest = p.substr(1);
    if (star == 0 && rest.find('*') == std::string::npos && !rest.empty() && rest != ".") {
      // "*zhihu.com" becomes "zhihu.com", while "*.jd.com" gets its star back and stays as it was.
      // A lone "*" or "*." does not get this far.
      add(rest.starts_with(".") ? "*" + rest : rest);
      continue;
    }
    commonPrint().log("system proxy: bypass entry " + p + " has no form here, left out");
  }
  return out;
}

std::vector<ProxyCommand> startProxyCommands(ProxyDesktop desktop, std::int64_t port,
                                             const std::vector<std::string>& bypassDomain) {
  const QString host = "127.0.0.1";
  const QString portText = QString::number(port);
  const auto hosts = systemBypassHosts(bypassDomain);
  switch (desktop) {
    case ProxyDesktop::gnome: {
      std::vector<ProxyCommand> out;
      for (const char* kind : {"http", "https", "socks"}) {
        QString schema = QString("org.gnome.system.proxy.") + kind;
        out.push_back(gsettings(schema, "host", host));
        out.push_back(gsettings(schema, "port", portText));
      }
      out.push_back(gsettings("org.gnome.system.proxy", "ignore-hosts", gvariantStrings(hosts)));
      // Last, so that programs watching the mode see the addresses already in place.
      out.push_back(gsettings("org.gnome.system.proxy", "mode", "manual"));
      return out;
    }
    case ProxyDesktop::kde: {
      QStringList list;
      for (const auto& h : hosts) { list << QString::fromStdString(h); }
      // Address and port are joined by a space here, unlike the separate keys for GNOME. The
      // notice must stay last, since it makes programs read the file again.
      return {kwrite("httpProxy", "http://" + host + " " + portText),
              kwrite("httpsProxy", "http://" + host + " " + portText),
              kwrite("socksProxy", "socks://" + host + " " + portText),
              kwrite("NoProxyFor", list.join(",")),
              kwrite("ReversedException", "false"),
              kwrite("ProxyType", "1"),
              kdeNotice()};
    }
    case ProxyDesktop::unsupported: break;
  }
  return {};
}

// Only the mode is changed; the addresses and bypass list of the last start stay stored in the
// desktop's settings.
std::vector<ProxyCommand> stopProxyCommands(ProxyDesktop desktop) {
  switch (desktop) {
    case ProxyDesktop::gnome: return {gsettings("org.gnome.system.proxy", "mode", "none")};
    case ProxyDesktop::kde: return {kwrite("ProxyType", "0"), kdeNotice()};
    case ProxyDesktop::unsupported: break;
  }
  return {};
}

LinuxSystemProxy::LinuxSystemProxy(QProcessEnvironment environment, QObject* parent)
    : QObject(parent), m_environment(std::move(environment)),
      m_desktopText(m_environment.value("XDG_CURRENT_DESKTOP").toStdString()) {
  // Assigned in the body because m_desktop is declared before m_desktopText and would otherwise be
  // initialised from a text not yet built.
  m_desktop = proxyDesktopFor(m_desktopText);
}

LinuxSystemProxy::~LinuxSystemProxy() {
  if (m_process) {
    // Disconnected before the kill, so that the finished signal does not reach an object being
    // destroyed. Calls still queued end without their done being called.
    m_process->disconnect(this);
    m_process->kill();
    m_process->waitForFinished(1000);
  }
}

std::string LinuxSystemProxy::unsupportedReason() const {
  if (isSupported()) { return ""; }
  return "the system proxy cannot be set on the desktop \"" + m_desktopText +
         "\" (supported: GNOME and its relatives through gsettings, KDE through kwriteconfig5)";
}

void LinuxSystemProxy::startProxy(std::int64_t port, const std::vector<std::string>& bypassDomain, Done done) {
  enqueue({"StartProxy", startProxyCommands(m_desktop, port, bypassDomain), std::move(done)});
}

void LinuxSystemProxy::stopProxy(Done done) { enqueue({"StopProxy", stopProxyCommands(m_desktop), std::move(done)}); }

void LinuxSystemProxy::enqueue(Call call) {
  if (!isSupported()) {
    commonPrint().log("system proxy: " + call.name + " ignored: " + unsupportedReason());
    // Here done runs before startProxy or stopProxy returns; on a supported desktop it runs later,
    // from a process signal.
    if (call.done) { call.done(false); }
    return;
  }
  m_calls.push_back(std::move(call));
  // A running call stays at the front until it ends, so a size of 1 means that nothing was ahead
  // of this one.
  if (m_calls.size() == 1) { runNext(); }
}

void LinuxSystemProxy::runNext() {
  if (!m_calls.empty()) { runStep(0, true); }
}

void LinuxSystemProxy::runStep(std::size_t index, bool ok) {
  Call& call = m_calls.front();
  // ok is the outcome of the step before. A false one skips the remaining commands; running past
  // the last command with true means success.
  if (!ok || index >= call.commands.size()) {
    // Moved out first, because pop_front destroys the call that owns it.
    Done done = std::move(call.done);
    m_calls.pop_front();
    if (done) { done(ok); }
    runNext();
    return;
  }
  const ProxyCommand& cmd = call.commands[index];
  // Found on the PATH the tools run with, not only on this process's.
  const QStringList path = m_environment.value("PATH").split(':', Qt::SkipEmptyParts);
  QString program = QStandardPaths::findExecutable(cmd.program, path);
  // Plasma 6 ships the same tool under a new name.
  if (program.isEmpty() && cmd.program == "kwriteconfig5") {
    program = QStandardPaths::findExecutable("kwriteconfig6", path);
  }
  if (program.isEmpty()) { program = cmd.program; }
  m_process = new QProcess(this);
  m_process->setProcessEnvironment(m_environment);
  m_process->setProgram(program);
  m_process->setArguments(cmd.arguments);
  // Merged so that readAll in the failure log also has what the tool wrote to its error output.
  m_process->setProcessChannelMode(QProcess::MergedChannels);
  QProcess* p = m_process;
  // Runs after runStep has returned, so it holds copies of what it needs from cmd rather than a
  // reference into the queue.
  auto finish = [this, p, index, required = cmd.required, what = cmd.program.toStdString()](bool started) {
    bool good = started && p->exitStatus() == QProcess::NormalExit && p->exitCode() == 0;
    if (!good) {
      std::string out = QString::fromUtf8(p->readAll()).trimmed().toStdString();
      commonPrint().log("system proxy: " + what + (started ? " failed: " + out : " could not start"));
    }
    m_process = nullptr;
    // This code runs inside a signal of p, so deleting it at once would destroy the sender during
    // its own signal.
    p->deleteLater();
    runStep(index + 1, good || !required);
  };
  connect(p, &QProcess::finished, this, [finish](int, QProcess::ExitStatus) { finish(true); });
  connect(p, &QProcess::errorOccurred, this, [p, finish](QProcess::ProcessError e) {
    // A process that fails to start sends no finished signal, so it is handled here. A crash sends
    // both signals and is left to finished, or the next step would run twice.
    if (e == QProcess::FailedToStart) {
      p->disconnect();
      finish(false);
    }
  });
  p->start();
}

}  // namespace lunvo::app
