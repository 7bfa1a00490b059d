import QtQuick
import Lunvo

// A row that opens the list editor over one list field (texts, or key/value entries with
// `keyValue`); every add, edit and delete stores the whole new list. `dialogTitle` titles the
// add and edit dialogs, the row's `pageTitle` the page.
OpenRow {
    id: row
    property string field: ""
    property string dialogTitle: title
    property bool keyValue: false
    // A kit check every entry must pass besides not being empty.
    property string valueCheck: ""
    objectName: "field:" + field
    sideWidth: 360
    isBlur: false
    page: Component {
        ListEditor {
            objectName: "editor:" + row.field
            title: row.dialogTitle
            keyValue: row.keyValue
            valueCheck: row.valueCheck
            items: (CoreSettings.revision, CoreSettings.value(row.field))
            onChanged: function (list) { CoreSettings.set(row.field, list) }
        }
    }
}
