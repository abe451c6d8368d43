#pragma once

#include <QList>
#include <QString>
#include <QUrl>
#include <optional>

namespace kestrow {

// The groups the credits are listed under, in the order they are shown.
enum class CreditSection { debian, web, link, quorl };

inline constexpr CreditSection kCreditSections[] = {CreditSection::debian, CreditSection::web, CreditSection::link,
                                                    CreditSection::quorl};

// The file key of a group, and the caption shown over it.
QString creditSectionKey(CreditSection section);
std::optional<CreditSection> creditSectionFromKey(const QString &key);
QString creditSectionCaption(CreditSection section);

// One credited component.
struct CreditEntry {
    QString id;
    CreditSection section = CreditSection::debian;
    QString name;
    QString version;
    QString license;
    std::optional<QString> copyright;
    QUrl url;
    std::optional<QString> note;
    QString licenseFile;

    bool operator==(const CreditEntry &) const = default;

    // The version as a row shows it: "2.1.0-pre.20250104" reads "2.1.0-pre".
    QString shortVersion() const;
};

// The credits the build wrote among the application's resources: the
// components it links and bundles, with one licence text each. Read only.
struct Credits {
    QString generatedAt;
    QList<CreditEntry> entries;

    // The resources' root: the compiled-in resources (":/") unless a test
    // points elsewhere. "credits/credits.json" wins over "credits.json".
    // None when neither is there or the file does not decode as a whole.
    static std::optional<Credits> load(const QString &resourceRoot = QStringLiteral(":/"));
    static std::optional<Credits> decode(const QByteArray &json);

    QList<CreditEntry> entriesIn(CreditSection section) const;

    // The entry's licence text from "credits/licenses", "credits" or the top
    // level, first hit wins; invalid UTF-8 is replaced. None when missing.
    static std::optional<QString> licenseText(const CreditEntry &entry,
                                              const QString &resourceRoot = QStringLiteral(":/"));
};

} // namespace kestrow
