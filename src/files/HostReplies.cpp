#include "files/HostReplies.h"

#include "connections/TextTrim.h"

#include <QCollator>
#include <QStringDecoder>
#include <cstring>
#include <QHash>
#include <QSet>
#include <algorithm>

namespace kestrow::files {

namespace {

// Splits at NUL bytes, dropping empty pieces.
QList<QByteArray> nulRecords(const QByteArray &bytes)
{
    QList<QByteArray> out;
    qsizetype start = 0;
    const qsizetype n = bytes.size();
    while (start < n) {
        qsizetype end = bytes.indexOf('\0', start);
        if (end < 0)
            end = n;
        if (end > start)
            out.append(bytes.mid(start, end - start));
        start = end + 1;
    }
    return out;
}

// Splits at single spaces into at most `max` fields, the last holding the rest.
QList<QString> splitFields(const QString &record, int max)
{
    QList<QString> fields;
    qsizetype start = 0;
    while (fields.size() < max - 1) {
        const qsizetype space = record.indexOf(QLatin1Char(' '), start);
        if (space < 0)
            break;
        fields.append(record.mid(start, space - start));
        start = space + 1;
    }
    fields.append(record.mid(start));
    return fields;
}

bool offersDiff(ChangedFile::Kind kind)
{
    return kind == ChangedFile::Kind::modified || kind == ChangedFile::Kind::deleted
        || kind == ChangedFile::Kind::renamed;
}

} // namespace

FileViewerMode parseLocateReply(const QString &reply)
{
    QHash<QString, QString> values;
    for (const QString &line : reply.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq < 0)
            continue;
        values.insert(line.left(eq), line.mid(eq + 1));
    }
    const QString unexpected = QStringLiteral("Unexpected reply while locating the working directory.");
    if (!values.contains(QStringLiteral("MODE")))
        return FileViewerMode::unavailable(unexpected);
    const QString mode = values.value(QStringLiteral("MODE"));
    const QString root = values.value(QStringLiteral("ROOT"));
    if (mode == QLatin1String("git")) {
        if (root.isEmpty())
            return FileViewerMode::unavailable(QStringLiteral("The repository root could not be read."));
        return FileViewerMode::git(root, values.value(QStringLiteral("HEAD")) == QLatin1String("1"));
    }
    if (mode == QLatin1String("dir")) {
        if (root.isEmpty())
            return FileViewerMode::unavailable(QStringLiteral("The working directory could not be read."));
        return FileViewerMode::directory(root);
    }
    if (mode == QLatin1String("missing"))
        return FileViewerMode::unavailable(QStringLiteral("The pane's working directory no longer exists on the host."));
    return FileViewerMode::unavailable(unexpected);
}

ChangedFile::Kind gitChangeKind(const QString &xy)
{
    const QChar x = xy.size() > 0 ? xy.at(0) : QLatin1Char('.');
    const QChar y = xy.size() > 1 ? xy.at(1) : QLatin1Char('.');
    if (x == QLatin1Char('D') || y == QLatin1Char('D'))
        return ChangedFile::Kind::deleted;
    if (x == QLatin1Char('A'))
        return ChangedFile::Kind::added;
    return ChangedFile::Kind::modified;
}

QList<ChangedFile> parseGitStatus(const QByteArray &output, bool hasHead)
{
    const QList<QByteArray> records = nulRecords(output);
    QList<ChangedFile> out;
    for (qsizetype i = 0; i < records.size(); ++i) {
        const QString record = QString::fromUtf8(records[i]);
        if (record.isEmpty())
            continue;
        const QChar first = record.at(0);
        ChangedFile file;
        if (first == QLatin1Char('1')) {
            const QList<QString> f = splitFields(record, 9);
            if (f.size() != 9)
                continue;
            file.path = f[8];
            file.kind = gitChangeKind(f[1]);
        } else if (first == QLatin1Char('2')) {
            const QList<QString> f = splitFields(record, 10);
            if (f.size() != 10 || i + 1 >= records.size())
                continue;
            const QString source = QString::fromUtf8(records[++i]);
            file.path = f[9];
            if (f[1].contains(QLatin1Char('D'))) {
                file.kind = ChangedFile::Kind::deleted;
            } else {
                file.kind = ChangedFile::Kind::renamed;
                file.from = source;
            }
        } else if (first == QLatin1Char('u')) {
            const QList<QString> f = splitFields(record, 11);
            if (f.size() != 11)
                continue;
            file.path = f[10];
            file.kind = ChangedFile::Kind::conflicted;
        } else if (first == QLatin1Char('?')) {
            if (record.size() <= 2)
                continue;
            file.path = record.mid(2);
            file.kind = ChangedFile::Kind::untracked;
        } else {
            continue;
        }
        file.canDiff = hasHead && offersDiff(file.kind);
        out.append(std::move(file));
    }
    // Scalar order of the canonical form: UTF-8 byte order gives exactly that.
    QList<QByteArray> keys;
    keys.reserve(out.size());
    for (const ChangedFile &f : out)
        keys.append(f.path.normalized(QString::NormalizationForm_C).toUtf8());
    QList<qsizetype> order(out.size());
    for (qsizetype i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](qsizetype a, qsizetype b) { return keys[a] < keys[b]; });
    QList<ChangedFile> sorted;
    sorted.reserve(out.size());
    for (qsizetype i : order)
        sorted.append(std::move(out[i]));
    return sorted;
}

Listing parseListing(const QByteArray &output, bool cut)
{
    QList<QByteArray> records = nulRecords(output);
    if (cut && !output.isEmpty() && !output.endsWith('\0') && !records.isEmpty())
        records.removeLast();
    Listing listing;
    listing.cut = cut;
    listing.entries.reserve(std::min<qsizetype>(records.size(), kListingEntryLimit));
    for (const QByteArray &record : records) {
        if (listing.entries.size() >= kListingEntryLimit) {
            listing.cut = true;
            break;
        }
        if (record.size() < 2)
            continue;
        const char type = record.at(0);
        QString path = QString::fromUtf8(record.constData() + 1, record.size() - 1);
        if (path.startsWith(QLatin1String("./")))
            path.remove(0, 2);
        if (path.isEmpty() || path == QLatin1String("."))
            continue;
        RemoteEntry entry;
        entry.path = std::move(path);
        if (type == 'd')
            entry.isDirectory = true;
        else if (type == 'l')
            entry.isSymlink = true;
        else if (type != 'f')
            continue;
        listing.entries.append(std::move(entry));
    }
    return listing;
}

namespace {

QString lastComponent(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? path : path.mid(slash + 1);
}

struct TreeBuilder {
    const QList<RemoteEntry> &entries;
    QHash<QString, QList<qsizetype>> groups;
    // Collation keys of the case-folded last components, made once: comparing
    // keys is far cheaper than collating the names again in every comparison
    // (and Qt's keys without ICU ignore the collator's case setting).
    QList<QCollatorSortKey> keys;

    QList<DirectoryTreeNode> build(const QString &key, int depth)
    {
        QList<qsizetype> group = groups.take(key);
        std::stable_sort(group.begin(), group.end(), [&](qsizetype a, qsizetype b) {
            const RemoteEntry &ea = entries[a];
            const RemoteEntry &eb = entries[b];
            if (ea.isDirectory != eb.isDirectory)
                return ea.isDirectory;
            return keys[a].compare(keys[b]) < 0;
        });
        QList<DirectoryTreeNode> nodes;
        nodes.reserve(group.size());
        for (qsizetype i : group) {
            DirectoryTreeNode node;
            node.entry = entries[i];
            // `take` above empties each key once, so a directory's children are
            // built once however its path is spelled in the listing.
            if (node.entry.isDirectory && depth < 100000) {
                node.children = build(node.entry.path, depth + 1);
                node.descendantCount = int(node.children.size());
                for (const DirectoryTreeNode &c : node.children)
                    node.descendantCount += c.descendantCount;
            }
            nodes.append(std::move(node));
        }
        return nodes;
    }
};

} // namespace

DirectoryTree buildDirectoryTree(const QList<RemoteEntry> &entries, bool cut)
{
    QSet<QString> directories;
    for (const RemoteEntry &e : entries)
        if (e.isDirectory)
            directories.insert(e.path);
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    TreeBuilder builder{entries, {}, {}};
    builder.keys.reserve(entries.size());
    for (const RemoteEntry &e : entries)
        builder.keys.append(collator.sortKey(lastComponent(e.path).toCaseFolded()));
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const QString &path = entries[i].path;
        const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
        QString key;
        if (slash >= 0) {
            QString parent = path.left(slash);
            if (directories.contains(parent))
                key = std::move(parent);
        }
        builder.groups[key].append(i);
    }
    DirectoryTree tree;
    tree.roots = builder.build(QString(), 0);
    tree.total = int(entries.size());
    tree.truncated = cut;
    return tree;
}

DiffDocument diffDocument(const QString &path, const QByteArray &output)
{
    DiffDocument doc;
    doc.path = path;
    QByteArray kept = output;
    if (kept.size() >= kDiffHeadCount) {
        kept.truncate(kDiffKept);
        doc.truncated = true;
    }
    doc.text = QString::fromUtf8(kept);
    doc.isBinary = doc.text.startsWith(QLatin1String("Binary files "))
        || doc.text.contains(QLatin1String("\nBinary files "));
    return doc;
}

namespace {

bool startsWithUtf16Mark(QByteArrayView bytes)
{
    return bytes.startsWith("\xFF\xFE") || bytes.startsWith("\xFE\xFF");
}

// Control characters that text does not hold (tab, line feed, vertical tab,
// form feed, carriage return and escape are text's).
bool isBinaryControl(uchar c)
{
    return (c < 0x20 && c != '\t' && c != '\n' && c != '\v' && c != '\f' && c != '\r' && c != 0x1B) || c == 0x7F;
}

} // namespace

bool isLikelyText(const QByteArray &bytes)
{
    const qsizetype n = std::min<qsizetype>(bytes.size(), kContentTestBytes);
    if (n == 0)
        return true;
    const QByteArrayView head(bytes.constData(), n);
    // UTF-16 text is half zero bytes; its byte order mark says what it is.
    if (startsWithUtf16Mark(head))
        return true;
    if (memchr(head.data(), 0, size_t(n)))
        return false;
    for (int drop = 0; drop <= 3; ++drop) {
        if (drop > n)
            break;
        if (text::isValidUtf8(head.first(n - drop)))
            return true;
    }
    // Text in a single-byte encoding (Latin-1, Windows-1252…): any byte
    // goes, but control characters stay rare.
    const auto controls = std::count_if(head.begin(), head.end(), [](char c) { return isBinaryControl(uchar(c)); });
    return controls * 100 <= n;
}

QString decodeTextFile(const QByteArray &bytes)
{
    const QByteArrayView view(bytes);
    if (view.startsWith("\xEF\xBB\xBF"))
        return QString::fromUtf8(view.sliced(3));
    if (startsWithUtf16Mark(view)) {
        QStringDecoder decoder(view.startsWith("\xFF\xFE") ? QStringDecoder::Utf16LE : QStringDecoder::Utf16BE);
        return decoder.decode(view.sliced(2));
    }
    if (text::isValidUtf8(view))
        return QString::fromUtf8(view);
    // Not UTF-8: read as Latin-1, where every byte is a character.
    return QString::fromLatin1(view);
}

std::optional<QString> fileExtension(const QString &path)
{
    const QString name = lastComponent(path);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0)
        return std::nullopt;
    return name.mid(dot + 1).toLower();
}

FileKind detectFileKind(const QString &path, const QByteArray &head)
{
    const std::optional<QString> ext = fileExtension(path);
    if (ext) {
        static const QSet<QString> markdown{"md", "markdown", "mdx"};
        static const QSet<QString> html{"html", "htm", "xhtml"};
        static const QSet<QString> image{"png", "jpg", "jpeg", "gif", "webp", "heic", "heif", "bmp", "tiff", "tif", "ico"};
        if (markdown.contains(*ext))
            return FileKind::of(FileKind::Case::markdown);
        if (html.contains(*ext))
            return FileKind::of(FileKind::Case::html);
        if (*ext == QLatin1String("svg"))
            return FileKind::of(FileKind::Case::svg);
        if (image.contains(*ext))
            return FileKind::of(FileKind::Case::image);
        if (*ext == QLatin1String("pdf"))
            return FileKind::of(FileKind::Case::pdf);
    }
    if (isLikelyText(head))
        return FileKind::text(highlightLanguage(ext.value_or(QString()), lastComponent(path)));
    return FileKind::of(FileKind::Case::binary);
}

std::optional<QString> highlightLanguage(const QString &ext, const QString &lastComponentName)
{
    const QString name = lastComponentName.toLower();
    if (name == QLatin1String("makefile") || name == QLatin1String("gnumakefile"))
        return QStringLiteral("makefile");
    if (name == QLatin1String("dockerfile"))
        return QStringLiteral("dockerfile");
    if (name == QLatin1String("cmakelists.txt"))
        return QStringLiteral("cmake");
    static const QHash<QString, QString> table = [] {
        QHash<QString, QString> t;
        auto add = [&t](std::initializer_list<const char *> exts, const char *lang) {
            for (const char *e : exts)
                t.insert(QString::fromLatin1(e), QString::fromLatin1(lang));
        };
        add({"swift"}, "swift");
        add({"m", "mm"}, "objectivec");
        add({"h", "c"}, "c");
        add({"cc", "cpp", "cxx", "hpp", "hh"}, "cpp");
        add({"py"}, "python");
        add({"rb"}, "ruby");
        add({"js", "mjs", "cjs", "jsx"}, "javascript");
        add({"ts", "mts", "cts", "tsx"}, "typescript");
        add({"json"}, "json");
        add({"yaml", "yml"}, "yaml");
        add({"toml", "ini", "cfg", "conf"}, "ini");
        add({"sh", "bash", "zsh", "fish"}, "bash");
        add({"go"}, "go");
        add({"rs"}, "rust");
        add({"java"}, "java");
        add({"kt", "kts"}, "kotlin");
        add({"cs"}, "csharp");
        add({"php"}, "php");
        add({"sql"}, "sql");
        add({"css"}, "css");
        add({"scss"}, "scss");
        add({"less"}, "less");
        add({"xml", "plist", "storyboard", "xib", "svg", "vue"}, "xml");
        add({"gradle"}, "gradle");
        add({"dart"}, "dart");
        add({"lua"}, "lua");
        add({"pl", "pm"}, "perl");
        add({"r"}, "r");
        add({"diff", "patch"}, "diff");
        add({"tex"}, "latex");
        add({"proto"}, "protobuf");
        add({"txt", "log", ""}, "plaintext");
        return t;
    }();
    const auto it = table.constFind(ext);
    if (it == table.constEnd())
        return std::nullopt;
    return *it;
}

} // namespace kestrow::files
