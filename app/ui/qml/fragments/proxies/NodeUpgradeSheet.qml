import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Controls.impl
import Lunvo

// Why a node is locked: buy a plan first (the grid) or a higher plan (the section). The
// filled button closes the sheet and asks for the plans page.
Popup {
    id: sheet
    property var info: ({})
    signal plansRequested()
    objectName: "nodeUpgradeSheet"
    parent: Overlay.overlay
    modal: true
    width: parent ? parent.width : 390
    x: 0
    y: parent ? parent.height - height : 0
    padding: 0
    // The sheet takes the keys while it is open: Escape closes it, not the page beneath.
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    Overlay.modal: Rectangle { color: "#8a000000" }
    enter: Transition { NumberAnimation { property: "y"; from: sheet.parent ? sheet.parent.height : 844; duration: 300; easing.type: Easing.OutCubic } }
    background: Rectangle { radius: 28; color: Theme.surfaceContainerLow }
    contentItem: Column {
        topPadding: 8
        bottomPadding: 24
        leftPadding: 24
        rightPadding: 24
        spacing: 0
        Item {
            width: parent.width - 48
            height: 22
            Rectangle {
                anchors.centerIn: parent
                width: 32
                height: 4
                radius: 2
                color: Kit.alpha(Theme.onSurfaceVariant, 0.4)
            }
        }
        IconImage {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 40
            height: 40
            sourceSize: Qt.size(40, 40)
            color: Theme.primary
            source: "qrc:/lunvo/icons/kit_lock.svg"
        }
        Item { width: 1; height: 16 }
        Label {
            objectName: "upgradeTitle"
            width: parent.width - 48
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: sheet.info.title || ""
            font.pixelSize: 16
            font.weight: Font.Bold
            color: Theme.onSurface
        }
        Item { width: 1; height: 8 }
        Label {
            objectName: "upgradeMessage"
            width: parent.width - 48
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: sheet.info.message || ""
            font.pixelSize: 14
            color: Theme.onSurfaceVariant
        }
        Item { width: 1; height: 24 }
        AbstractButton {
            id: upgradeButton
            objectName: "upgradeButton"
            width: parent.width - 48
            height: 40
            onClicked: { sheet.close(); sheet.plansRequested() }
            background: Rectangle {
                radius: 20
                color: upgradeButton.down ? Qt.darker(Theme.primary, 1.1) : Theme.primary
            }
            contentItem: Item {
                Row {
                    anchors.centerIn: parent
                    spacing: 8
                    IconImage {
                        anchors.verticalCenter: parent.verticalCenter
                        width: 18
                        height: 18
                        sourceSize: Qt.size(18, 18)
                        color: Theme.onPrimary
                        source: sheet.info.buttonIcon ? "qrc:/lunvo/icons/kit_" + sheet.info.buttonIcon + ".svg" : ""
                    }
                    Label {
                        anchors.verticalCenter: parent.verticalCenter
                        text: sheet.info.buttonText || ""
                        font.pixelSize: 14
                        font.weight: Font.Medium
                        color: Theme.onPrimary
                    }
                }
            }
        }
        Item { width: 1; height: 8 }
        Button {
            objectName: "upgradeCancel"
            width: parent.width - 48
            flat: true
            Material.foreground: Theme.primary
            text: (Tr.revision, Tr.text("cancel"))
            onClicked: sheet.close()
        }
    }
}
