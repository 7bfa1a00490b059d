import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Lunvo

// The geodata databases the core's rules read: each file's size and age, its download
// address (kept in the core settings) with an editor for it, and a download through the core.
Item {
    id: view
    property string title: (Tr.revision, Tr.text("resources"))
    readonly property alias frame: frame
    readonly property alias geo: geoLogic
    readonly property alias urlFailure: urlFailure
    readonly property alias list: list
    property var urlDialog: null

    objectName: "resourcesView"
    implicitWidth: 390
    implicitHeight: 804

    GeoResources { id: geoLogic }

    function editUrl(item) {
        var dialog = urlDialogComponent.createObject(view, { title: item.label, value: item.url, defaultValue: item.defaultUrl })
        view.urlDialog = dialog
        dialog.done.connect(function (answer) {
            view.urlDialog = null
            // The rows may have been rebuilt meanwhile: the key still names the database.
            if (geoLogic.editUrl(item.key, answer) === "reject") {
                urlFailure.title = item.label
                urlFailure.open()
            }
        })
        dialog.open()
    }

    PageFrame {
        id: frame
        anchors.fill: parent
        title: view.title

        Flickable {
            anchors.fill: parent
            contentHeight: rowsColumn.height
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: CommonScrollBar {}
            Column {
                id: rowsColumn
                width: parent.width
                Repeater {
                    id: list
                    objectName: "geoList"
                    model: geoLogic.items
                    delegate: GeoDataRow {
                        required property var modelData
                        required property int index
                        width: rowsColumn.width
                        item: modelData
                        geo: geoLogic
                        onEditRequested: view.editUrl(modelData)
                        Rectangle {
                            visible: index > 0
                            width: parent.width
                            height: 1
                            color: Theme.outlineVariant
                            opacity: 0.6
                        }
                    }
                }
            }
        }
    }

    Component { id: urlDialogComponent; GeoUrlDialog { destroyOnDone: true } }

    KitDialog {
        id: urlFailure
        objectName: "urlFailure"
        width: 300
        contentItem: Label {
            objectName: "urlFailureText"
            text: "Invalid url"
            wrapMode: Text.Wrap
            color: Theme.onSurfaceVariant
        }
        footer: Row {
            layoutDirection: Qt.RightToLeft
            padding: 12
            Button { flat: true; text: (Tr.revision, Tr.text("confirm")); onClicked: urlFailure.finish(true) }
        }
    }
}
