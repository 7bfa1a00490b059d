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
        // The page of a route, from the application's route table: the routes whose screens
        // exist open them, the others the placeholder.
        function pageFor(path) {
            return Qt.resolvedUrl(App.route(path).view + ".qml")
        }
        // A routed page that can go back gets the way back when there is a page under it.
        function opened(item) {
            if (!item) return item
            if (item.canGoBack !== undefined && item.backRequested !== undefined) {
                item.canGoBack = Qt.binding(function () { return item.StackView.index > 0 })
                item.backRequested.connect(function () { if (stack.depth > 1) stack.pop() })
            }
            return item
        }
        // Every open page goes; the route's page is the only one left.
        function replaceAll(path) {
            clear(StackView.Immediate)
            opened(push(pageFor(path), { route: path, argument: undefined }, StackView.Immediate))
        }
        Component.onCompleted: {
            opened(push(pageFor(App.initialRoute), { route: App.initialRoute, argument: undefined }, StackView.Immediate))
            if (App.accountReady) openStartRoute()
        }
        // A start route's page may ask the account service at once: it opens once the kept
        // session has been looked up.
        function openStartRoute() {
            if (App.startRoute !== "")
                App.navigate(App.startRoute)
        }
    }

    Connections {
        target: App
        function onRouteRequested(path, argument) {
            // Before the window is up there is nothing to animate.
            stack.opened(stack.push(stack.pageFor(path), { route: path, argument: argument },
                                    root.visible ? StackView.PushTransition : StackView.Immediate))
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
