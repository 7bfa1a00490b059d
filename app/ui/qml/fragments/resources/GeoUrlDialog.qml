import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Lunvo

// The download address of one database: Submit answers the text as typed (an empty field
// answers nothing and keeps the dialog open); Reset, offered only when the address differs
// from the built-in one when the dialog opens, answers the built-in address.
KitDialog {
    id: dialog
    property string value: ""
    property string defaultValue: ""
    property bool offersReset: false

    objectName: "geoUrlDialog"
    Component.onCompleted: {
        field.text = value
        offersReset = defaultValue !== "" && value !== defaultValue
    }
    onOpened: field.forceActiveFocus()

    contentItem: ScrollView {
        implicitWidth: 300
        implicitHeight: Math.min(field.implicitHeight, field.lineHeight * 5 + field.topPadding + field.bottomPadding)
        TextArea {
            id: field
            objectName: "geoUrlField"
            readonly property real lineHeight: font.pixelSize * 1.4
            width: 300
            wrapMode: TextEdit.WrapAnywhere
            selectByMouse: true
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
            onClicked: if (field.text !== "") dialog.finish(field.text)
        }
        Button {
            objectName: "resetButton"
            visible: dialog.offersReset
            flat: true
            text: (Tr.revision, Tr.text("reset"))
            onClicked: dialog.finish(dialog.defaultValue)
        }
    }
}
