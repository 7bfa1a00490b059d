import QtQuick
import Lunvo

// A switch row over one settings field: shows the stored bool, stores the flipped one.
SwitchRow {
    property string field: ""
    objectName: "field:" + field
    value: (CoreSettings.revision, CoreSettings.value(field) === true)
    onSwitched: function (next) { CoreSettings.set(field, next) }
}
