#include "shell.h"

#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QScreen>
#include <QSysInfo>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>

#include "account_link.h"
#include "account_session.h"
#include "account/api_service.h"
#include "account/config_service.h"
#include "account/secret_store.h"
#include "account/user_state.h"
#include "desktop/desktop_services.h"
#include "diag/diagnostic.h"
#include "diagnostic_actions.h"
#include "app_bridge.h"
#include "home/ip_check_route.h"
#include "bridge/profile_update.h"
#include "bridge/request.h"
#include "bridge/tarvo_core.h"
#include "bridge/tarvo_service.h"
#include "common/timing.h"
#include "controller/app_controller.h"
#include "controller/core_process.h"
#include "controller/service_adapters.h"
#include "frame_grab.h"
#include "item_report.h"
#include "graphics_api.h"
#include "helper/helper_client.h"
#include "helper/helper_core.h"
#include "helper/helper_install.h"
#include "main_window.h"
#include "manager/proxy_manager.h"
#include "manager/tarvo_manager.h"
#include "platform/app_path.h"
#include "platform/log.h"
#include "platform/log_file.h"
#include "platform/preferences.h"
#include "platform/secret_box.h"
#include "periodic_tasks.h"
#include "platform/system_proxy.h"
#include "render_control.h"
#include "routes.h"
#include "platform/navigation.h"
#include "screen_context.h"
#include "shell_managers.h"
#include "single_instance_lock.h"
#include "state/global_state.h"
#include "state/holders.h"
#include "state/selectors.h"
#include "theme/message_overlay.h"
#include "theme/theme_object.h"
#include "tray_icon.h"
#include "ui_text.h"
#include "view_settings.h"

namespace lunvo::app::ui {

namespace {

using namespace std::chrono_literals;

// The operating system's major version (the distribution's release number on Linux).
std::int64_t systemVersion() { return QSysInfo::productVersion().section('.', 0, 0).toLongLong(); }

// A second start hands its link (or, without one, the wish to see the window) to the running
// instance and ends with status 0 whether or not the first one answered.
int handOffToRunningInstance(const ShellOptions& options) {
  const bool delivered = desktop::sendLink(desktop::defaultHandoffSocketPath(), options.link);
  commonPrint().log(std::string("another instance holds the lock; ") +
                    (delivered ? "handed over to it" : "it did not answer the hand-off"));
  return 0;
}

}  // namespace

int runApplication(int argc, char** argv) {
  // Frames on demand on the GUI thread: pausing drops their requests (see MainWindow).
  if (qEnvironmentVariableIsEmpty("QSG_RENDER_LOOP")) { qputenv("QSG_RENDER_LOOP", "basic"); }
  // 1. This process is the interactive application.
  GlobalState global;
  global.setIsService(false);
  commonPrint().setIsService(false);

  // 2. The toolkit. The live chat's web engine is set up before the application object; its
  // sandbox stays on except in a process running as root, where Chromium cannot start with it.
  if (::geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX")) {
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  }
  QtWebEngineQuick::initialize();
  QApplication app(argc, argv);
  QApplication::setApplicationName("Lunvo");
  QApplication::setQuitOnLastWindowClosed(false);
  QQuickStyle::setStyle("Material");
  const bool software = chooseGraphicsApi() == QSGRendererInterface::Software;
  ShellOptions options = parseShellOptions(QApplication::arguments());
  if (!options.error.isEmpty()) {
    std::fprintf(stderr, "Lunvo: %s\n", qPrintable(options.error));
    return 2;
  }
  AppPath& paths = appPath();

  // 3. The session log (it buffers until its folder is ready).
  logFile().init(paths.homeDirPath());
  commonPrint().setLogFile(&logFile());
  if (software) { commonPrint().log("the window draws with the software renderer"); }

  // 4. The system's version.
  const std::int64_t version = systemVersion();

  // The single-instance lock comes before the core service: a second start must never bind a
  // socket or start a core of its own, let alone disturb the first instance's.
  SingleInstanceLock lock;
  if (!lock.acquire(paths.lockFilePath())) { return handOffToRunningInstance(options); }

  // The desktop services, at once with the lock: the hand-off from later starts must listen
  // before anything slow runs, or a quick second start finds nobody to take its link. With
  // them come the HTTP overrides (the application's own TLS roots, the proxy of each request;
  // installed before any HTTP client exists), the link scheme, this start's own link, and the
  // desktop's "tray came back" and "please end" events.
  desktop::DesktopServices desktopServices(desktop::DesktopOptions{
      .executable = QCoreApplication::applicationFilePath(),
      .downloadDir = paths.downloadDirPath(),
      .trustedRootsPath = QDir(paths.executableDirPath()).filePath("assets/ca/roots.pem"),
      .runningMixedPort = [&global]() -> std::optional<std::int64_t> {
        if (!global.isStart()) { return std::nullopt; }
        return global.config()->patchTarvoConfig.mixedPort;
      }});
  QObject::connect(&desktopServices.receiver(), &desktop::LinkReceiver::linkReceived, &app,
                   [](const QString& link) { commonPrint().log("link from a second start: " + link.toStdString()); });
  if (!desktopServices.start(app, QApplication::arguments())) {
    commonPrint().log("links: the hand-off socket could not be opened");
  }

  // 5. The core service binds its socket and starts the core (through the helper when it runs).
  Timers& timers = systemTimers();
  TarvoService service(paths.runtimeDirPath(), paths.corePath());
  HelperClient helperClient;
  HelperInstaller installer(helperClient, HelperInstallPaths{.appDir = paths.executableDirPath()},
                            static_cast<unsigned>(::getuid()));
  HelperCoreStarter helperStarter(installer, helperClient);
  service.setHelper(&helperStarter);
  TarvoCore core(service);
  global.setTarvoCore(&core);
  service.reStart();
  commonPrint().log(service.preload() ? "core service listening on " + service.socketPath().toStdString()
                                      : std::string("core service could not bind its socket"));

  // 6. The global state: the stored configuration and the catalogue of its locale.
  UiText text;
  FileSecretBox box(QDir(paths.homeDirPath()).filePath("secret.key"));
  Preferences preferences(paths.sharedPreferencesPath(), box);
  global.setCatalogueLoader([&text, forced = options.locale](const std::optional<other::Locale>& locale) {
    text.load(forced, locale);
  });
  global.setCatalogue([&text](std::string_view key) { return text.text(key); });
  global.setPackageVersion(LUNVO_APP_VERSION);
  QScreen* screen = QGuiApplication::primaryScreen();
  // The pages lay out in the window, not across the display: the state starts with the
  // window's width.
  const int viewWidth = windowSizeFor(screen ? screen->availableGeometry() : QRect()).width();
  if (auto r = global.initApp(version, viewWidth, preferences); !r) {
    commonPrint().error("initApp: " + r.error());
  }

  // 7. The window, prepared but not shown (the controller shows it once it is initialised).
  Debouncer& debounce = debouncer();
  RenderControl render(debounce);
  MainWindow window(render);
  AccountSession account;
  // The account side: the session token in the desktop's secret store, the account client
  // whose base URL the remote configuration's host probe chooses, and the user's records.
  account::DesktopSecretStore secrets(preferences);
  account::ApiService api(account::defaultApiSettings(), preferences, secrets);
  account::ConfigService remoteConfig(account::defaultConfigSettings());
  api.setConfigService(&remoteConfig);
  remoteConfig.setApiService(&api);
  account::UserState userState(api, {});
  QObject::connect(&api, &account::ApiService::tokenChanged, &account, [&account, &api] { account.setToken(api.token()); });
  if (!options.route.isEmpty() && !findRoute(options.route.toStdString())) {
    std::fprintf(stderr, "Lunvo: no route %s\n", qPrintable(options.route));
    return 2;
  }
  if (!options.screen.isEmpty() && !isScreenPath(options.screen)) {
    std::fprintf(stderr, "Lunvo: no screen %s\n", qPrintable(options.screen));
    return 2;
  }
  AppBridge bridge(render, options.route == QString(kInitialRoute) ? QString() : options.route);
  global.setPresenter(&bridge);
  theme::ThemeObject theme;
  theme::MessageOverlay messages;
  bridge.setNoticeSink([&messages](const QString& notice) { messages.show(notice); });
  // The navigation entries: the tools page lists those the layout does not show.
  Navigation navigation;
  ApiAccountOps accountOps(api, remoteConfig, QStringLiteral(LUNVO_APP_VERSION), &userState);
  // The account pages may open before the controller exists (the first route is built while
  // the views load): what they need of it goes through this pointer, set once it is made.
  AppController* accountController = nullptr;
  views::AccountDeps accountDeps{&accountOps, &preferences, &box, &secrets, &timers,
                                 [&accountController] {
                                   if (accountController) { accountController->updateTray(); }
                                 },
                                 [&accountController, &navigation] {
                                   const auto items = navigation.getItems();
                                   if (accountController && !items.empty() &&
                                       items.front().label == PageLabel::dashboard) {
                                     accountController->toPage(0);
                                   }
                                 }};
  screenContext().account = &accountDeps;
  QQmlApplicationEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  engine.rootContext()->setContextProperty("App", &bridge);
  engine.rootContext()->setContextProperty("Tr", text.qmlObject());
  engine.rootContext()->setContextProperty("Theme", &theme);
  engine.rootContext()->setContextProperty("Messages", &messages);
  engine.rootContext()->setContextProperty("Account", &api);
  engine.rootContext()->setContextProperty("RemoteConfig", &remoteConfig);
  engine.rootContext()->setContextProperty("UserState", &userState);
  // A session the server ended: back to a fresh sign-in page, with the notice.
  QObject::connect(&api, &account::ApiService::sessionExpired, &bridge, [&bridge] {
    bridge.resetRoute(QString::fromLatin1(kInitialRoute));
    bridge.showNotifier(account::ApiService::kSessionExpiredNotice, std::chrono::seconds(4));
  });
  QObject::connect(&api, &account::ApiService::signedOut, &bridge,
                   [&bridge] { bridge.resetRoute(QString::fromLatin1(kInitialRoute)); });
  engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Lunvo/qml/Main.qml")));
  QQuickWindow* root = engine.rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(engine.rootObjects().first());
  if (!root) {
    commonPrint().error("the main view could not be loaded");
    return 1;
  }
  window.attach(root);
  if (options.windowSize.isValid()) { window.setSizeOverride(options.windowSize); }
  QObject::connect(&desktopServices.receiver(), &desktop::LinkReceiver::activationRequested, &window,
                   [&window] { window.show(); });
  bridge.setHeaderActions(&window);

  // 8. The HTTP overrides are in place since the lock (with the other desktop services).

  // 9. The root: holders, the controller and the managers around it.
  StateHolders holders(global);
  // The tray's state follows the subscription's validity.
  HolderBase subscriptionStatus;
  QObject::connect(&userState, &account::UserState::subscribeInfoChanged, &subscriptionStatus, &HolderBase::changed);
  Selectors selectors(holders, SelectorInputs{.navigationItems = [&navigation](bool openLogs) {
                                                return navigation.getItems(openLogs);
                                              },
                                              .subscriptionStatus = &subscriptionStatus,
                                              .isSubscriptionValid = [&userState] { return userState.subscriptionValid(); }});
  Request request([&global] { return global.ua(); });
  // The public-address check goes through the proxy while it runs.
  request.setLocalProxyPort(home::localProxyPortFor(holders));
  ProfileFiles files(paths, request,
                     [&core](const std::string& t, std::function<void(std::string)> done) {
                       core.validateConfig(t, std::move(done));
                     });
  LinuxSystemProxy systemProxy;
  PlatformProxyChannel proxyChannel(systemProxy);
  HelperCoreAuthorizer authorizer(installer);
  ServiceCoreProcess coreProcess(service);
  TrayIcon tray(window, render, account, [&text](std::string_view key) { return text.text(key); });


  ControllerServices services;
  services.coreProcess = &coreProcess;
  services.systemProxy = systemProxy.isSupported() ? &proxyChannel : nullptr;
  services.authorizer = &authorizer;
  services.dialogs = &bridge;
  services.window = &window;
  services.tray = &tray;
  services.system = &window;
  desktopServices.fill(services);
  services.text = [&text](std::string_view key) { return text.text(key); };
  AccountUpdates updates(api, request, LUNVO_APP_VERSION);
  services.updates = &updates;
  AppController controller(ControllerDeps{holders, selectors, core, files, preferences, paths, timers, debounce},
                           services);
  tray.setController(&controller);
  accountController = &controller;
  // The frame reports the width it lays pages out in (fixed here, but kept in the state).
  controller.updateViewWidth(root->width());
  QObject::connect(root, &QWindow::widthChanged, &controller, [&controller](int width) { controller.updateViewWidth(width); });
  commonPrint().setLogSink([&controller](Log log) { controller.addLog(log); });
  QObject::connect(&service, &TarvoService::socketError, &controller, [&controller](const QString& error) {
    commonPrint().error("core connection: " + error.toStdString());
    controller.restartCore();
  });
  QObject::connect(&account, &AccountSession::tokenChanged, &tray, [&tray] { tray.refresh(); });
  QObject::connect(&userState, &account::UserState::subscribeInfoChanged, &tray, [&tray] { tray.refresh(); });

  WindowManager windowManager(window, render, controller, holders, debounce, &desktopServices.autoLaunch(),
                              [] { return QSystemTrayIcon::isSystemTrayAvailable(); });
  TrayManager trayManager(selectors, controller);
  // The tray host coming back rebuilds the tray, SIGTERM and the session's end exit; the hot
  // keys follow the user's list.
  desktopServices.attach(controller, holders.hotKeyActionsProvider);
  ProxyManager proxyManager(selectors, systemProxy.isSupported() ? &systemProxy : nullptr);
  AppStateManager appStateManager(render, controller);
  TarvoManager tarvoManager(holders, selectors, core, controller, global, debounce);
  auto userDataRefresh = [&account, &userState, &controller] {
    refreshUserData(account, userState, [&controller] {
      controller.updateGroupsDebounce();
      controller.updateProviders();
    });
  };
  ConnectivityManager connectivity([&controller, userDataRefresh] {
    controller.updateLocalIp();
    controller.addCheckIpNumDebounce();
    userDataRefresh();
  });
  QObject::connect(&app, &QGuiApplication::applicationStateChanged, &controller, [userDataRefresh](Qt::ApplicationState s) {
    if (s == Qt::ApplicationActive) { userDataRefresh(); }
  });
  PeriodicTasks periodic(timers, controller, window);
  diagnosticSources() = DiagnosticSources{
      .summary =
          [&] {
            diagnostic::SummaryInputs in;
            in.now = timers.now();
            in.version = global.packageVersion();
            in.osVersion = QSysInfo::prettyProductName().toStdString();
            in.locale = text.locale().toStdString();
            in.apiHostReady = api.isBaseUrlReady();
            if (const auto& e = remoteConfig.lastError()) {
              in.lastConfigError = diagnostic::ConfigError{e->code, e->message, DateTime{std::chrono::milliseconds(e->timestamp.toMSecsSinceEpoch())}, e->source};
            }
            in.logs = [&holders]() -> Result<std::vector<Log>> { return holders.logsProvider.value().list(); };
            in.logDir = logFile().dirPath();
            return diagnostic::buildSummary(in);
          },
      .logBytes = [] { return diagnostic::exportBytes(logFile()); },
      .fileName = [&timers] { return diagnostic::exportFileName(timers.now()); },
      .saver = &desktopServices.picker(),
  };
  screenContext() = ScreenContext{.global = &global, .holders = &holders, .selectors = &selectors,
                                  .controller = &controller, .core = &core, .preferences = &preferences,
                                  .paths = &paths, .bridge = &bridge, .text = &text, .api = &api,
                                  .remoteConfig = &remoteConfig, .userState = &userState, .request = &request,
                                  .account = &accountDeps};
  // The stored session first: a screen opened at once already knows whether one is held, and
  // a start route opens once it is known. (Account requests wait for the host probe's base
  // URL all the same.)
  api.restoreAuthToken([&bridge, path = options.screen, argument = options.screenArgument] {
    bridge.setAccountReady();
    if (!path.isEmpty()) { bridge.openScreen(path, argument); }
  });
  ViewSettings viewSettings(holders, text, theme, options.locale, [&tray] { tray.refresh(); });

  // A failed grab (no picture, or findings on the item tree) is the exit status of the run.
  int grabStatus = 0;
  FrameGrab grab(options, window, tray, [&controller, &grabStatus](int status) {
    if (status != 0) { commonPrint().error("grab failed"); }
    grabStatus = status;
    controller.handleExit();
  });

  ItemReport itemReport(root, options.reportItems);

  // Once the root exists: the controller's start, then the links, the remote configuration,
  // the saved sign-in and the first user-data refresh.
  QTimer::singleShot(0, &controller, [&] {
    controller.init([&](Result<void> r) {
      if (!r) { commonPrint().error("init: " + r.error()); }
      controller.initLink();
      account::initApp(remoteConfig, [&] { userDataRefresh(); });
    });
  });

  if (window.exitRequested()) { return window.exitStatus(); }
  const int status = QApplication::exec();
  screenContext() = ScreenContext{};
  diagnosticSources() = DiagnosticSources{};
  desktopServices.links().destroy();
  commonPrint().setLogSink({});
  global.setPresenter(nullptr);
  logFile().flush();
  if (grabStatus != 0) { return grabStatus; }
  return window.exitRequested() ? window.exitStatus() : status;
}

}  // namespace lunvo::app::ui
