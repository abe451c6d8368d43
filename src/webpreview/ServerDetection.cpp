#include "webpreview/ServerDetection.h"

#include <QHash>
#include <algorithm>

namespace kestrow::webpreview {

QString Bind::text() const
{
    switch (kind) {
    case Kind::loopback4: return QStringLiteral("127.0.0.1");
    case Kind::any4: return QStringLiteral("0.0.0.0");
    case Kind::loopback6: return QStringLiteral("::1");
    case Kind::any6: return QStringLiteral("::");
    case Kind::address: return address;
    }
    return address;
}

size_t qHash(const Bind &b, size_t seed)
{
    return ::qHash(int(b.kind), seed) ^ (b.kind == Bind::Kind::address ? ::qHash(b.address, seed) : 0);
}

Bind DetectedServer::preferredBind() const
{
    auto rank = [](const Bind &b) {
        switch (b.kind) {
        case Bind::Kind::any4: return 0;
        case Bind::Kind::loopback4: return 1;
        case Bind::Kind::any6: return 2;
        case Bind::Kind::loopback6: return 3;
        case Bind::Kind::address: return 4;
        }
        return 4;
    };
    std::optional<Bind> best;
    for (const Bind &b : binds) {
        if (!best || rank(b) < rank(*best)
            || (rank(b) == rank(*best) && b.kind == Bind::Kind::address && b.address < best->address))
            best = b;
    }
    return best.value_or(Bind::of(Bind::Kind::loopback4));
}

namespace ServerListParser {

namespace {

std::optional<int> decimalPort(const QString &text)
{
    if (text.isEmpty())
        return std::nullopt;
    for (QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
    bool ok = false;
    const int v = text.toInt(&ok);
    if (!ok || v > 65535)
        return std::nullopt;
    return v;
}

bool isHex(const QString &text)
{
    if (text.isEmpty())
        return false;
    for (QChar c : text)
        if (!c.isDigit() && !(c >= QLatin1Char('a') && c <= QLatin1Char('f'))
            && !(c >= QLatin1Char('A') && c <= QLatin1Char('F')))
            return false;
    return true;
}

} // namespace

std::optional<std::array<quint8, 4>> hexIPv4Bytes(const QString &hex)
{
    if (hex.size() != 8 || !isHex(hex))
        return std::nullopt;
    const quint32 v = hex.toUInt(nullptr, 16);
    return std::array<quint8, 4>{quint8(v & 0xFF), quint8((v >> 8) & 0xFF), quint8((v >> 16) & 0xFF),
                                 quint8(v >> 24)};
}

Bind ipv4Bind(const std::array<quint8, 4> &b)
{
    if (b == std::array<quint8, 4>{0, 0, 0, 0})
        return Bind::of(Bind::Kind::any4);
    if (b == std::array<quint8, 4>{127, 0, 0, 1})
        return Bind::of(Bind::Kind::loopback4);
    return Bind::at(QStringLiteral("%1.%2.%3.%4").arg(b[0]).arg(b[1]).arg(b[2]).arg(b[3]));
}

Bind ipv6Bind(const std::array<quint8, 16> &b)
{
    const bool zeroFirst10 = std::all_of(b.begin(), b.begin() + 10, [](quint8 x) { return x == 0; });
    if (std::all_of(b.begin(), b.end(), [](quint8 x) { return x == 0; }))
        return Bind::of(Bind::Kind::any6);
    if (std::all_of(b.begin(), b.begin() + 15, [](quint8 x) { return x == 0; }) && b[15] == 1)
        return Bind::of(Bind::Kind::loopback6);
    if (zeroFirst10 && b[10] == 0xFF && b[11] == 0xFF)
        return ipv4Bind({b[12], b[13], b[14], b[15]});
    QStringList groups;
    for (int i = 0; i < 16; i += 2)
        groups.append(QString::number((int(b[i]) << 8) | b[i + 1], 16));
    return Bind::at(groups.join(QLatin1Char(':')));
}

std::optional<Bind> hexAddressBind(const QString &hex)
{
    if (hex.size() == 8) {
        auto bytes = hexIPv4Bytes(hex);
        if (!bytes)
            return std::nullopt;
        return ipv4Bind(*bytes);
    }
    if (hex.size() == 32) {
        std::array<quint8, 16> all{};
        for (int g = 0; g < 4; ++g) {
            auto bytes = hexIPv4Bytes(hex.mid(g * 8, 8));
            if (!bytes)
                return std::nullopt;
            std::copy(bytes->begin(), bytes->end(), all.begin() + g * 4);
        }
        return ipv6Bind(all);
    }
    return std::nullopt;
}

QList<Row> procRows(const QStringList &lines)
{
    struct Socket {
        int port;
        Bind bind;
    };
    QHash<QString, Socket> sockets;
    struct Owner {
        QString inode;
        qint64 pid;
        QString command;
        QString cwd;
    };
    QList<Owner> owners;
    for (const QString &line : lines) {
        const QStringList f = line.split(QLatin1Char('\t'));
        if (f.size() == 4 && f[0] == QLatin1String("L")) {
            if (!isHex(f[2]))
                continue;
            bool ok = false;
            const int port = f[2].toInt(&ok, 16);
            if (!ok || port > 65535)
                continue;
            auto bind = hexAddressBind(f[3]);
            if (!bind)
                continue;
            sockets.insert(f[1], Socket{port, *bind});
        } else if (f.size() >= 5 && f[0] == QLatin1String("S")) {
            bool ok = !f[2].isEmpty() && std::all_of(f[2].begin(), f[2].end(), [](QChar c) { return c.isDigit(); });
            const qint64 pid = ok ? f[2].toLongLong(&ok) : 0;
            if (!ok)
                continue;
            owners.append(Owner{f[1], pid, f[3], f.mid(4).join(QLatin1Char('\t'))});
        }
    }
    QList<Row> rows;
    for (const Owner &o : owners) {
        auto it = sockets.constFind(o.inode);
        if (it == sockets.constEnd())
            continue;
        rows.append(Row{it->port, it->bind, o.pid, o.command, o.cwd});
    }
    return rows;
}

std::optional<Endpoint> lsofEndpoint(const QString &name)
{
    const qsizetype colon = name.lastIndexOf(QLatin1Char(':'));
    if (colon < 0)
        return std::nullopt;
    auto port = decimalPort(name.mid(colon + 1));
    if (!port)
        return std::nullopt;
    QString host = name.left(colon);
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    if (host.isEmpty())
        return std::nullopt;
    if (host == QLatin1String("*") || host == QLatin1String("0.0.0.0"))
        return Endpoint{Bind::of(Bind::Kind::any4), *port};
    if (host == QLatin1String("127.0.0.1"))
        return Endpoint{Bind::of(Bind::Kind::loopback4), *port};
    if (host == QLatin1String("::"))
        return Endpoint{Bind::of(Bind::Kind::any6), *port};
    if (host == QLatin1String("::1"))
        return Endpoint{Bind::of(Bind::Kind::loopback6), *port};
    if (host.toLower().startsWith(QLatin1String("::ffff:"))) {
        const QString rest = host.mid(7);
        if (rest == QLatin1String("127.0.0.1"))
            return Endpoint{Bind::of(Bind::Kind::loopback4), *port};
        if (rest == QLatin1String("0.0.0.0"))
            return Endpoint{Bind::of(Bind::Kind::any4), *port};
        return Endpoint{Bind::at(rest), *port};
    }
    return Endpoint{Bind::at(host), *port};
}

QList<Row> lsofRows(const QStringList &lines)
{
    qint64 pid = 0;
    QString command;
    bool cwdSection = false;
    QHash<qint64, QString> cwds;
    QList<Row> listening;
    for (const QString &line : lines) {
        if (line == QLatin1String("MODE=lsof-cwd")) {
            cwdSection = true;
            continue;
        }
        if (line.isEmpty())
            continue;
        const QChar tag = line.at(0);
        const QString value = line.mid(1);
        if (tag == QLatin1Char('p')) {
            bool ok = !value.isEmpty() && std::all_of(value.begin(), value.end(), [](QChar c) { return c.isDigit(); });
            pid = ok ? value.toLongLong(&ok) : 0;
            if (!ok)
                pid = 0;
        } else if (!cwdSection) {
            if (tag == QLatin1Char('c'))
                command = value;
            else if (tag == QLatin1Char('n'))
                if (auto e = lsofEndpoint(value))
                    listening.append(Row{e->port, e->bind, pid, command, {}});
        } else if (tag == QLatin1Char('n')) {
            cwds.insert(pid, value);
        }
    }
    QList<Row> rows;
    for (Row r : listening) {
        auto it = cwds.constFind(r.pid);
        if (it == cwds.constEnd())
            continue;
        r.cwd = *it;
        rows.append(r);
    }
    return rows;
}

QList<DetectedServer> merge(const QList<Row> &rows, const QString &rootIn)
{
    QString root = rootIn;
    if (root.size() > 1 && root.endsWith(QLatin1Char('/')))
        root.chop(1);
    const QString prefix = root == QLatin1String("/") ? root : root + QLatin1Char('/');
    // Groups by process and port, in the order of their first rows.
    QList<DetectedServer> groups;
    QHash<QString, qsizetype> groupIndex;
    for (const Row &r : rows) {
        if (r.cwd != root && !r.cwd.startsWith(prefix))
            continue;
        const QString key = QString::number(r.pid) + QLatin1Char(':') + QString::number(r.port);
        auto it = groupIndex.constFind(key);
        if (it == groupIndex.constEnd()) {
            groupIndex.insert(key, groups.size());
            groups.append(DetectedServer{r.port, {r.bind}, r.pid, r.command, r.cwd});
        } else {
            groups[*it].binds.insert(r.bind);
        }
    }
    QList<DetectedServer> servers;
    QHash<int, qsizetype> byPort;
    for (const DetectedServer &g : groups) {
        auto it = byPort.constFind(g.port);
        if (it == byPort.constEnd()) {
            byPort.insert(g.port, servers.size());
            servers.append(g);
            continue;
        }
        DetectedServer &s = servers[*it];
        if (g.pid < s.pid) {
            s.pid = g.pid;
            s.command = g.command;
            s.cwd = g.cwd;
        }
        s.binds.unite(g.binds);
    }
    std::stable_sort(servers.begin(), servers.end(),
                     [](const DetectedServer &a, const DetectedServer &b) { return a.port < b.port; });
    return servers;
}

ServerDetection parse(const QString &output, const QString &root)
{
    QStringList lines = output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (lines.isEmpty())
        return ServerDetection{};
    const QString mode = lines.takeFirst();
    QList<Row> rows;
    if (mode == QLatin1String("MODE=proc"))
        rows = procRows(lines);
    else if (mode == QLatin1String("MODE=lsof"))
        rows = lsofRows(lines);
    else
        return ServerDetection{true, {}};
    return ServerDetection{false, merge(rows, root)};
}

} // namespace ServerListParser

QString detectionScriptBody()
{
    // GNU find prints link targets in one process where it can; elsewhere
    // each link is read on its own. Only stdout matters.
    return QStringLiteral(R"SH(case $root in */) ;; *) root="$root/" ;; esac
tab=$(printf '\t')
if [ -r /proc/net/tcp ] && [ -d /proc/self/fd ]; then
  echo MODE=proc
  for f in /proc/net/tcp /proc/net/tcp6; do
    [ -r "$f" ] || continue
    awk 'NR > 1 && $4 == "0A" { n = index($2, ":"); printf "L\t%s\t%s\t%s\n", $10, substr($2, n + 1), substr($2, 1, n - 1) }' "$f" 2>/dev/null
  done
  fast=
  find /proc/self/cwd -maxdepth 0 -printf '' >/dev/null 2>&1 && fast=1
  procs() {
    if [ -n "$fast" ]; then
      find /proc/[0-9]*/cwd -maxdepth 0 -printf '%h\t%l\n' 2>/dev/null
    else
      for d in /proc/[0-9]*; do
        c=$(readlink "$d/cwd" 2>/dev/null) || continue
        printf '%s\t%s\n' "$d" "$c"
      done
    fi
  }
  procs | while IFS="$tab" read -r d cwd; do
    [ -n "$cwd" ] || continue
    case "$cwd/" in "$root"*) ;; *) continue ;; esac
    pid=${d#/proc/}
    comm=
    read -r comm < "$d/comm" 2>/dev/null
    if [ -n "$fast" ]; then
      find "$d/fd" -mindepth 1 -maxdepth 1 -printf '%l\n' 2>/dev/null
    else
      for fd in "$d"/fd/*; do readlink "$fd" 2>/dev/null; done
    fi | while read -r t; do
      case $t in
        "socket:["*"]") i=${t#socket:\[}; i=${i%\]}; printf 'S\t%s\t%s\t%s\t%s\n' "$i" "$pid" "$comm" "$cwd" ;;
      esac
    done
  done
elif command -v lsof >/dev/null 2>&1; then
  echo MODE=lsof
  lsof -nP -iTCP -sTCP:LISTEN -Fpcn 2>/dev/null
  pids=$(lsof -nP -iTCP -sTCP:LISTEN -Fp 2>/dev/null | sed -n 's/^p//p' | sort -u | paste -sd, -)
  echo MODE=lsof-cwd
  [ -n "$pids" ] && lsof -a -d cwd -p "$pids" -Fpn 2>/dev/null
else
  echo MODE=unsupported
fi
)SH");
}

} // namespace kestrow::webpreview
