import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Lunvo

// One text: Submit (or Enter) answers the text as typed, without any check; Reset, offered
// only when a reset value is given and the initial text differs from it, answers the reset
// value; dismissing answers null.
KitDialog {
    id: dialog
    property string value: ""
    property string suffixText: ""
    property var resetValue: null
    // Decided once from the initial text: typing does not add or remove the button.
    readonly property bool offersReset: initialResettable
    property bool initialResettable: false

    objectName: "inputDialog"
    Component.onCompleted: {
        field.text = value
        initialResettable = resetValue !== null && resetValue !== undefined && value !== resetValue
    }
    onOpened: field.forceActiveFocus()

    contentItem: Item {
        implicitWidth: 300
        implicitHeight: field.implicitHeight
        TextField {
            id: field
            objectName: "inputField"
            width: 300
            selectByMouse: true
            rightPadding: suffix.visible ? suffix.implicitWidth + 16 : padding
            onAccepted: dialog.finish(field.text)
            Label {
                id: suffix
                visible: dialog.suffixText !== ""
                text: dialog.suffixText
                color: Theme.onSurfaceVariant
                anchors.right: parent.right
                anchors.rightMargin: 12
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }

    footer: Row {
        layoutDirection: Qt.RightToLeft
        padding: 12
        spacing: 4
        Button {
            objectName: "submitButton"
            flat: true
            text: (Tr.revision, Tr.text("submit"))
            onClicked: dialog.finish(field.text)
        }
        Button {
            objectName: "resetButton"
            visible: dialog.offersReset
            flat: true
            text: (Tr.revision, Tr.text("reset"))
            onClicked: dialog.finish(dialog.resetValue)
        }
    }
}
