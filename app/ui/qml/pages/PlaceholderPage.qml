import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// The page of a route whose screen is not built yet: its title, and a way back.
Page {
    id: page
    property string route: "/"
    property var argument
    property bool canGoBack: false
    signal backRequested()

    readonly property var info: App.route(route)
    readonly property string pageTitle: Tr.revision, (info.titleKey ? Tr.text(info.titleKey) : info.title)

    objectName: "page:" + route
    background: Rectangle { color: page.Material.background }

    ToolButton {
        visible: page.canGoBack
        anchors.left: parent.left
        anchors.top: parent.top
        anchors.margins: 4
        text: "\u2190"
        font.pixelSize: 20
        onClicked: page.backRequested()
    }

    Label {
        anchors.centerIn: parent
        text: page.pageTitle
        font.pixelSize: 24
        font.weight: Font.Medium
        color: page.Material.foreground
    }
}
