#pragma once

#include "quorl/QuorlJson.h"
#include "quorl/QuorlRecords.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QString>
#include <expected>
#include <optional>

namespace kestrow {

// quorl's error object: its description is the message as quorl wrote it.
struct QuorlError {
    QString code;
    QString message;
    QString description() const { return message; }
    bool operator==(const QuorlError &) const = default;
};

bool readValue(const QJsonValue &v, QuorlError &out, QString &error, const QString &path);
QJsonObject toJson(const QuorlError &e);

namespace QuorlDecode {

// Why a quorl command gave no usable result. notJSON, server, missing and exit
// are quorl's own cases; decoding carries the strict reader's sentence and
// link the host link's error, both passed through unchanged.
struct Failure {
    enum class Kind { notJSON, server, missing, exit, decoding, link };

    Kind kind = Kind::notJSON;
    QString text; // the output, the key, stderr, the decoder's or the link's sentence
    int exitCode = 0;
    QuorlError error;

    static Failure notJSON(QString output) { return {Kind::notJSON, std::move(output), 0, {}}; }
    static Failure server(QuorlError e) { return {Kind::server, {}, 0, std::move(e)}; }
    static Failure missing(QString key) { return {Kind::missing, std::move(key), 0, {}}; }
    static Failure exit(int code, QString stderrText) { return {Kind::exit, std::move(stderrText), code, {}}; }
    static Failure decoding(QString sentence) { return {Kind::decoding, std::move(sentence), 0, {}}; }
    static Failure link(QString sentence) { return {Kind::link, std::move(sentence), 0, {}}; }

    // The user-facing text; host text, to be shown as plain text.
    QString description() const;
    bool operator==(const Failure &) const = default;
};

template <class T>
using Result = std::expected<T, Failure>;

// The JSON document in command output: the whole text when it parses as an
// object or array, else the first line that starts with "{" and parses.
std::optional<QByteArray> findJSON(const QString &text);

// quorl's error object of an error reply, if the text holds one.
std::optional<QuorlError> peekError(const QString &text);

// The raw member under "result" (or the failure that stands in its way).
Result<QJsonValue> resultValue(const QString &key, const QString &output);

// The value under `key` of the "result" object, decoded strictly as T.
template <class T>
Result<T> result(const QString &key, const QString &output)
{
    Result<QJsonValue> value = resultValue(key, output);
    if (!value)
        return std::unexpected(value.error());
    auto decoded = QuorlJson::decode<T>(*value, key);
    if (!decoded)
        return std::unexpected(Failure::decoding(decoded.error()));
    return std::move(*decoded);
}

// The "sessions" of the bare session-list reply.
Result<QList<QuorlSessionInfo>> decodeSessions(const QString &output);

} // namespace QuorlDecode
} // namespace kestrow
