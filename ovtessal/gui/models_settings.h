// The lists of the settings window: the bound accounts and the languages; and the feature
// switches, each a small object with one property.
#pragma once

#include <QAbstractListModel>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QStringList>
#include <functional>

namespace ovtessal {
class EngineInterface;
}

namespace ovtessal::gui {

// One row per bound account, in the order they were added, read from the engine itself.
class EngineModel : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY engineChanged)

public:
  // The engine of a uid, or nullptr when it is gone.
  using Lookup = std::function<EngineInterface *(const QString &uid)>;

  explicit EngineModel(Lookup lookup, QObject *parent = nullptr);

  int rowCount(const QModelIndex &parent = QModelIndex()) const override;
  QVariant data(const QModelIndex &index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  int count() const { return static_cast<int>(engines_uid_.size()); }
  QStringList engines_uid() const { return engines_uid_; }

  // Appends the account unless its uid is there already, and relays its engine's signals.
  Q_INVOKABLE void addEngine(const QString &uid);
  Q_INVOKABLE void removeEngine(const QString &uid);
  // The engine's attribute of that role name ("uid", "type", "folder", "server_url", "wui",
  // "force_ui", "remote_user"); empty out of range, for an unknown name or a gone engine.
  Q_INVOKABLE QString get(int index, const QString &role = QStringLiteral("uid")) const;
  Q_INVOKABLE void empty();

Q_SIGNALS:
  void engineChanged();
  // The account's state changed: its status line is due again.
  void statusChanged(ovtessal::EngineInterface *engine);
  void uiChanged(const QString &uid);
  void authChanged(const QString &uid);

private:
  QString attribute(const QString &uid, int role_index) const;

  Lookup lookup_;
  QStringList engines_uid_;
  QHash<QString, QList<QMetaObject::Connection>> relays_;
};

// The offered languages as (tag, display name), in the translator's order.
class LanguageModel : public QAbstractListModel {
  Q_OBJECT

public:
  explicit LanguageModel(QObject *parent = nullptr);

  int rowCount(const QModelIndex &parent = QModelIndex()) const override;
  QVariant data(const QModelIndex &index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  void addLanguages(const QList<QPair<QString, QString>> &languages);
  // Empty text out of range.
  Q_INVOKABLE QString getTag(int index) const;
  Q_INVOKABLE QString getName(int index) const;

private:
  QList<QPair<QString, QString>> languages_;
};

// A feature switch: `enabled`, and whether changing it needs a restart.
class FeatureModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool enabled READ enabled WRITE set_enabled NOTIFY stateChanged)
  Q_PROPERTY(bool restart_needed READ restart_needed CONSTANT)

public:
  explicit FeatureModel(bool enabled, bool restart_needed = false, QObject *parent = nullptr);

  bool enabled() const { return enabled_; }
  // Every write signals, so that a switch the user moved back is drawn again.
  void set_enabled(bool value);
  bool restart_needed() const { return restart_needed_; }

Q_SIGNALS:
  void stateChanged();

private:
  bool enabled_;
  const bool restart_needed_;
};

} // namespace ovtessal::gui
