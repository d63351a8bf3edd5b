import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

ScrollView {
    id: page
    clip: true
    Tr { id: tr }
    Style { id: style }
    readonly property bool hasApi: typeof api !== "undefined" && api !== null

    ColumnLayout {
        width: page.availableWidth
        spacing: style.spacing
        Label {
            Layout.fillWidth: true
            Layout.margins: style.margin
            text: tr.tr_label("DELETION_BEHAVIOR_HEADER")
            font.bold: true
            font.pointSize: style.title
            wrapMode: Text.Wrap
        }
        ButtonGroup { id: deletion }
        RadioButton {
            Layout.leftMargin: style.margin
            ButtonGroup.group: deletion
            text: tr.tr_label("DELETION_BEHAVIOR_DELETE_SERVER")
            checked: page.hasApi && api.get_deletion_behavior() === "delete_server"
            enabled: page.hasApi
            onToggled: if (checked) api.set_deletion_behavior("delete_server")
        }
        RadioButton {
            Layout.leftMargin: style.margin
            ButtonGroup.group: deletion
            text: tr.tr_label("DELETION_BEHAVIOR_UNSYNC")
            checked: page.hasApi && api.get_deletion_behavior() === "unsync"
            enabled: page.hasApi
            onToggled: if (checked) api.set_deletion_behavior("unsync")
        }
        RowLayout {
            Layout.leftMargin: style.margin
            Switch {
                id: autolock
                checked: manager.get_direct_edit_auto_lock()
                onToggled: manager.set_direct_edit_auto_lock(checked)
                Accessible.name: autolockLabel.text
            }
            Label { id: autolockLabel; text: tr.tr_label("AUTOLOCK") }
        }
    }
}
