import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Controls.impl
import Lunvo

// A card's header: the icon and the label (one line, cut with an ellipsis and a tooltip),
// trailing actions at the right; 16 px of padding by default.
Item {
    id: header
    property string label: ""
    property string iconName: ""
    property int padding: 16
    default property alias actions: actionsRow.data
    implicitWidth: 358
    implicitHeight: Math.max(24, title.implicitHeight) + 2 * padding

    RowLayout {
        anchors.fill: parent
        anchors.margins: header.padding
        spacing: 8
        IconImage {
            visible: header.iconName !== ""
            color: Theme.onSurfaceVariant
            Layout.preferredWidth: 20
            Layout.preferredHeight: 20
            sourceSize: Qt.size(20, 20)
            source: header.iconName !== "" ? "qrc:/lunvo/icons/kit_" + header.iconName + ".svg" : ""
        }
        TooltipText {
            id: title
            Layout.fillWidth: true
            text: header.label
            font.pixelSize: 14
            font.weight: Font.Medium
            color: Theme.onSurfaceVariant
        }
        Row { id: actionsRow; spacing: 4 }
    }
}
