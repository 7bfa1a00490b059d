import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Lunvo

// Every element of the kit on one page of the 390-wide window, as the screens will use them.
Item {
    id: gallery
    width: 390
    height: 844
    Material.theme: Material.Light
    Material.accent: Theme.primary
    Material.primary: Theme.primary
    Material.background: Theme.surface

    Rectangle { anchors.fill: parent; color: Theme.surface }

    PageFrame {
        id: frame
        anchors.fill: parent
        title: "Settings"
        canGoBack: true
        searchHandler: function () {}
        actions: [ResetButton {}]
        Component.onCompleted: {
            addKeyword("github.com")
            addKeyword("DIRECT")
            frameState.beginTask()
        }
        // Popups need the window, which the gallery gets after it is created.
        Timer {
            interval: 100
            running: galleryScene !== ""
            onTriggered: galleryScene === "dialog" ? portRow.openDialog() : nameserverRow.open()
        }

        SettingsList {
            anchors.fill: parent
            SettingsSection {
                title: "General"
                SwitchRow { title: "Allow LAN"; subtitle: "Allow access proxy through the LAN"; value: true; leadingIcon: "info" }
                InputRow { id: portRow; title: "Proxy port"; value: "7890"; resetValue: "7890"; check: "port" }
                OptionsRow { title: "Log level"; options: ["debug", "info", "warning"]; value: "info" }
                OpenRow {
                    id: nameserverRow
                    title: "Nameserver"
                    subtitle: "For resolving domain"
                    page: Component {
                        ListEditor {
                            title: "Nameserver"
                            reorderable: true
                            items: ["https://doh.pub/dns-query", "tls://223.5.5.5:853", "114.114.114.114"]
                        }
                    }
                }
            }
            SettingsSection {
                title: "Network"
                RadioRow { title: "Rule"; value: "rule"; groupValue: "rule" }
                RadioRow { title: "Global"; value: "global"; groupValue: "rule" }
            }
            Item { width: 1; height: 8 }
            Column {
                spacing: 12
                CommonCard {
                    x: 16
                    width: parent.width - 32
                    infoLabel: "Resources"
                    infoIcon: "info"
                    pressable: true
                    Row {
                        x: 16
                        spacing: 8
                        height: 48
                        CommonChip { label: "Sync"; avatarIcon: "reset"; anchors.verticalCenter: parent.verticalCenter }
                        CommonChip { label: "Edit"; anchors.verticalCenter: parent.verticalCenter }
                        SelectIcon { anchors.verticalCenter: parent.verticalCenter }
                    }
                }
                Row {
                    x: 16
                    spacing: 8
                    SettingTextCard { text: "Light" }
                    SettingTextCard { text: "Dark"; selected: true }
                    SettingTextCard { text: "System" }
                }
                Column {
                    x: 16
                    spacing: 6
                    StatusLine { text: "Node test completed"; kind: 1 }
                    StatusLine { text: "Loading failed"; kind: 2 }
                    StatusLine { text: "Testing node latency"; kind: 0 }
                }
                Item {
                    width: parent.width
                    height: 60
                    NullStatus { anchors.centerIn: parent; text: "No data" }
                }
            }
        }
    }
}
