import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Controls.impl
import Lunvo

// The theme: a preview card in the current colours, the theme mode (auto, light, dark) and
// the pure black variant of the dark theme.
Item {
    id: view
    property string title: (Tr.revision, Tr.text("theme"))
    readonly property alias frame: frame
    readonly property alias settings: settings

    objectName: "themeView"
    implicitWidth: 390
    implicitHeight: 804

    ThemeSettings { id: settings }

    PageFrame {
        id: frame
        anchors.fill: parent
        title: view.title

        Flickable {
            anchors.fill: parent
            contentHeight: column.height
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: CommonScrollBar {}

            Column {
                id: column
                width: parent.width
                topPadding: 16
                spacing: 16

                CommonCard {
                    objectName: "previewCard"
                    x: 16
                    width: parent.width - 32
                    type: "filled"
                    infoLabel: (Tr.revision, Tr.text("preview"))
                    infoIcon: "pages_looks"
                    Item { width: parent.width; height: 200 }
                }

                // The mode card: its header, then the three choices 16 below.
                Column {
                    x: 16
                    width: parent.width - 32
                    spacing: 0
                    InfoHeader {
                        width: parent.width
                        padding: 0
                        label: (Tr.revision, Tr.text("themeMode"))
                        iconName: "pages_brightness"
                    }
                    Item { width: 1; height: 16 }
                    ListView {
                        id: modes
                        objectName: "themeModes"
                        width: parent.width
                        height: 64
                        orientation: ListView.Horizontal
                        spacing: 16
                        interactive: contentWidth > width
                        clip: true
                        model: [
                            { mode: "system", icon: "pages_auto", key: "auto" },
                            { mode: "light", icon: "pages_light", key: "light" },
                            { mode: "dark", icon: "pages_dark", key: "dark" }
                        ]
                        delegate: CommonCard {
                            required property var modelData
                            objectName: "mode:" + modelData.mode
                            type: "filled"
                            pressable: true
                            selected: settings.themeMode === modelData.mode
                            // The three share the row when they fit in it; wider ones scroll.
                            width: Math.max(choice.implicitWidth + 24, (modes.width - 32) / 3)
                            height: 64
                            onActivated: settings.setThemeMode(modelData.mode)
                            Row {
                                id: choice
                                x: (parent.width - width) / 2
                                y: (64 - height) / 2
                                spacing: 8
                                IconImage {
                                    anchors.verticalCenter: parent.verticalCenter
                                    width: 24
                                    height: 24
                                    sourceSize: Qt.size(24, 24)
                                    color: Theme.onSurface
                                    source: "qrc:/lunvo/icons/kit_" + modelData.icon + ".svg"
                                }
                                Label {
                                    anchors.verticalCenter: parent.verticalCenter
                                    text: (Tr.revision, Tr.text(modelData.key))
                                    font.pixelSize: 16
                                    color: Theme.onSurface
                                }
                            }
                        }
                    }
                }

                SwitchRow {
                    objectName: "pureBlackRow"
                    width: parent.width
                    title: (Tr.revision, Tr.text("pureBlackMode"))
                    value: settings.pureBlack
                    leading: Component {
                        IconImage {
                            width: 24
                            height: 24
                            sourceSize: Qt.size(24, 24)
                            color: Theme.primary
                            source: "qrc:/lunvo/icons/kit_pages_contrast.svg"
                        }
                    }
                    onSwitched: function (on) { settings.setPureBlack(on) }
                }

                Item { width: 1; height: 64 }
            }
        }
    }
}
