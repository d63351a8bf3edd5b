// The Linux desktop: files below the XDG base folders (the URL handler, the emblems, the
// autostart entry), desktop tools run from argument lists ("xdg-open", "xdg-mime", "gio",
// "xclip"), URLs through the Qt desktop services when a graphical application runs.
#pragma once

#include "ovtessal/osi/command_runner.h"
#include "ovtessal/osi/os_integration.h"

#include <optional>

namespace ovtessal {

class LinuxIntegration : public AbstractOSIntegration {
  Q_OBJECT

public:
  // Installs the emblem files.
  explicit LinuxIntegration(QObject *parent = nullptr);

  QString nature() const override { return QStringLiteral("GNU/Linux"); }
  void open_url(const QString &url) override;
  void open_local_file(const QString &path, bool select = false) override;
  // Through "xclip -selection c": a copy stays after this process ends.
  void cb_set(const QString &text) override;
  QString cb_get() override;
  // An XDG autostart entry (packaged only).
  bool startup_enabled() override;
  void register_startup() override;
  void unregister_startup() override;
  // The URL handler file of the AppImage, and the autostart entry again when it points elsewhere.
  void register_protocol_handlers() override;
  // The file's emblem through "gio" (packaged only).
  void send_sync_status(const DocPair &pair, const QString &path) override;

  // $XDG_DATA_HOME, or ~/.local/share when unset.
  static QString data_home();
  // {data home}/applications/ovtessal.desktop
  static QString url_handler_file();
  // {data home}/icons
  static QString emblem_folder();
  // {XDG_CONFIG_HOME or ~/.config}/autostart/org.orvane.tessal.desktop
  static QString autostart_file();
  // The Exec value starting `executable` with `arguments` (" %u"), quoted as desktop entries
  // want; none when the path holds a line break or another control character.
  static std::optional<QString> exec_line(const QString &executable, const QString &arguments = QString());

  // Copies the badges over the emblem files that differ from them.
  void install_emblems();

private:
  void write_autostart(const QString &executable);
  QString executable() const;

  ProcessCommandRunner tools_;
};

} // namespace ovtessal
