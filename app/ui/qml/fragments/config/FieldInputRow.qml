import QtQuick
import Lunvo

// An input row over one text field: the row checks the typed text (`check`) and shows the
// failure; the store checks it again, so nothing unchecked reaches the settings.
InputRow {
    property string field: ""
    objectName: "field:" + field
    value: (CoreSettings.revision, String(CoreSettings.value(field)))
    onChanged: function (text) { if (text !== null) CoreSettings.set(field, text) }
}
