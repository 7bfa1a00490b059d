#pragma once
// The "proxy" channel on Linux: points the desktop's own proxy setting at the application's
// local mixed port, or clears it. The desktop is chosen by XDG_CURRENT_DESKTOP: the GNOME
// family through gsettings (org.gnome.system.proxy), KDE through kwriteconfig5 (kioslaverc).
// Any other desktop is not supported: the calls then log it and answer false.
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <QObject>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

class QProcess;

namespace lunvo::app {

// The application's side of the channel; the manager ignores the answers.
class ProxyPlatform {
public:
  using Done = std::function<void(bool)>;
  virtual ~ProxyPlatform() = default;
  // The system sends its proxied traffic to 127.0.0.1:port, except for the bypass patterns.
  virtual void startProxy(std::int64_t port, const std::vector<std::string>& bypassDomain, Done done = {}) = 0;
  virtual void stopProxy(Done done = {}) = 0;
};

enum class ProxyDesktop { gnome, kde, unsupported };
// The first entry of the colon-separated list that names a known desktop decides.
ProxyDesktop proxyDesktopFor(std::string_view xdgCurrentDesktop);

// The bypass patterns in forms both desktops accept: names and "*."/"." domains pass, a
// leading "*" before a name becomes the name (which covers its subdomains), numeric IPv4
// wildcards ("10.*", "172.2*") become the CIDR ranges they cover; what has no such form
// ("<local>", a "*" inside a name) is left out.
std::vector<std::string> systemBypassHosts(const std::vector<std::string>& bypassDomain);

struct ProxyCommand {
  QString program;
  QStringList arguments;
  bool required = true;  // a failing optional step (a change notice) does not fail the call
  friend bool operator==(const ProxyCommand&, const ProxyCommand&) = default;
};
// What starting and stopping run on each desktop, in order (none when unsupported).
std::vector<ProxyCommand> startProxyCommands(ProxyDesktop desktop, std::int64_t port,
                                             const std::vector<std::string>& bypassDomain);
std::vector<ProxyCommand> stopProxyCommands(ProxyDesktop desktop);

class LinuxSystemProxy final : public QObject, public ProxyPlatform {
  Q_OBJECT
public:
  // environment: what the desktop tools run with (XDG_CURRENT_DESKTOP is read from it).
  explicit LinuxSystemProxy(QProcessEnvironment environment = QProcessEnvironment::systemEnvironment(),
                            QObject* parent = nullptr);
  ~LinuxSystemProxy() override;

  ProxyDesktop desktop() const { return m_desktop; }
  bool isSupported() const { return m_desktop != ProxyDesktop::unsupported; }
  // For the system-proxy switch: empty when supported.
  std::string unsupportedReason() const;

  // Calls run one after another in the order made, so a stop right after a start wins.
  void startProxy(std::int64_t port, const std::vector<std::string>& bypassDomain, Done done = {}) override;
  void stopProxy(Done done = {}) override;

private:
  struct Call {
    std::string name;
    std::vector<ProxyCommand> commands;
    Done done;
  };
  void enqueue(Call call);
  void runNext();
  void runStep(std::size_t index, bool ok);

  QProcessEnvironment m_environment;
  ProxyDesktop m_desktop;
  std::string m_desktopText;
  std::deque<Call> m_calls;  // front: running
  QProcess* m_process = nullptr;
};

}  // namespace lunvo::app
