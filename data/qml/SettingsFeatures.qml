import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

ScrollView {
    id: page
    clip: true
    Tr { id: tr }
    Style { id: style }
    property var features: [
        ["auto_update", "FEATURE_AUTO_UPDATE", typeof feat_auto_update !== "undefined" ? feat_auto_update : null],
        ["direct_edit", "FEATURE_DIRECT_EDIT", typeof feat_direct_edit !== "undefined" ? feat_direct_edit : null],
        ["direct_transfer", "FEATURE_DIRECT_TRANSFER", typeof feat_direct_transfer !== "undefined" ? feat_direct_transfer : null],
        ["document_type_selection", "FEATURE_DOCUMENT_TYPE_SELECTION", typeof feat_document_type_selection !== "undefined" ? feat_document_type_selection : null],
        ["synchronization", "FEATURE_SYNCHRONIZATION", typeof feat_synchronization !== "undefined" ? feat_synchronization : null]
    ]

    ColumnLayout {
        width: page.availableWidth
        spacing: style.spacing
        Label {
            Layout.fillWidth: true
            Layout.margins: style.margin
            text: tr.tr_label("FEATURES_EXPLANATION")
            wrapMode: Text.Wrap
            color: secondaryText
        }
        Repeater {
            model: page.features
            RowLayout {
                Layout.fillWidth: true
                Layout.leftMargin: style.margin
                Layout.rightMargin: style.margin
                Switch {
                    id: toggle
                    checked: modelData[2] ? modelData[2].enabled : manager.get_feature_state(modelData[0])
                    enabled: disabled_features.indexOf(modelData[0]) < 0
                    onToggled: manager.set_feature_state(modelData[0], checked)
                    Accessible.name: label.text
                }
                Label {
                    id: label
                    Layout.fillWidth: true
                    text: tr.tr_label(modelData[1]) + (beta_features.indexOf(modelData[0]) >= 0 ? " (" + tr.tr_label("BETA") + ")" : "")
                    wrapMode: Text.Wrap
                    color: toggle.enabled ? primaryText : disabledText
                }
            }
        }
    }
}
