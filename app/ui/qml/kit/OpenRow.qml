import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import Lunvo

// A row that opens a sub-page titled `pageTitle` (the row's title by default): `page` is the
// page's component. On the narrow window the row grows into a full-window page; on wider ones
// the page opens in a side sheet `sideWidth` wide (300 when 0). `opened` and `closed` follow it.
SettingsRow {
    id: row
    property Component page: null
    property string pageTitle: title
    property int sideWidth: 0
    property bool isBlur: true
    property bool isScaffold: false
    property var sidePage: null
    signal opened()
    signal closed()

    objectName: "openRow"
    trailing: Component {
        IconImage {
            color: Theme.onSurfaceVariant
            width: 24
            height: 24
            sourceSize: Qt.size(24, 24)
            source: "qrc:/lunvo/icons/kit_chevron.svg"
            opacity: 0.6
        }
    }
    onTapped: open()

    function open() {
        var window = row.Window.window
        var origin = row.mapToItem(null, 0, 0, row.width, row.height)
        sidePage = sidePageComponent.createObject(row, {
            title: row.pageTitle, page: row.page, pageWidth: row.sideWidth,
            isBlur: row.isBlur, isScaffold: row.isScaffold, origin: origin,
            viewWidth: window ? window.width : 390 })
        sidePage.done.connect(function () { row.sidePage = null; row.closed() })
        sidePage.show()
        row.opened()
    }

    Component { id: sidePageComponent; SidePage { destroyOnDone: true } }
}
