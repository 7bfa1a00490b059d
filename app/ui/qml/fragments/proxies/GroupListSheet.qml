import QtQuick
import QtQuick.Controls
import Lunvo

// Every group as a selectable card, for a quick jump when the tab row is too long. A group
// that has meanwhile disappeared does nothing and leaves the sheet open.
Sheet {
    id: sheet
    required property var groups
    signal picked(int index)
    title: (Tr.revision, Tr.text("proxyGroup"))
    sheetWidth: 380
    Flow {
        objectName: "groupList"
        x: 16
        width: parent.width - 32
        spacing: 8
        bottomPadding: 16
        Repeater {
            model: sheet.groups
            SettingTextCard {
                required property int index
                required property string name
                required property bool current
                objectName: "groupCard_" + name
                text: name
                selected: current
                onActivated: {
                    if (sheet.groups.selectGroup(name)) {
                        sheet.picked(sheet.groups.currentIndex)
                        sheet.finish(name)
                    }
                }
            }
        }
    }
}
