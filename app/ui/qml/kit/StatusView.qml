import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Lunvo

// What a page body shows instead of its content: `status` "loading" (a spinner), "empty"
// (`emptyText`, "No data" by default) or "error" (`errorText` and a Retry button that emits
// `retry`); "ready" shows nothing.
Item {
    id: view
    property string status: "ready"
    property string emptyText: (Tr.revision, Tr.text("noData"))
    property string errorText: (Tr.revision, Tr.text("loadingFailed"))
    signal retry()
    visible: status !== "ready"

    BusyIndicator {
        objectName: "statusLoading"
        anchors.centerIn: parent
        running: view.status === "loading"
        visible: running
        Material.accent: Theme.primary
    }
    NullStatus {
        objectName: "statusEmpty"
        anchors.centerIn: parent
        width: parent.width - 48
        visible: view.status === "empty"
        text: view.emptyText
    }
    Column {
        anchors.centerIn: parent
        width: parent.width - 48
        spacing: 12
        visible: view.status === "error"
        Label {
            objectName: "statusError"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: view.errorText
            color: Theme.error
        }
        Button {
            objectName: "statusRetry"
            anchors.horizontalCenter: parent.horizontalCenter
            flat: true
            text: (Tr.revision, Tr.text("retry"))
            onClicked: view.retry()
        }
    }
}
