import QtQuick
import QtQuick.Controls
import Lunvo

// One connection of the connections and requests lists: the address line, then "process ·
// age", then the proxy chain as chips. A chip passes its name to `keywordPressed`; with
// `closable` a block button beside the address line emits `closeRequested`. The row itself
// does nothing when pressed.
Item {
    id: item
    required property string desc
    required property string sourceText
    required property var chains
    property bool closable: false
    signal keywordPressed(string keyword)
    signal closeRequested()

    implicitWidth: 390
    implicitHeight: column.implicitHeight + 8

    Column {
        id: column
        x: 16
        y: 4
        width: item.width - 32 - (item.closable ? closeButton.width + 8 : 0)
        Label {
            objectName: "connectionDesc"
            width: parent.width
            text: item.desc
            font.pixelSize: 16
            wrapMode: Text.Wrap
            color: Theme.onSurface
        }
        Item { width: 1; height: 8 }
        Label {
            objectName: "connectionSource"
            width: parent.width
            text: item.sourceText
            font.pixelSize: 14
            maximumLineCount: 1
            elide: Text.ElideRight
            color: Theme.onSurfaceVariant
        }
        Item { width: 1; height: 8 }
        Flow {
            width: parent.width
            spacing: 6
            Repeater {
                model: item.chains
                CommonChip {
                    required property string modelData
                    label: modelData
                    implicitHeight: 28
                    onActivated: item.keywordPressed(modelData)
                }
            }
        }
        Item { width: 1; height: 4 }
    }

    IconButton {
        id: closeButton
        objectName: "closeConnection"
        visible: item.closable
        anchors.right: parent.right
        anchors.rightMargin: 8
        y: 0
        size: 40
        iconName: "block"
        onClicked: item.closeRequested()
    }
}
