import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Lunvo
import "account"

// The password change page: the current password and the new one twice; success ends the
// local sign-in and shows a fresh sign-in page.
Page {
    id: page
    property string route: "/change_password"
    property var argument
    objectName: "page:" + route
    padding: 0
    background: Rectangle { color: Theme.surface }

    ChangePasswordScreen {
        id: vm
        onReplaceRequested: function (r) { App.resetRoute(r) }
        onNoticeRequested: function (t) { Messages.show(t) }
    }

    PageFrame {
        anchors.fill: parent
        title: (Tr.revision, Tr.text("changePassword"))
        canGoBack: true
        onBackRequested: App.back()
        Flickable {
            anchors.fill: parent
            contentHeight: content.height + 48
            clip: true
            ScrollBar.vertical: ScrollBar {}
            Column {
                id: content
                x: Math.max(24, (parent.width - width) / 2)
                y: 24
                width: Math.min(parent.width - 48, 560)
                spacing: 16
                Rectangle {
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: 72; height: 72; radius: 36
                    color: Theme.primaryContainer
                    Image { anchors.centerIn: parent; width: 32; height: 32; sourceSize: Qt.size(32, 32); source: "qrc:/lunvo/icons/kit_pages_lock.svg" }
                }
                Label {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: (Tr.revision, Tr.text("changePassword"))
                    font.pixelSize: 22
                    font.weight: Font.Bold
                }
                Label {
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: (Tr.revision, Tr.text("pleaseInputCurrentAndNewPassword"))
                    color: Theme.onSurfaceVariant
                }
                AccountField {
                    width: parent.width
                    label: (Tr.revision, Tr.text("currentPassword"))
                    hint: (Tr.revision, Tr.text("pleaseInputCurrentPassword"))
                    iconName: "timer"
                    password: true
                    error: vm.currentError
                    input.objectName: "currentField"
                    input.onTextEdited: vm.current = input.text
                }
                AccountField {
                    width: parent.width
                    label: (Tr.revision, Tr.text("newPassword"))
                    hint: (Tr.revision, Tr.text("pleaseInputNewPassword"))
                    iconName: "lock"
                    password: true
                    error: vm.newError
                    input.objectName: "newField"
                    input.onTextEdited: vm.newPassword = input.text
                }
                AccountField {
                    width: parent.width
                    label: (Tr.revision, Tr.text("confirmNewPassword"))
                    hint: (Tr.revision, Tr.text("inputNewPasswordAgain"))
                    iconName: "key"
                    password: true
                    error: vm.confirmError
                    input.objectName: "confirmField"
                    input.onTextEdited: vm.confirm = input.text
                }
                PrimaryButton {
                    objectName: "submitButton"
                    label: "\u{1F512} " + (Tr.revision, Tr.text("confirmModify"))
                    busy: vm.submitting
                    onClicked: vm.submit()
                }
            }
        }
    }
}
