// Start with the session, icons, logs, language and proxy.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

ScrollView {
    id: page
    clip: true
    Tr { id: tr }
    Style { id: style }
    readonly property bool hasApi: typeof api !== "undefined" && api !== null
    property bool busy: false

    function showMessage(key, type) {
        if (key.indexOf("PROXY") !== 0)
            return
        busy = false
        message.kind = type
        message.text = tr.tr_label(key)
    }

    ColumnLayout {
        width: page.availableWidth
        spacing: style.spacing

        GridLayout {
            Layout.fillWidth: true
            Layout.margins: style.margin
            columns: 2
            columnSpacing: style.spacing
            rowSpacing: style.spacing

            Label { text: tr.tr_label("AUTOSTART") }
            Switch {
                checked: manager.get_auto_start()
                onToggled: manager.set_auto_start(checked)
                Accessible.name: tr.tr_label("AUTOSTART")
            }
            Label { text: tr.tr_label("LIGHT_ICONS") }
            Switch {
                checked: manager.use_light_icons()
                onToggled: manager.set_light_icons(checked)
                Accessible.name: tr.tr_label("LIGHT_ICONS")
            }
            Label { text: tr.tr_label("LOG_LEVEL") }
            ComboBox {
                model: ["DEBUG", "INFO", "WARNING", "ERROR"]
                currentIndex: Math.max(0, model.indexOf(manager.get_log_level()))
                onActivated: manager.set_log_level(currentText)
                Accessible.name: tr.tr_label("LOG_LEVEL")
            }
            Label { text: tr.tr_label("LANGUAGE_SELECT") }
            ComboBox {
                model: typeof languageModel !== "undefined" && languageModel ? languageModel : [currentLanguage]
                textRole: typeof languageModel !== "undefined" && languageModel ? "name" : ""
                displayText: currentLanguage
                enabled: typeof languageModel !== "undefined" && languageModel !== null
                onActivated: if (languageModel) application.set_language(languageModel.getTag(index))
                Accessible.name: tr.tr_label("LANGUAGE_SELECT")
            }
        }

        Label {
            Layout.leftMargin: style.margin
            text: tr.tr_label("PROXY_SETTINGS")
            font.bold: true
            font.pointSize: style.title
        }
        GridLayout {
            Layout.fillWidth: true
            Layout.leftMargin: style.margin
            Layout.rightMargin: style.margin
            columns: 2
            columnSpacing: style.spacing
            rowSpacing: style.spacing
            enabled: page.hasApi && !page.busy

            Label { text: tr.tr_label("PROXY_CONFIG") }
            ComboBox {
                id: category
                // The category names the API takes, shown in the current language.
                model: [
                    { value: "None", text: tr.tr_label("PROXY_NONE") },
                    { value: "System", text: tr.tr_label("PROXY_SYSTEM") },
                    { value: "Manual", text: tr.tr_label("PROXY_MANUAL") },
                    { value: "Automatic", text: tr.tr_label("PROXY_AUTOMATIC") }
                ]
                textRole: "text"
                Accessible.name: tr.tr_label("PROXY_CONFIG")
            }
            Label { text: tr.tr_label("URL"); visible: category.currentIndex === 2 }
            TextField {
                id: proxyUrl
                visible: category.currentIndex === 2
                Layout.fillWidth: true
                placeholderText: "http://user:password@proxy.example:3128"
                selectByMouse: true
                Accessible.name: tr.tr_label("URL")
            }
            Label { text: tr.tr_label("PAC_URL"); visible: category.currentIndex === 3 }
            TextField {
                id: pacUrl
                visible: category.currentIndex === 3
                Layout.fillWidth: true
                selectByMouse: true
                Accessible.name: tr.tr_label("PAC_URL")
            }
        }
        RowLayout {
            Layout.leftMargin: style.margin
            Button {
                text: tr.tr_label("APPLY")
                enabled: page.hasApi && !page.busy
                onClicked: {
                    page.busy = true
                    message.text = ""
                    if (!api.set_proxy_settings(category.model[category.currentIndex].value, proxyUrl.text, pacUrl.text))
                        page.busy = false
                }
            }
            BusyIndicator { running: page.busy; visible: page.busy }
        }
        MessageLine {
            id: message
            Layout.fillWidth: true
            Layout.leftMargin: style.margin
            Layout.rightMargin: style.margin
        }
    }
}
