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
        // The page of a route: the routes whose screens exist open them, the others a
        // placeholder.
        function pageFor(path) { return path === "/editor" ? editorComponent : pageComponent }
        Component.onCompleted: {
            push(pageFor(App.initialRoute), { route: App.initialRoute, argument: undefined }, StackView.Immediate)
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
        function onScreenRequested(path) {
            stack.push(Qt.resolvedUrl(path + ".qml"), {},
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
