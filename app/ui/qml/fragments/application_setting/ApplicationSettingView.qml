import QtQuick
import QtQuick.Controls
import Lunvo

// The application's own switches; each stores its value at once and the shell carries it out
// when its moment comes (closing the window, the next start, the next push...).
SettingsPageFrame {
    id: view
    objectName: "applicationSettingView"
    title: (Tr.revision, Tr.text("application"))

    SettingsList {
        anchors.fill: parent
        SettingsSection {
            FieldSwitchRow {
                field: "app.minimizeOnExit"
                title: (Tr.revision, Tr.text("minimizeOnExit"))
                subtitle: (Tr.revision, Tr.text("minimizeOnExitDesc"))
            }
            FieldSwitchRow {
                field: "app.autoLaunch"
                title: (Tr.revision, Tr.text("autoLaunch"))
                subtitle: (Tr.revision, Tr.text("autoLaunchDesc"))
            }
            FieldSwitchRow {
                field: "app.silentLaunch"
                title: (Tr.revision, Tr.text("silentLaunch"))
                subtitle: (Tr.revision, Tr.text("silentLaunchDesc"))
            }
            FieldSwitchRow {
                field: "app.autoRun"
                title: (Tr.revision, Tr.text("autoRun"))
                subtitle: (Tr.revision, Tr.text("autoRunDesc"))
            }
            FieldSwitchRow {
                field: "app.openLogs"
                title: (Tr.revision, Tr.text("logcat"))
                subtitle: (Tr.revision, Tr.text("logcatDesc"))
            }
            FieldSwitchRow {
                field: "app.closeConnections"
                title: (Tr.revision, Tr.text("autoCloseConnections"))
                subtitle: (Tr.revision, Tr.text("autoCloseConnectionsDesc"))
            }
            FieldSwitchRow {
                field: "app.onlyStatisticsProxy"
                title: (Tr.revision, Tr.text("onlyStatisticsProxy"))
                subtitle: (Tr.revision, Tr.text("onlyStatisticsProxyDesc"))
            }
            // Campus network mode: on asks first, off does not; the switch shows whether the
            // DNS uses the hosts table with the DNS override on.
            SwitchRow {
                objectName: "row:campusnetworkmode"
                title: (Tr.revision, Tr.text("campusnetworkmode"))
                value: campus.on
                enabled: !campus.busy
                onSwitched: function (on) { if (on) campusConfirm.open(); else campus.toggle(false) }
            }
            FieldSwitchRow {
                field: "app.autoCheckUpdate"
                title: (Tr.revision, Tr.text("autoCheckUpdate"))
                subtitle: (Tr.revision, Tr.text("autoCheckUpdateDesc"))
            }
        }
    }

    CampusScreen {
        id: campus
        onProgress: function (key) { campusProgress.text = Tr.text(key); campusProgress.open() }
        onCloseProgress: campusProgress.close()
        onMessage: function (ok, key, detail) {
            campusMessage.iconName = ok ? "check_circle" : "error"
            campusMessage.text = Tr.text(key) + (detail !== "" ? ": " + detail : "")
            campusMessage.open()
        }
    }
    ConfirmDialog {
        id: campusConfirm
        objectName: "campusConfirm"
        title: (Tr.revision, Tr.text("campusnetworkmode"))
        // The warning in bold red.
        text: "<b><font color=\"#F44336\">" + (Tr.revision, Tr.text("pleasenote")) + "</font></b>"
        onDone: function (result) { if (result === true) campus.toggle(true) }
    }
    ProgressNotice { id: campusProgress; objectName: "campusProgress" }
    MessageNotice { id: campusMessage; objectName: "campusMessage" }
}
