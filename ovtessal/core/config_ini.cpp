/*
 * Reads, edits and writes INI files and turns one section of them into option values. Text goes
 * through read_file and parse into an IniDocument, which holds the default section apart from the
 * named ones and uses its entries as fallbacks. read_config_file then follows the `env` entry of
 * the default section to the section in use and converts its merged entries, which option_items
 * prepares for the options registry. save_config goes the other way: it loads the document,
 * changes it in memory and replaces the file.
 */
#include "ovtessal/core/config_ini.h"
#include "ovtessal/core/utils_paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSaveFile>
#include <QTextCodec>

#include "ovtessal/core/options.h"
#include "ovtessal/core/utils_text.h"

namespace ovtessal::utils {

namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.utils.config")

int indent_of(const QString &line) {
  int i = 0;
  while (i < line.size() && (line.at(i) == ' ' || line.at(i) == '\t'))
    ++i;
  return i;
}

bool is_blank(const QString &line) {
  return line.trimmed().isEmpty();
}

bool is_comment(const QString &stripped) {
  return stripped.startsWith('#') || stripped.startsWith(';');
}

IniParseError parse_error(int line_number, const QString &what) {
  // The line number goes in first, so a percent sign in the quoted text is not taken for a
  // placeholder.
  return IniParseError(QStringLiteral("Line %1: %2").arg(line_number).arg(what));
}

// Refuses keys that parse would not read back unchanged: '=' or ':' would end the key early, '['
// would start a header, '#' or ';' would make the line a comment, and outer spaces would be
// trimmed.
void check_writable_key(const QString &key) {
  if (key.trimmed().isEmpty() || key != key.trimmed() || key.contains('=') || key.contains(':') ||
      key.contains('\n') || key.contains('\r') || key.startsWith('[') || is_comment(key))
    throw ValueError(QStringLiteral("'%1' cannot be used as a configuration key").arg(key));
}

void check_writable_section(const QString &section) {
  if (section.trimmed().isEmpty() || section != section.trimmed() || section.contains(']') ||
      section.contains('\n') || section.contains('\r'))
    throw ValueError(QStringLiteral("'%1' cannot be used as a configuration section").arg(section));
}

} // namespace

// The default section is found even when the document has no header for it; has_defaults_ tells
// the difference. The pointer leads into sections_ and must not be kept across an append.
IniDocument::Section *IniDocument::find(const QString &section) {
  if (section == DEFAULT_SECTION)
    return &defaults_;
  for (Section &s : sections_)
    if (s.name == section)
      return &s;
  return nullptr;
}

const IniDocument::Section *IniDocument::find(const QString &section) const {
  return const_cast<IniDocument *>(this)->find(section);
}

// Works line by line with two cursors: the section being filled and the entry still open for
// continuation lines. An entry gets its value only when finish_entry closes it, so that must
// happen before another entry is appended and could move the storage.
IniDocument IniDocument::parse(const QString &text) {
  IniDocument doc;
  Section *current = nullptr;
  // The entry being read, to which indented lines are appended.
  QPair<QString, QString> *entry = nullptr;
  QStringList entry_lines;
  int entry_indent = 0;

  auto finish_entry = [&]() {
    if (!entry)
      return;
    // Blank lines after a value are dropped, while those inside it stay: "a = 1", a blank line and
    // an indented "2" give "1", an empty line and "2".
    while (!entry_lines.isEmpty() && entry_lines.last().isEmpty())
      entry_lines.removeLast();
    entry->second = entry_lines.join('\n');
    entry = nullptr;
    entry_lines.clear();
  };

  QString normalized = text;
  // Pairs are replaced before single '\r' characters; otherwise each "\r\n" would count as two
  // lines and the reported numbers would be wrong.
  normalized.replace(QLatin1String("\r\n"), QLatin1String("\n")).replace('\r', '\n');
  const QStringList lines = normalized.split('\n');
  for (int index = 0; index < lines.size(); ++index) {
    const QString &line = lines.at(index);
    const int number = index + 1;
    const QString stripped = line.trimmed();
    // Skipped before the entry is looked at, so a comment between continuation lines does not end
    // the value.
    if (is_comment(stripped))
      continue;
    if (is_blank(line)) {
      if (entry)
        entry_lines.append(QString());
      continue;
    }
    const int indent = indent_of(line);
    // Continuation is measured against the key's own indent: after a key indented by 2, a line
    // needs at least 3. This test comes before the header test, so a deeper "[x]" is text of the
    // value.
    if (entry && indent > entry_indent) {
      entry_lines.append(stripped);
      continue;
    }
    finish_entry();
    if (stripped.startsWith('[')) {
      if (!stripped.endsWith(']') || stripped.size() < 3)
        throw parse_error(number, QStringLiteral("malformed section header '%1'").arg(stripped));
      const QString name = stripped.mid(1, stripped.size() - 2).trimmed();
      if (name.isEmpty())
        throw parse_error(number, QStringLiteral("empty section name"));
      if (name == DEFAULT_SECTION) {
        if (doc.has_defaults_)
          throw parse_error(number, QStringLiteral("section [%1] already exists").arg(name));
        doc.has_defaults_ = true;
        current = &doc.defaults_;
      } else {
        if (doc.find(name))
          throw parse_error(number, QStringLiteral("section [%1] already exists").arg(name));
        doc.sections_.append(Section{name, {}});
        current = &doc.sections_.last();
      }
      continue;
    }
    if (!current)
      throw parse_error(number, QStringLiteral("a section header is expected before '%1'").arg(stripped));
    // The first '=' or ':' separates, whichever it is: "a:b=c" gives the key "a" and the value
    // "b=c".
    int delimiter = -1;
    for (int i = 0; i < stripped.size(); ++i) {
      if (stripped.at(i) == '=' || stripped.at(i) == ':') {
        delimiter = i;
        break;
      }
    }
    if (delimiter < 0)
      throw parse_error(number, QStringLiteral("'%1' is not a 'key = value' line").arg(stripped));
    // Keys are stored in lower case, and the lookups lower theirs to match. Section names keep
    // their case, so [A] and [a] are two sections.
    const QString key = stripped.left(delimiter).trimmed().toLower();
    if (key.isEmpty())
      throw parse_error(number, QStringLiteral("a key is missing in '%1'").arg(stripped));
    for (const auto &existing : current->entries)
      if (existing.first == key)
        throw parse_error(number,
                          QStringLiteral("key '%1' already exists in section [%2]").arg(key, current->name));
    current->entries.append({key, QString()});
    entry = &current->entries.last();
    entry_indent = indent;
    entry_lines = QStringList(stripped.mid(delimiter + 1).trimmed());
  }
  // The last entry has no following line that would close it.
  finish_entry();
  return doc;
}

IniDocument IniDocument::read_file(const QString &path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    throw OSError(QStringLiteral("Cannot read '%1': %2").arg(path, file.errorString()), file.error());
  QByteArray data = file.readAll();
  if (file.error() != QFileDevice::NoError)
    throw OSError(QStringLiteral("Cannot read '%1': %2").arg(path, file.errorString()), file.error());
  if (data.startsWith("\xEF\xBB\xBF"))
    data.remove(0, 3);
  QTextCodec::ConverterState state;
  const QString text = QTextCodec::codecForName("UTF-8")->toUnicode(data.constData(), data.size(), &state);
  // Remaining characters mean that the data ends in the middle of a multi-byte sequence, which is
  // refused like an invalid one.
  if (state.invalidChars > 0 || state.remainingChars > 0)
    throw IniParseError(QStringLiteral("'%1' is not valid UTF-8 text").arg(path));
  return parse(text);
}

QStringList IniDocument::sections() const {
  QStringList names;
  for (const Section &s : sections_)
    names.append(s.name);
  return names;
}

bool IniDocument::has_section(const QString &section) const {
  if (section == DEFAULT_SECTION)
    return has_defaults_;
  return find(section) != nullptr;
}

void IniDocument::add_section(const QString &section) {
  check_writable_section(section);
  if (section == DEFAULT_SECTION) {
    has_defaults_ = true;
    return;
  }
  if (!find(section))
    sections_.append(Section{section, {}});
}

// The section's own entry wins, even with an empty value. An unknown section is not an error here,
// unlike in items: the lookup falls through to the defaults.
std::optional<QString> IniDocument::value(const QString &section, const QString &key) const {
  const QString lowered = key.toLower();
  if (const Section *s = find(section))
    for (const auto &entry : s->entries)
      if (entry.first == lowered)
        return entry.second;
  for (const auto &entry : defaults_.entries)
    if (entry.first == lowered)
      return entry.second;
  return std::nullopt;
}

IniItems IniDocument::items(const QString &section) const {
  const Section *s = find(section);
  if (!s)
    throw ValueError(QStringLiteral("No section: '%1'").arg(section));
  // Defaults come first and are overridden in place: defaults a=1, b=2 with section entries b=3,
  // c=4 give a=1, b=3, c=4.
  IniItems result = defaults_.entries;
  if (s == &defaults_)
    return result;
  for (const auto &entry : s->entries) {
    bool replaced = false;
    for (auto &existing : result) {
      if (existing.first == entry.first) {
        existing.second = entry.second;
        replaced = true;
        break;
      }
    }
    if (!replaced)
      result.append(entry);
  }
  return result;
}

IniItems IniDocument::own_items(const QString &section) const {
  const Section *s = find(section);
  return s ? s->entries : IniItems();
}

void IniDocument::set(const QString &section, const QString &key, const QString &value) {
  const QString lowered = key.toLower();
  // Checked before the section is added, so a refused key leaves the document unchanged. The
  // pointer is taken after add_section, which may append, and cannot be null then.
  check_writable_key(lowered);
  add_section(section);
  Section *s = find(section);
  for (auto &entry : s->entries) {
    if (entry.first == lowered) {
      entry.second = value;
      return;
    }
  }
  s->entries.append({lowered, value});
}

QString IniDocument::to_string() const {
  QString out;
  auto write_section = [&out](const Section &s) {
    out += '[' + s.name + "]\n";
    for (const auto &entry : s.entries) {
      QString value = entry.second;
      value.replace(QLatin1String("\r\n"), QLatin1String("\n")).replace('\r', '\n');
      // The tab makes each further line deeper than its key, which is what parse needs to read it
      // as a continuation.
      out += entry.first + " = " + value.replace('\n', QLatin1String("\n\t")) + '\n';
    }
    out += '\n';
  };
  if (has_defaults_)
    write_section(defaults_);
  for (const Section &s : sections_)
    write_section(s);
  return out;
}

QString normalize_config_key(const QString &key) {
  QString name = key;
  return name.replace('-', '_').replace('.', '_').toLower();
}

// A missing or malformed file, or one without `env`, gives nothing and the caller goes on. An
// `env` that names an unknown section raises ValueError instead.
std::optional<ConfigFileValues> read_config_file(const QString &path) {
  const QFileInfo info(path);
  if (!info.isFile())
    return std::nullopt;
  const QString file = info.absoluteFilePath();
  qCInfo(lc).noquote() << QStringLiteral("Reading local configuration file '%1' ...").arg(file);
  IniDocument doc;
  try {
    doc = IniDocument::read_file(file);
  } catch (const IniParseError &error) {
    qCWarning(lc).noquote() << QStringLiteral("Skipped malformed file\n%1").arg(error.message());
    return std::nullopt;
  } catch (const OSError &error) {
    qCWarning(lc).noquote() << QStringLiteral("Skipped malformed file\n%1").arg(error.message());
    return std::nullopt;
  }
  const auto env = doc.has_default_section() ? doc.own_items(IniDocument::DEFAULT_SECTION) : IniItems();
  std::optional<QString> section;
  for (const auto &entry : env)
    if (entry.first == QLatin1String("env"))
      section = entry.second;
  if (!section) {
    qCWarning(lc).noquote() << QStringLiteral("The [DEFAULT] section is not present, skipping the file");
    return std::nullopt;
  }
  if (!doc.has_section(*section))
    throw ValueError(
        QStringLiteral("The section [%1] named by 'env' does not exist. From '%2'.").arg(*section, file));

  ConfigFileValues result{file, *section, {}};
  for (const auto &[key, value] : doc.items(*section)) {
    // An empty value counts as not set. Since items has already merged the sections, an empty
    // entry also hides a default of the same key: the option is then left out altogether.
    if (key == QLatin1String("env") || value.isEmpty())
      continue;
    const QString name = normalize_config_key(key);
    const QVariant parsed = get_value(value);
    bool replaced = false;
    for (auto &existing : result.values) {
      // "a-b" and "a.b" are one option: the later line wins.
      if (existing.first == name) {
        existing.second = parsed;
        replaced = true;
      }
    }
    if (!replaced)
      result.values.append({name, parsed});
  }
  return result;
}

QString executable_folder() {
  // The application object may not exist yet (the command line reads the files before it is
  // built), so the folder comes from the process itself.
  const QString exe = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
  // The link target is empty when /proc cannot be read; only then is Qt asked.
  if (!exe.isEmpty())
    return QFileInfo(exe).absolutePath();
  return QCoreApplication::applicationDirPath();
}

// The order is the search order of get_config_path, which also takes index 1, the home folder's
// file, when none exists. Both must change together.
QStringList config_paths(const QString &ovtessal_home) {
  return {QDir(executable_folder()).filePath(QStringLiteral("config.ini")),
          QDir(ovtessal_home).filePath(QStringLiteral("config.ini")),
          QDir(QDir::currentPath()).filePath(QStringLiteral("config.ini"))};
}

QString get_config_path(const QString &ovtessal_home) {
  const QStringList paths = config_paths(ovtessal_home);
  for (const QString &path : paths)
    if (QFileInfo(path).isFile())
      return path;
  return paths.at(1);
}

Options::Items option_items(const ConfigFileValues &values) {
  Options::Items items;
  for (const auto &[key, value] : values.values) {
    // Lists become sequences explicitly; other types are left to from_variant.
    if (static_cast<QMetaType::Type>(value.type()) == QMetaType::QStringList)
      items.emplace_back(key, OptionValue::sequence(value.toStringList()));
    else
      items.emplace_back(key, OptionValue::from_variant(value));
  }
  return items;
}

QStringList config_paths() {
  return config_paths(Options::home());
}

QString get_config_path() {
  return get_config_path(Options::home());
}

QString save_config(const QList<QPair<QString, QVariant>> &values) {
  return save_config(values, get_config_path());
}

// Gives the text that save_config stores. List items go on separate lines, which to_string then
// indents; nested lists are flattened by the recursion. An invalid variant becomes an empty text,
// which read_config_file skips, so saving one unsets the option.
QString config_value_text(const QVariant &value) {
  switch (static_cast<QMetaType::Type>(value.type())) {
  case QMetaType::Bool:
    return value.toBool() ? QStringLiteral("True") : QStringLiteral("False");
  case QMetaType::QStringList:
    return value.toStringList().join('\n');
  case QMetaType::QVariantList: {
    QStringList items;
    for (const QVariant &item : value.toList())
      items.append(config_value_text(item));
    return items.join('\n');
  }
  case QMetaType::UnknownType:
    return QString();
  default:
    return value.toString();
  }
}

QString save_config(const QList<QPair<QString, QVariant>> &values, const QString &config_path) {
  static const QString features = QStringLiteral("features");
  IniDocument doc;
  // An existing file is loaded first so that its other sections and keys are kept. If it cannot be
  // read or parsed, the exception leaves here and the file stays untouched.
  if (QFileInfo::exists(config_path))
    doc = IniDocument::read_file(config_path);
  std::optional<QString> env;
  for (const auto &entry : doc.own_items(IniDocument::DEFAULT_SECTION))
    if (entry.first == QLatin1String("env"))
      env = entry.second;
  // Without a usable `env`, read_config_file could not find the saved values, so one is written
  // along with them.
  if (!env || env->isEmpty()) {
    doc.set(IniDocument::DEFAULT_SECTION, QStringLiteral("env"), features);
    env = features;
  }
  doc.add_section(*env);
  for (const auto &[key, value] : values)
    doc.set(*env, key, config_value_text(value));

  const QFileInfo info(config_path);
  if (!QDir().mkpath(info.absolutePath()))
    throw OSError(QStringLiteral("Cannot create the folder '%1'").arg(info.absolutePath()));
  // The text goes to a temporary file that replaces the old one only in commit, so a failure
  // leaves the old file whole. A failed write needs no check of its own, because it makes commit
  // fail.
  QSaveFile file(config_path);
  if (!file.open(QIODevice::WriteOnly))
    throw OSError(QStringLiteral("Cannot write '%1': %2").arg(config_path, file.errorString()), file.error());
  file.write(doc.to_string().toUtf8());
  // Set before commit, so the file is already limited to its owner when it takes its final name.
  file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  if (!file.commit())
    throw OSError(QStringLiteral("Cannot write '%1': %2").arg(config_path, file.errorString()), file.error());
  return config_path;
}

} // namespace ovtessal::utils
