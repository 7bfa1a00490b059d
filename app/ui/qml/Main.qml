import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Lunvo

// The application frame: the window header over a stack of routed pages, and the dialogs the
// controller asks for. The window itself (size, position, flags) is set up by the shell.
ApplicationWindow {
    id: root
    width: 390
    height: 844
    visible: false
    title: App.title
    color: Material.background
    // The window header's height: pages start below it, and the kit's sub-pages and sheets
    // leave it uncovered.
    readonly property int headerHeight: 40

    // The Material 3 scheme of the application's seed, as far as Qt's Material style takes it.
    // A theme change fades over the theme's animation time: the style's attached colours
    // cannot carry a Behavior themselves, so they follow animated copies.
    property color themeAccent: Theme.accent
    property color themePrimary: Theme.materialPrimary
    property color themeBackground: Theme.materialBackground
    property color themeForeground: Theme.materialForeground
    Behavior on themeAccent { ColorAnimation { duration: Theme.animationDuration } }
    Behavior on themePrimary { ColorAnimation { duration: Theme.animationDuration } }
    Behavior on themeBackground { ColorAnimation { duration: Theme.animationDuration } }
    Behavior on themeForeground { ColorAnimation { duration: Theme.animationDuration } }
    Material.theme: Theme.dark ? Material.Dark : Material.Light
    Material.accent: themeAccent
    Material.primary: themePrimary
    Material.background: themeBackground
    Material.foreground: themeForeground
    // A right-to-left language (Persian) mirrors the whole frame: rows, anchors and alignments
    // run from the right. The shell sets the direction from the locale it loads.
    LayoutMirroring.enabled: Qt.application.layoutDirection === Qt.RightToLeft
    LayoutMirroring.childrenInherit: true

    StackView {
        id: stack
        anchors.fill: parent
        anchors.topMargin: root.headerHeight
        // A screen opened on its own (--screen) stays shown: the start page under it does not
        // move on to another route when the kept session is found.
        property bool screenOpen: false
        // The page of a route: the routes whose screens exist open them, the others a
        // placeholder. Until the home page exists, signing in lands on the profile tab.
        function pageFor(path) {
            switch (path) {
            case "/editor": return editorComponent
            case "/":
            case "/login": return loginComponent
            case "/register": return registerComponent
            case "/reset_password": return resetComponent
            case "/change_password": return changePasswordComponent
            case "/traffic_detail": return trafficComponent
            case "/home": return homeComponent
            default: return pageComponent
            }
        }
        // Every open page goes; the route's page is the only one left.
        function replaceAll(path) {
            clear(StackView.Immediate)
            push(pageFor(path), { route: path, argument: undefined }, StackView.Immediate)
        }
        Component.onCompleted: {
            push(pageFor(App.initialRoute), { route: App.initialRoute, argument: undefined }, StackView.Immediate)
            if (App.accountReady) openStartRoute()
        }
        // A start route's page may ask the account service at once: it opens once the kept
        // session has been looked up.
        function openStartRoute() {
            if (App.startRoute !== "")
                App.navigate(App.startRoute)
        }
    }

    Component {
        id: editorComponent
        EditorPage {
            // Set by the stack as for every routed page; the editor starts empty.
            property string route: "/editor"
            property var argument
            canGoBack: StackView.index > 0
            onBackRequested: stack.pop()
        }
    }

    Component { id: loginComponent; LoginPage {} }
    Component { id: registerComponent; RegisterPage {} }
    Component { id: resetComponent; ResetPasswordPage {} }
    Component { id: changePasswordComponent; ChangePasswordPage {} }
    Component { id: trafficComponent; TrafficDetailPage {} }
    Component { id: homeComponent; HomePage {} }

    Component {
        id: pageComponent
        PlaceholderPage {
            canGoBack: StackView.index > 0
            onBackRequested: stack.pop()
        }
    }

    Connections {
        target: App
        function onRouteRequested(path, argument) {
            // Before the window is up there is nothing to animate.
            stack.push(stack.pageFor(path), { route: path, argument: argument },
                       root.visible ? StackView.PushTransition : StackView.Immediate)
        }
        function onRouteResetRequested(path) { stack.replaceAll(path) }
        function onAccountReadyChanged() { stack.openStartRoute() }
        function onBackRequested() { if (stack.depth > 1) stack.pop() }
        function onScreenRequested(path, argument) {
            stack.screenOpen = true
            stack.push(Qt.resolvedUrl(path + ".qml"), argument === "" ? {} : { argument: argument },
                       root.visible ? StackView.PushTransition : StackView.Immediate)
        }
        function onDialogRequested(id, title, message, cancelable, confirmText, cancelText) {
            dialogs.open(id, title, message, cancelable, confirmText, cancelText)
        }
    }

    WindowHeader {
        height: root.headerHeight
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        z: 2
    }

    // Short notices over the page, below the header.
    MessageOverlay {
        anchors.fill: stack
        z: 1
    }

    MessageDialogs {
        id: dialogs
    }
}
