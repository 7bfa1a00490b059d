import QtQuick
import QtQuick.Controls
import Lunvo

// The bypass list's editor, with its own reset (back to the built-in list) in its frame.
SettingsPageFrame {
    id: page
    objectName: "bypassDomainPage"
    title: (Tr.revision, Tr.text("bypassDomain"))
    pageActions: [resetAction]

    ResetButton {
        id: resetAction
        objectName: "bypassReset"
        ToolTip.text: (Tr.revision, Tr.text("reset"))
        ToolTip.visible: hovered
        onConfirmed: CoreSettings.reset("bypass")
    }

    ListEditor {
        anchors.fill: parent
        objectName: "editor:network.bypassDomain"
        title: (Tr.revision, Tr.text("bypassDomain"))
        items: (CoreSettings.revision, CoreSettings.value("network.bypassDomain"))
        onChanged: function (list) { CoreSettings.set("network.bypassDomain", list) }
    }
}
