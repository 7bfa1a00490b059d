import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Lunvo

// The signed-in home: one page per navigation item, of which the current page label's is
// shown, with a rail at the left on wide windows and a bar at the bottom on narrow ones.
// Pages switch only through the controller; this page follows the label.
Page {
    id: page
    property string route: "/home"
    property var argument
    objectName: "page:" + route
    padding: 0
    background: Rectangle { color: Theme.surface }

    // The theme hands out colour names; as a colour its channels can be read.
    readonly property color selectedColor: Theme.primaryContainer

    HomeScreen {
        id: vm
        onLinkConfirmationRequested: function (url, host) { linkDialog.url = url; linkDialog.host = host; linkDialog.open() }
    }

    // The navigation items' icon names drawn as glyphs of the default fonts.
    function glyph(name) {
        switch (name) {
        case "home": return "\u2302"
        case "card_membership": return "\u{1F3AB}"
        case "person": return "\u{1F464}"
        case "adb": return "\u{1F41E}"
        case "explore": return "\u{1F9ED}"
        default: return "\u25CF"
        }
    }

    function pageTitle(item) {
        return item ? (Tr.revision, Tr.text(item.title)) : ""
    }

    RowLayout {
        anchors.fill: parent
        anchors.bottomMargin: vm.mobile ? bottomBar.height : 0
        spacing: 0

        // The rail: destinations centred, the label switch below them.
        Rectangle {
            objectName: "navigationRail"
            visible: !vm.mobile
            Layout.fillHeight: true
            Layout.preferredWidth: vm.showLabel ? 96 : 80
            color: Theme.surfaceContainerLow
            Column {
                anchors.centerIn: parent
                spacing: 12
                Repeater {
                    model: vm.items
                    delegate: ItemDelegate {
                        objectName: "nav:" + modelData.label
                        width: 72
                        height: vm.showLabel ? 64 : 52
                        readonly property bool selected: index === vm.currentIndex
                        background: null
                        contentItem: Column {
                            spacing: 2
                            Rectangle {
                                anchors.horizontalCenter: parent.horizontalCenter
                                width: 48; height: 40; radius: 20
                                color: selected ? Qt.rgba(page.selectedColor.r, page.selectedColor.g, page.selectedColor.b, 0.8) : "transparent"
                                Label {
                                    anchors.centerIn: parent
                                    text: page.glyph(modelData.icon)
                                    font.pixelSize: selected ? 22 : 20
                                    color: selected ? Theme.primary : Theme.onSurfaceVariant
                                    opacity: selected ? 1 : 0.75
                                }
                            }
                            Label {
                                visible: vm.showLabel
                                anchors.horizontalCenter: parent.horizontalCenter
                                text: page.pageTitle(modelData)
                                font.pixelSize: 12
                                font.weight: selected ? Font.Bold : Font.Normal
                                color: selected ? Theme.primary : Theme.onSurfaceVariant
                            }
                        }
                        onClicked: vm.select(index)
                    }
                }
                Item { width: 1; height: 16 }
                ToolButton {
                    objectName: "railMenu"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "\u2630"
                    onClicked: vm.toggleShowLabel()
                }
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 0
            // The app bar: the title, and on the dashboard its two buttons. The plans, profile
            // and logs pages bring their own frame with its title and buttons.
            Rectangle {
                objectName: "homeAppBar"
                Layout.fillWidth: true
                Layout.preferredHeight: 56
                color: Theme.surface
                visible: vm.currentLabel !== "profile" && vm.currentLabel !== "plans" && vm.currentLabel !== "logs"
                Label {
                    objectName: "homeTitle"
                    anchors.left: parent.left
                    anchors.leftMargin: 16
                    anchors.verticalCenter: parent.verticalCenter
                    text: page.pageTitle(vm.items[vm.currentIndex])
                    font.pixelSize: 22
                }
                Row {
                    visible: vm.currentLabel === "dashboard"
                    anchors.right: parent.right
                    anchors.rightMargin: 8
                    anchors.verticalCenter: parent.verticalCenter
                    IconButton {
                        objectName: "checkInButton"
                        iconName: "event_available"
                        iconColor: Theme.primary
                        ToolTip.visible: hovered
                        ToolTip.text: "每日签到"
                        onClicked: { var d = page.dashboardItem(); if (d) d.checkIn() }
                    }
                    IconButton {
                        objectName: "noticeCenterButton"
                        iconName: "notifications"
                        iconColor: Theme.primary
                        ToolTip.visible: hovered
                        ToolTip.text: (Tr.revision, Tr.text("noticeCenter"))
                        onClicked: App.navigate("/notices")
                    }
                }
            }
            StackLayout {
                id: pages
                objectName: "homePages"
                Layout.fillWidth: true
                Layout.fillHeight: true
                currentIndex: vm.currentIndex
                Repeater {
                    id: pageRepeater
                    model: vm.items
                    delegate: Loader {
                        objectName: "homePage:" + modelData.label
                        sourceComponent: modelData.label === "dashboard" ? dashboardComponent
                                       : modelData.label === "profile" ? profileComponent
                                       : modelData.label === "plans" ? plansComponent
                                       : modelData.label === "logs" ? logsComponent
                                       : emptyComponent
                        property string label: modelData.label
                        property string title: page.pageTitle(modelData)
                    }
                }
            }
        }
    }

    function dashboardItem() {
        for (var i = 0; i < pageRepeater.count; ++i) {
            var l = pageRepeater.itemAt(i)
            if (l && l.label === "dashboard") return l.item
        }
        return null
    }

    Component {
        id: dashboardComponent
        DashboardFragment {
            onPlansRequested: vm.selectLabel("plans")
            onLinkConfirmationRequested: function (url, host) { linkDialog.url = url; linkDialog.host = host; linkDialog.open() }
        }
    }
    Component {
        id: profileComponent
        ProfilePage {
            route: page.route
            onPlansRequested: vm.selectLabel("plans")
            onSettingsRequested: page.openSettings()
        }
    }
    Component {
        id: plansComponent
        PlansView {
            frame.actions: [
                Button {
                    objectName: "ordersButton"
                    flat: true
                    text: (Tr.revision, Tr.text("orders"))
                    icon.source: "qrc:/lunvo/icons/kit_receipt.svg"
                    icon.width: 20
                    icon.height: 20
                    Material.foreground: Theme.onSurface
                    onClicked: App.navigate("/orders")
                }
            ]
        }
    }
    Component { id: logsComponent; LogsView {} }

    // The settings hub over the home page: a side page 360 px wide (the whole window when
    // narrow).
    Component { id: settingsPage; ScreenPage {} }
    function openSettings() {
        var p = settingsPage.createObject(page, { screen: "fragments/tools/ToolsView", title: Tr.text("settings"), pageWidth: 360,
                                                  viewWidth: page.Window.window ? page.Window.window.width : page.width })
        p.open()
        return p
    }
    // The welfare entry has no page: selecting it opens its link.
    Component {
        id: emptyComponent
        Item {
            Label { anchors.centerIn: parent; text: parent.parent ? parent.parent.title : ""; font.pixelSize: 24 }
        }
    }

    // The bar: one destination per item.
    Rectangle {
        id: bottomBar
        objectName: "navigationBar"
        visible: vm.mobile
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.leftMargin: 8
        anchors.rightMargin: 8
        height: visible ? 65 : 0
        radius: 16
        color: Theme.surfaceContainer
        Row {
            anchors.fill: parent
            Repeater {
                model: vm.items
                delegate: ItemDelegate {
                    objectName: "bar:" + modelData.label
                    width: bottomBar.width / Math.max(1, vm.items.length)
                    height: bottomBar.height
                    readonly property bool selected: index === vm.currentIndex
                    background: null
                    contentItem: Column {
                        spacing: 2
                        Label {
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: page.glyph(modelData.icon)
                            font.pixelSize: selected ? 22 : 20
                            color: selected ? Theme.primary : Theme.onSurfaceVariant
                        }
                        Label {
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: page.pageTitle(modelData)
                            font.pixelSize: 12
                            font.weight: selected ? Font.Bold : Font.Normal
                            color: selected ? Theme.primary : Theme.onSurfaceVariant
                        }
                    }
                    onClicked: vm.select(index)
                }
            }
        }
    }

    // A service link opens only once the user agreed to its host.
    Dialog {
        id: linkDialog
        objectName: "linkConfirmDialog"
        property url url
        property string host
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        width: Math.min(parent.width - 48, 360)
        title: (Tr.revision, Tr.text("tip"))
        background: Rectangle { color: Theme.surface; radius: 12 }
        Label { width: parent.width; wrapMode: Text.Wrap; text: linkDialog.host }
        footer: DialogButtonBox {
            Button { flat: true; text: (Tr.revision, Tr.text("cancel")); onClicked: linkDialog.close() }
            Button {
                flat: true
                text: (Tr.revision, Tr.text("confirm"))
                onClicked: {
                    linkDialog.close()
                    if (!Qt.openUrlExternally(linkDialog.url)) Messages.show((Tr.revision, Tr.text("unableToOpenLink")))
                }
            }
        }
    }
}
