/*
 * Keeps the account list, the language list and the feature switches that QML shows. The account
 * list stores only uids and asks the lookup for the engine at each read, so an account whose
 * engine is gone keeps its row but gives empty texts. Adding an account also connects its engine's
 * signals to the model's own, and these connections are kept by uid until the account is removed
 * or the list emptied. The language list holds its pairs itself and only grows.
 */
#include "ovtessal/gui/models_settings.h"

#include "ovtessal/engine/engine.h"
#include "ovtessal/engine/engine_interface.h"

namespace ovtessal::gui {

namespace {

// The position in this list is the role index that attribute() switches on, so a change of order
// must be made in both. "folder" is at 2: its Qt role is Qt::UserRole + 3, and case 2 answers with
// local_folder().
const QStringList ENGINE_ROLES = {"uid", "type", "folder", "server_url", "wui", "force_ui", "remote_user"};

} // namespace

// Accounts

EngineModel::EngineModel(Lookup lookup, QObject *parent)
    : QAbstractListModel(parent), lookup_(std::move(lookup)) {
  // The relayed signal crosses queued connections and QML.
  qRegisterMetaType<ovtessal::EngineInterface *>();
}

int EngineModel::rowCount(const QModelIndex &parent) const {
  return parent.isValid() ? 0 : count();
}

QHash<int, QByteArray> EngineModel::roleNames() const {
  QHash<int, QByteArray> names;
  for (int i = 0; i < ENGINE_ROLES.size(); ++i)
    names.insert(Qt::UserRole + 1 + i, ENGINE_ROLES.at(i).toUtf8());
  return names;
}

QString EngineModel::attribute(const QString &uid, int role_index) const {
  // An empty lookup counts as a missing engine, because calling an empty std::function throws.
  EngineInterface *engine = lookup_ ? lookup_(uid) : nullptr;
  if (!engine)
    return QString();
  switch (role_index) {
  case 0:
    return engine->uid();
  case 1:
    return engine->type();
  case 2:
    return engine->local_folder();
  case 3:
    return engine->server_url();
  case 4:
    return engine->wui();
  case 5:
    return engine->force_ui();
  case 6:
    return engine->remote_user();
  default:
    return QString();
  }
}

QVariant EngineModel::data(const QModelIndex &index, int role) const {
  // Qt's own roles (size hints, fonts…) get no value; ours an empty text when unknown.
  if (role <= Qt::UserRole)
    return QVariant();
  // isValid() already rules out negative rows, so only the upper end is checked.
  if (!index.isValid() || index.row() >= engines_uid_.size())
    return QString();
  // Undoes the numbering of roleNames(): Qt::UserRole + 4 gives 3, the server URL. A role past the
  // last one reaches the default case of attribute() and gives an empty text.
  return attribute(engines_uid_.at(index.row()), role - Qt::UserRole - 1);
}

QString EngineModel::get(int index, const QString &role) const {
  if (index < 0 || index >= engines_uid_.size())
    return QString();
  const int role_index = static_cast<int>(ENGINE_ROLES.indexOf(role));
  return role_index < 0 ? QString() : attribute(engines_uid_.at(index), role_index);
}

void EngineModel::addEngine(const QString &uid) {
  if (engines_uid_.contains(uid))
    return;
  // The count before the append is the number of the new row, and views must hear of it before the
  // list grows.
  const int row = count();
  beginInsertRows(QModelIndex(), row, row);
  engines_uid_.append(uid);
  endInsertRows();
  // Without an engine the row stays, but nothing is relayed for it.
  if (EngineInterface *engine = lookup_ ? lookup_(uid) : nullptr) {
    QList<QMetaObject::Connection> &relays = relays_[uid];
    // The pointer turns null when the engine is destroyed, so a status call that arrives later
    // emits nothing.
    QPointer<EngineInterface> guarded(engine);
    auto status = [this, guarded] {
      if (guarded)
        Q_EMIT statusChanged(guarded.data());
    };
    relays << connect(engine, &EngineInterface::syncStarted, this, status)
           << connect(engine, &EngineInterface::syncCompleted, this, status);
    // The signals below are those of Engine; another kind of engine relays only the start and the
    // end of a sync.
    if (auto *sync = qobject_cast<Engine *>(engine)) {
      relays << connect(sync, &Engine::invalidAuthentication, this, status)
             << connect(sync, &Engine::newConflict, this, status)
             << connect(sync, &Engine::newError, this, status)
             << connect(sync, &Engine::syncResumed, this, status)
             << connect(sync, &Engine::syncSuspended, this, status)
             << connect(sync, &Engine::uiChanged, this, &EngineModel::uiChanged)
             << connect(sync, &Engine::authChanged, this, &EngineModel::authChanged);
    }
  }
  Q_EMIT engineChanged();
}

void EngineModel::removeEngine(const QString &uid) {
  const int row = static_cast<int>(engines_uid_.indexOf(uid));
  if (row < 0)
    return;
  beginRemoveRows(QModelIndex(), row, row);
  engines_uid_.removeAt(row);
  endRemoveRows();
  // take() also drops the entry, so adding the same uid again starts with a fresh list of
  // connections.
  for (const QMetaObject::Connection &relay : relays_.take(uid))
    disconnect(relay);
  Q_EMIT engineChanged();
}

void EngineModel::empty() {
  if (engines_uid_.isEmpty())
    return;
  beginResetModel();
  engines_uid_.clear();
  endResetModel();
  for (const auto &relays : std::as_const(relays_))
    for (const QMetaObject::Connection &relay : relays)
      disconnect(relay);
  relays_.clear();
  Q_EMIT engineChanged();
}

// Languages

LanguageModel::LanguageModel(QObject *parent) : QAbstractListModel(parent) {}

int LanguageModel::rowCount(const QModelIndex &parent) const {
  return parent.isValid() ? 0 : static_cast<int>(languages_.size());
}

QHash<int, QByteArray> LanguageModel::roleNames() const {
  return {{Qt::UserRole + 1, "name"}, {Qt::UserRole + 2, "tag"}};
}

QVariant LanguageModel::data(const QModelIndex &index, int role) const {
  if (role <= Qt::UserRole)
    return QVariant();
  if (!index.isValid() || index.row() >= languages_.size())
    return QString();
  // The pairs are stored tag first, but the name has the first role, hence the crossed order.
  if (role == Qt::UserRole + 1)
    return languages_.at(index.row()).second;
  if (role == Qt::UserRole + 2)
    return languages_.at(index.row()).first;
  return QString();
}

void LanguageModel::addLanguages(const QList<QPair<QString, QString>> &languages) {
  // An empty list would announce a last row that lies before the first.
  if (languages.isEmpty())
    return;
  const int first = static_cast<int>(languages_.size());
  // Both ends are included: 3 languages added to 2 give rows 2 to 4.
  beginInsertRows(QModelIndex(), first, first + static_cast<int>(languages.size()) - 1);
  languages_ += languages;
  endInsertRows();
}

QString LanguageModel::getTag(int index) const {
  return index >= 0 && index < languages_.size() ? languages_.at(index).first : QString();
}

QString LanguageModel::getName(int index) const {
  return index >= 0 && index < languages_.size() ? languages_.at(index).second : QString();
}

// Feature switches

FeatureModel::FeatureModel(bool enabled, bool restart_needed, QObject *parent)
    : QObject(parent), enabled_(enabled), restart_needed_(restart_needed) {}

void FeatureModel::set_enabled(bool value) {
  enabled_ = value;
  Q_EMIT stateChanged();
}

} // namespace ovtessal::gui
