import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Lunvo

// One database: its title, the file's size and age (a ring while the file cannot be read),
// the download address and the Edit and Sync chips; a spinner at the end while it downloads.
ItemDelegate {
    id: row
    required property var item
    required property GeoResources geo
    property int fileRevision: 0
    readonly property bool syncing: geo.syncing.indexOf(item.key) >= 0
    readonly property string fileLine: (fileRevision, Tr.revision, geo.fileLine(item.fileName))
    signal editRequested()

    objectName: "geoRow:" + item.key
    hoverEnabled: false
    leftPadding: 16
    rightPadding: 16
    topPadding: 8
    bottomPadding: 8
    Connections {
        target: row.geo
        function onSynced(key, error) { if (key === row.item.key) row.fileRevision++ }
    }

    contentItem: RowLayout {
        spacing: 16
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 0
            Label {
                text: row.item.label
                font.pixelSize: 16
                color: Theme.onSurface
            }
            ColumnLayout {
                visible: row.item.url !== ""
                Layout.fillWidth: true
                Layout.topMargin: 4
                spacing: 0
                Item {
                    Layout.fillWidth: true
                    Layout.preferredHeight: 24
                    BusyIndicator {
                        objectName: "fileRing"
                        width: 24
                        height: 24
                        padding: 0
                        running: visible
                        visible: row.fileLine === ""
                        Material.accent: Theme.primary
                    }
                    Label {
                        objectName: "fileLine"
                        anchors.verticalCenter: parent.verticalCenter
                        opacity: row.fileLine === "" ? 0 : 1
                        Behavior on opacity { NumberAnimation { duration: 200 } }
                        text: row.fileLine
                        font.pixelSize: 14
                        color: Theme.onSurfaceVariant
                    }
                }
                Label {
                    objectName: "geoUrl"
                    Layout.fillWidth: true
                    text: row.item.url
                    font.pixelSize: 14
                    font.weight: Font.Light
                    wrapMode: Text.WrapAnywhere
                    color: Theme.onSurface
                }
                Flow {
                    Layout.fillWidth: true
                    Layout.topMargin: 8
                    spacing: 12
                    CommonChip {
                        objectName: "editChip"
                        label: (Tr.revision, Tr.text("edit"))
                        avatarIcon: "pages_edit"
                        onActivated: row.editRequested()
                    }
                    CommonChip {
                        objectName: "syncChip"
                        label: (Tr.revision, Tr.text("sync"))
                        avatarIcon: "pages_sync"
                        onActivated: row.geo.sync(row.item.key)
                    }
                }
            }
        }
        Item {
            Layout.preferredWidth: 48
            Layout.preferredHeight: 48
            Layout.alignment: Qt.AlignVCenter
            BusyIndicator {
                objectName: "syncSpinner"
                anchors.fill: parent
                anchors.margins: 8
                padding: 0
                running: row.syncing
                opacity: row.syncing ? 1 : 0
                Behavior on opacity { NumberAnimation { duration: 200 } }
                Material.accent: Theme.primary
            }
        }
    }
}
