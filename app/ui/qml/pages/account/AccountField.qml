import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Lunvo

// One field of the account forms: an optional caption above, the text field with its icon
// and hint, an eye button for a password, an optional trailing control, and the check's
// text under it once the form was validated.
Column {
    id: field
    property string caption: ""
    property string label: ""
    property string hint: ""
    property string iconName: ""
    property string error: ""
    property bool password: false
    property bool hidden: true
    property bool locked: false
    property alias text: input.text
    property alias input: input
    property alias trailing: trailingArea.data
    property real trailingWidth: 0
    signal accepted()

    spacing: 4

    Label {
        visible: field.caption !== ""
        text: field.caption
        font.pixelSize: 14
        font.weight: Font.Medium
        color: Theme.onSurface
    }

    Item {
        width: parent.width
        height: input.implicitHeight

        TextField {
            id: input
            objectName: "field:" + (field.label !== "" ? field.label : field.caption)
            anchors.left: parent.left
            anchors.right: trailingArea.left
            anchors.rightMargin: trailingArea.width > 0 ? 8 : 0
            placeholderText: field.label !== "" ? field.label : field.hint
            enabled: !field.locked
            echoMode: field.password && field.hidden ? TextInput.Password : TextInput.Normal
            leftPadding: field.iconName !== "" ? 44 : 12
            rightPadding: field.password ? 44 : 12
            selectByMouse: true
            onAccepted: field.accepted()
            ToolTip.visible: false

            Image {
                visible: field.iconName !== ""
                anchors.left: parent.left
                anchors.leftMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                width: 20
                height: 20
                source: field.iconName !== "" ? "qrc:/lunvo/icons/kit_" + field.iconName + ".svg" : ""
                sourceSize: Qt.size(20, 20)
                opacity: 0.7
            }
            ToolButton {
                objectName: "eyeButton"
                visible: field.password
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                width: 40
                height: 40
                padding: 0
                text: field.hidden ? "\u{1F441}" : "\u2298"
                font.pixelSize: 16
                focusPolicy: Qt.NoFocus
                onClicked: field.hidden = !field.hidden
            }
        }
        Item {
            id: trailingArea
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            width: field.trailingWidth
            height: input.implicitHeight
        }
    }

    Label {
        visible: field.error !== ""
        width: parent.width
        text: field.error
        color: Theme.error
        font.pixelSize: 12
        wrapMode: Text.Wrap
    }
    // The hint when the label sits in the field: shown under it while the field is empty.
    Label {
        visible: field.error === "" && field.label !== "" && field.hint !== "" && input.text === "" && input.activeFocus
        width: parent.width
        text: field.hint
        color: Theme.onSurfaceVariant
        font.pixelSize: 12
        elide: Text.ElideRight
    }
}
