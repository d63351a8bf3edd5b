// The desktop of Linux: URLs and files through the Qt desktop services when a graphical
// application runs, otherwise through "xdg-open"; the clipboard through the Qt application, or
// "xclip" for a process without one (a short-lived command must leave the text owned by a
// process that outlives it); start at login through an XDG autostart entry.
#pragma once

#include "ovtessal/osi/os_integration.h"

namespace ovtessal {

class LinuxIntegration : public AbstractOSIntegration {
  Q_OBJECT

public:
  using AbstractOSIntegration::AbstractOSIntegration;

  QString nature() const override { return QStringLiteral("Linux"); }
  void open_url(const QString &url) override;
  void open_local_file(const QString &path, bool select = false) override;
  void cb_set(const QString &text) override;
  QString cb_get() override;
  bool is_registered_for_startup() override;
  void register_startup() override;
  void unregister_startup() override;

  // ~/.config/autostart/org.orvane.tessal.desktop (XDG_CONFIG_HOME honoured).
  static QString autostart_file();
};

} // namespace ovtessal
