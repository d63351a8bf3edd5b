/*
 * Holds a token as either plain text or a JSON map and moves it in and out of the database in
 * enciphered form. serialized() and parse() are the two directions of the text form, and
 * save_token and load_token wrap them with the cipher. The key is the user followed by the server
 * URL, so loading needs the same user, URL and home as saving.
 */
#include "ovtessal/auth/token.h"

#include "ovtessal/core/cipher.h"
#include "ovtessal/dao/base_dao.h"

#include <QJsonDocument>
#include <QLoggingCategory>
#include <QTextCodec>

namespace ovtessal {

namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.auth.token")
}

bool Token::empty() const {
  if (is_oauth2())
    return std::get<QJsonObject>(value_).isEmpty();
  return std::get<QString>(value_).isEmpty();
}

QString Token::text() const {
  return is_oauth2() ? QString() : std::get<QString>(value_);
}

QJsonObject Token::map() const {
  return is_oauth2() ? std::get<QJsonObject>(value_) : QJsonObject();
}

QString Token::serialized() const {
  if (is_oauth2())
    return QString::fromUtf8(QJsonDocument(std::get<QJsonObject>(value_)).toJson(QJsonDocument::Compact));
  return std::get<QString>(value_);
}

Token Token::parse(const QString &text) {
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
  // Only a JSON object becomes a map; valid JSON of another kind, such as [1], stays a text token.
  if (error.error == QJsonParseError::NoError && doc.isObject())
    return Token(doc.object());
  return Token(text);
}

bool is_valid_utf8(const QByteArray &bytes) {
  QTextCodec::ConverterState state;
  QTextCodec::codecForMib(106)->toUnicode(bytes.constData(), bytes.size(), &state);
  // invalidChars catches malformed bytes, and remainingChars catches a sequence cut off at the
  // end, such as a lone C3 byte.
  return state.invalidChars == 0 && state.remainingChars == 0;
}

void save_token(BaseDAO &dao, const Token &token, const QString &user, const QString &server_url,
                const QString &home) {
  // Saving an empty token leaves the stored one in place; it does not erase it.
  if (token.empty())
    return;
  dao.update_config(REMOTE_TOKEN_KEY, utils::encrypt(token.serialized(), user + server_url, home));
}

Token load_token(BaseDAO &dao, const QString &user, const QString &server_url, const QString &home) {
  const QString stored = dao.get_config(REMOTE_TOKEN_KEY).toString();
  if (stored.isEmpty())
    return Token();
  const QString key = user + server_url;
  const auto plain = utils::decrypt(stored, key, home);
  if (!utils::needs_reencryption(stored)) {
    // Written by this version: a value that does not decipher belongs to another key.
    if (!plain || !is_valid_utf8(*plain)) {
      qCWarning(lc).noquote() << "The stored token cannot be deciphered for this account";
      return Token();
    }
    return Token::parse(QString::fromUtf8(*plain));
  }
  Token token;
  if (plain && is_valid_utf8(*plain)) {
    // Enciphered with the key text alone by an earlier version.
    token = Token::parse(QString::fromUtf8(*plain));
  } else {
    qCInfo(lc).noquote() << "Removing clear token from the database";
    token = Token::parse(stored);
  }
  // Rewrites the value in the current format, so the next load takes the branch above.
  save_token(dao, token, user, server_url, home);
  return token;
}

} // namespace ovtessal
