import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Controls.impl
import Lunvo

// The node picker over the dashboard: a bottom sheet at 85 % of the height that can be
// dragged between 50 % and 95 % and snaps to 50, 85 or 95 %. It holds the proxies screen's
// group tabs with the locked nodes under them, and a status line for its own two actions
// (download the subscription again, test the group's delays). Picking a node closes it.
Popup {
    id: sheet
    required property var model
    property real fraction: 0.85
    property real progress: 0
    readonly property real headerInset: ApplicationWindow.window && ApplicationWindow.window.headerHeight !== undefined
                                        ? ApplicationWindow.window.headerHeight : 0
    objectName: "nodePickerSheet"
    parent: Overlay.overlay
    x: 0
    y: headerInset
    width: parent ? parent.width : 390
    height: parent ? parent.height - headerInset : 800
    padding: 0
    modal: false
    dim: false
    focus: true
    closePolicy: Popup.CloseOnEscape
    background: null

    function show() { fraction = 0.85; model.openSheet(); open() }
    onClosed: model.closeSheet()

    enter: Transition { NumberAnimation { property: "progress"; from: 0; to: 1; duration: 300; easing.type: Easing.OutCubic } }
    exit: Transition { NumberAnimation { property: "progress"; from: 1; to: 0; duration: 200; easing.type: Easing.InCubic } }

    function snap(f) {
        var stops = [0.5, 0.85, 0.95]
        var best = stops[0]
        for (var i = 1; i < stops.length; ++i)
            if (Math.abs(stops[i] - f) < Math.abs(best - f)) best = stops[i]
        return best
    }
    function messageColor(kind) {
        return kind === 1 ? "#4CAF50" : kind === 2 ? "#F44336" : Theme.primary
    }

    contentItem: Item {
        Rectangle {
            objectName: "sheetBarrier"
            anchors.fill: parent
            color: "#000000"
            opacity: 0.54 * sheet.progress
            MouseArea { anchors.fill: parent; onClicked: sheet.close() }
        }
        Rectangle {
            id: panel
            objectName: "nodePickerPanel"
            width: parent.width
            height: parent.height * sheet.fraction
            y: parent.height - height * sheet.progress
            color: Theme.surface
            radius: 24
            // Only the top corners are rounded: the bottom ones sit under the window's edge.
            Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 24; color: Theme.surface }
            MouseArea { anchors.fill: parent }  // taps on the panel do not reach the barrier

            Column {
                id: head
                width: parent.width
                // The drag handle: dragging moves the top edge; the release snaps.
                Item {
                    objectName: "nodePickerHandle"
                    width: parent.width
                    height: 20
                    Rectangle {
                        anchors.centerIn: parent
                        width: 32; height: 4; radius: 2
                        color: Kit.alpha(Theme.onSurfaceVariant, 0.4)
                    }
                    MouseArea {
                        anchors.fill: parent
                        cursorShape: Qt.SizeVerCursor
                        property real startY: 0
                        property real startFraction: 0
                        onPressed: function (m) { startY = mapToItem(null, 0, m.y).y; startFraction = sheet.fraction }
                        onPositionChanged: function (m) {
                            var dy = mapToItem(null, 0, m.y).y - startY
                            sheet.fraction = Math.max(0.5, Math.min(0.95, startFraction - dy / sheet.height))
                        }
                        onReleased: sheet.fraction = sheet.snap(sheet.fraction)
                    }
                }
                Item {
                    width: parent.width
                    height: 48
                    Rectangle {
                        id: headIcon
                        anchors.left: parent.left
                        anchors.leftMargin: 16
                        anchors.verticalCenter: parent.verticalCenter
                        width: 36; height: 36; radius: 18
                        color: Kit.alpha(Theme.primary, 0.12)
                        IconImage {
                            anchors.centerIn: parent
                            width: 20; height: 20
                            sourceSize: Qt.size(20, 20)
                            source: "qrc:/lunvo/icons/kit_travel_explore.svg"
                            color: Theme.primary
                        }
                    }
                    Label {
                        objectName: "nodePickerTitle"
                        anchors.left: headIcon.right
                        anchors.leftMargin: 12
                        anchors.right: buttons.left
                        anchors.rightMargin: 8
                        anchors.verticalCenter: parent.verticalCenter
                        text: (Tr.revision, Tr.text("nodeSelection"))
                        font.pixelSize: 18
                        font.weight: Font.Bold
                        elide: Text.ElideRight
                    }
                    Row {
                        id: buttons
                        anchors.right: parent.right
                        anchors.rightMargin: 12
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 8
                        Repeater {
                            model: [{ name: "refresh", icon: "refresh" }, { name: "delayTest", icon: "speed" }, { name: "close", icon: "close" }]
                            RoundButton {
                                objectName: "nodePicker:" + modelData.name
                                width: 36; height: 36
                                padding: 0
                                flat: true
                                Material.elevation: 0
                                background: Rectangle { radius: 18; color: Kit.alpha(Theme.primary, 0.1) }
                                icon.source: "qrc:/lunvo/icons/kit_" + modelData.icon + ".svg"
                                icon.width: 20
                                icon.height: 20
                                icon.color: Theme.primary
                                onClicked: {
                                    if (modelData.name === "refresh") sheet.model.updateSubscription()
                                    else if (modelData.name === "delayTest") sheet.model.testDelays()
                                    else sheet.close()
                                }
                            }
                        }
                    }
                }
                Rectangle { width: parent.width; height: 1; color: Theme.outlineVariant }
            }

            // The proxies screen lives while the sheet is open; the scroll offsets are the
            // process's, so each group reopens where it was left.
            Loader {
                id: body
                anchors.top: head.bottom
                anchors.bottom: messageBar.top
                width: parent.width
                active: sheet.visible
                sourceComponent: Item {
                    ProxiesScreen { id: proxiesScreen }
                    readonly property var groups: proxiesScreen.groups
                    Binding { target: proxiesScreen.groups; property: "groupToShowFirst"; value: sheet.model.groupToShowFirst; when: proxiesScreen.groups !== null }
                    Column {
                        anchors.fill: parent
                        visible: parent.groups !== null && parent.groups.count > 0
                        ProxiesTabs {
                            width: parent.width
                            height: parent.height - section.height
                            screen: proxiesScreen
                            groups: proxiesScreen.groups
                            onChosen: sheet.close()
                        }
                        LockedNodesSection {
                            id: section
                            width: parent.width
                            screen: proxiesScreen
                        }
                    }
                    LockedNodesGrid {
                        anchors.fill: parent
                        visible: !(parent.groups !== null && parent.groups.count > 0)
                        screen: proxiesScreen
                    }
                }
            }

            // The status line: empty until an action reports.
            Rectangle {
                id: messageBar
                objectName: "nodePickerMessage"
                anchors.bottom: parent.bottom
                width: parent.width
                readonly property int kind: sheet.model.messageKind
                height: kind < 0 ? 0 : messageRow.implicitHeight + 24
                clip: true
                Behavior on height { NumberAnimation { duration: 200; easing.type: Easing.InOutQuad } }
                color: kind < 0 ? "transparent" : Kit.alpha(sheet.messageColor(kind), 0.12)
                Rectangle { width: parent.width; height: 1; color: Kit.alpha(sheet.messageColor(messageBar.kind), 0.3) }
                Row {
                    id: messageRow
                    x: 16
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width - 32
                    spacing: 8
                    BusyIndicator {
                        visible: messageBar.kind === 3
                        running: visible
                        width: 20; height: 20
                        padding: 0
                        Material.accent: Theme.primary
                    }
                    IconImage {
                        visible: messageBar.kind >= 0 && messageBar.kind !== 3
                        width: 20; height: 20
                        sourceSize: Qt.size(20, 20)
                        source: messageBar.kind === 1 ? "qrc:/lunvo/icons/kit_check_circle.svg"
                              : messageBar.kind === 2 ? "qrc:/lunvo/icons/kit_error.svg" : "qrc:/lunvo/icons/kit_info_outline.svg"
                        color: sheet.messageColor(messageBar.kind)
                    }
                    Label {
                        objectName: "nodePickerMessageText"
                        width: parent.width - 28
                        anchors.verticalCenter: parent.verticalCenter
                        wrapMode: Text.Wrap
                        font.pixelSize: 14
                        font.weight: Font.Medium
                        color: sheet.messageColor(messageBar.kind)
                        text: messageBar.kind < 0 ? ""
                              : (Tr.revision, Tr.text(sheet.model.messageKey))
                                + (sheet.model.messageDetail !== "" ? ": " + sheet.model.messageDetail : "")
                    }
                }
            }
        }
    }
}
