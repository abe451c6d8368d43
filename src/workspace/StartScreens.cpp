#include "workspace/StartScreens.h"

#include "platform/PaletteRule.h"
#include "workspace/ScreenText.h"

#include <QAbstractButton>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QUrl>
#include <QVBoxLayout>

#ifndef KESTROW_QUORL_SITE_URL
#define KESTROW_QUORL_SITE_URL "https://quorl.invalid/"
#endif

namespace kestrow {

namespace {

enum class Symbol { question, circlePath, sessionStack };
enum class TextStyle { title3, headline, subheadline, body, footnote, caption, caption2, monoFootnote, monoBody };
enum class Tone { primary, secondary, tertiary };

const QColor kOrange(255, 149, 0);
const QColor kGreen(52, 199, 89);
const QColor kRed(255, 59, 48);

// The platform's text styles, relative to the application font (body).
QFont styledFont(const QWidget *widget, TextStyle style)
{
    QFont f = widget->font();
    const qreal body = f.pointSizeF() > 0 ? f.pointSizeF() : 10.0;
    auto sized = [&](qreal factor) { f.setPointSizeF(body * factor); };
    switch (style) {
    case TextStyle::title3:
        sized(1.5);
        f.setWeight(QFont::DemiBold);
        break;
    case TextStyle::headline:
        f.setWeight(QFont::DemiBold);
        break;
    case TextStyle::subheadline:
        sized(0.92);
        break;
    case TextStyle::body:
        break;
    case TextStyle::footnote:
    case TextStyle::monoFootnote:
        sized(0.85);
        break;
    case TextStyle::caption:
        sized(0.8);
        break;
    case TextStyle::caption2:
        sized(0.75);
        break;
    case TextStyle::monoBody:
        break;
    }
    if (style == TextStyle::monoFootnote || style == TextStyle::monoBody) {
        f.setFamily(QStringLiteral("monospace"));
        f.setStyleHint(QFont::Monospace);
        f.setFixedPitch(true);
    }
    return f;
}

// The hierarchical foreground styles: the text colour at falling opacity.
QColor toneColor(const QWidget *widget, Tone tone)
{
    QColor c = widget->palette().color(QPalette::WindowText);
    switch (tone) {
    case Tone::primary:
        break;
    case Tone::secondary:
        c.setAlphaF(0.6);
        break;
    case Tone::tertiary:
        c.setAlphaF(0.35);
        break;
    }
    return c;
}

void setTone(QWidget *widget, Tone tone)
{
    const qreal opacity = tone == Tone::secondary ? 0.6 : tone == Tone::tertiary ? 0.35 : 1.0;
    setPaletteRule(widget, QPalette::WindowText, fadedInk(QPalette::WindowText, opacity));
    setPaletteRule(widget, QPalette::Text, fadedInk(QPalette::WindowText, opacity));
}

// A word-wrapped plain-text label: host values are never read as markup.
QLabel *textLabel(QWidget *parent, const QString &text, TextStyle style, Tone tone = Tone::primary,
                  bool selectable = false)
{
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setWordWrap(true);
    label->setFont(styledFont(parent, style));
    setTone(label, tone);
    if (selectable) {
        label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        label->setCursor(Qt::IBeamCursor);
    }
    return label;
}

// The system symbols the screens show, drawn as simple line art.
class SymbolView : public QWidget {
public:
    SymbolView(QWidget *parent, Symbol symbol, int size, QColor color)
        : QWidget(parent)
        , m_symbol(symbol)
        , m_color(color)
    {
        setFixedSize(size, size);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const qreal s = width();
        const qreal w = std::max<qreal>(1.5, s / 14);
        QPen pen(m_color, w, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        p.setPen(pen);
        const QRectF box(w, w, s - 2 * w, s - 2 * w);
        switch (m_symbol) {
        case Symbol::question: {
            p.drawEllipse(box);
            QFont f = font();
            f.setPixelSize(int(s * 0.62));
            f.setBold(true);
            p.setFont(f);
            p.drawText(box, Qt::AlignCenter, QStringLiteral("?"));
            break;
        }
        case Symbol::circlePath: {
            // Two arcs chasing each other, each with its arrow head.
            const QRectF ring = box.adjusted(s * 0.08, s * 0.08, -s * 0.08, -s * 0.08);
            const qreal r = ring.width() / 2;
            const QPointF c = ring.center();
            for (int half = 0; half < 2; ++half) {
                const qreal start = half * 180 + 20;
                p.drawArc(ring, int(start * 16), int(140 * 16));
                const qreal end = qDegreesToRadians(start + 140);
                const QPointF tip(c.x() + r * std::cos(end), c.y() - r * std::sin(end));
                const QPointF along(-std::sin(end), -std::cos(end));
                const QPointF out(std::cos(end), -std::sin(end));
                const qreal head = s * 0.16;
                QPainterPath arrow;
                arrow.moveTo(tip + along * head * 0.2 + out * head * 0.6);
                arrow.lineTo(tip + along * head);
                arrow.lineTo(tip + along * head * 0.2 - out * head * 0.6);
                p.drawPath(arrow);
            }
            break;
        }
        case Symbol::sessionStack: {
            // Three layers seen from above, the top one raised.
            const qreal layerH = s * 0.3;
            for (int i = 2; i >= 0; --i) {
                const qreal y = box.top() + i * s * 0.2;
                QPainterPath layer;
                const QPointF left(box.left(), y + layerH / 2);
                const QPointF top(box.center().x(), y);
                const QPointF right(box.right(), y + layerH / 2);
                const QPointF bottom(box.center().x(), y + layerH);
                layer.moveTo(left);
                layer.lineTo(top);
                layer.lineTo(right);
                layer.lineTo(bottom);
                layer.closeSubpath();
                p.setBrush(i == 0 ? QBrush(palette().color(QPalette::Window)) : Qt::NoBrush);
                p.drawPath(layer);
            }
            break;
        }
        }
    }

private:
    Symbol m_symbol;
    QColor m_color;
};

// A button as the screens draw them: prominent (accent filled) or bordered;
// a destructive one has a red label.
QPushButton *screenButton(QWidget *parent, const QString &label, const QString &objectName, bool prominent,
                          bool destructive, std::function<void()> onClick)
{
    // Our own label, but a version text may sit in it: no mnemonic.
    auto *b = new QPushButton(QString(label).replace(QLatin1Char('&'), QStringLiteral("&&")), parent);
    if (!objectName.isEmpty())
        b->setObjectName(objectName);
    b->setAutoDefault(false);
    QPalette p = b->palette();
    if (prominent) {
        p.setColor(QPalette::Button, p.color(QPalette::Highlight));
        p.setColor(QPalette::ButtonText, p.color(QPalette::HighlightedText));
    } else if (destructive) {
        p.setColor(QPalette::ButtonText, kRed);
    }
    b->setPalette(p);
    QObject::connect(b, &QPushButton::clicked, parent, [onClick = std::move(onClick)] {
        if (onClick)
            onClick();
    });
    return b;
}

// The frame of the missing and version-choice screens: a vertical scroll view
// filling the screen, holding a column at most 560 wide, padded 28, rows 18
// apart, led by the header (the symbol at 30 in orange and the title).
// Returns the column's layout.
QVBoxLayout *makeFrame(QWidget *screen, Symbol symbol, const QString &title)
{
    auto *outer = new QVBoxLayout(screen);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(screen);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->viewport()->setAutoFillBackground(false);
    outer->addWidget(scroll);

    auto *page = new QWidget(scroll);
    page->setAutoFillBackground(false);
    auto *centre = new QHBoxLayout(page);
    centre->setContentsMargins(0, 0, 0, 0);
    auto *column = new QWidget(page);
    column->setMaximumWidth(560 + 2 * 28);
    centre->addStretch(1);
    centre->addWidget(column, 100);
    centre->addStretch(1);
    auto *rows = new QVBoxLayout(column);
    rows->setContentsMargins(28, 28, 28, 28);
    rows->setSpacing(18);
    rows->setAlignment(Qt::AlignTop | Qt::AlignLeft);

    auto *header = new QHBoxLayout;
    header->setSpacing(10);
    header->addWidget(new SymbolView(column, symbol, 30, kOrange), 0, Qt::AlignVCenter);
    QLabel *heading = textLabel(column, title, TextStyle::title3);
    heading->setObjectName(screen->objectName() + QStringLiteral(".title"));
    header->addWidget(heading, 1, Qt::AlignVCenter);
    rows->addLayout(header);

    scroll->setWidget(page);
    return rows;
}

// A small filled circle: the running state of a session.
class Dot : public QWidget {
public:
    Dot(QWidget *parent, QColor color)
        : QWidget(parent)
        , m_color(color)
    {
        setFixedSize(8, 8);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(m_color);
        p.drawEllipse(rect());
    }

private:
    QColor m_color;
};


// A session row: the whole rectangle takes clicks.
class SessionRowButton : public QAbstractButton {
public:
    explicit SessionRowButton(QWidget *parent)
        : QAbstractButton(parent)
    {
        setCursor(Qt::PointingHandCursor);
        setAttribute(Qt::WA_Hover);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    }
    QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QSize(200, 40); }
    QSize minimumSizeHint() const override { return layout() ? layout()->minimumSize() : QSize(100, 30); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        if (!isEnabled() || !(underMouse() || isDown() || hasFocus()))
            return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QColor fill = palette().color(QPalette::WindowText);
        fill.setAlphaF(isDown() ? 0.12 : 0.06);
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 6, 6);
    }
};

} // namespace

// --- session picker

QuorlSessionPicker::QuorlSessionPicker(QList<QuorlSessionInfo> sessions,
                                       std::function<void(const QString &)> onSelect,
                                       std::function<void()> onDisconnect, QWidget *parent)
    : QWidget(parent)
    , m_sessions(std::move(sessions))
    , m_onSelect(std::move(onSelect))
    , m_onDisconnect(std::move(onDisconnect))
{
    setObjectName(QStringLiteral("quorl.session.picker"));
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 32, 0, 24);
    stack->setSpacing(0);

    auto *header = new QVBoxLayout;
    header->setSpacing(6);
    header->addWidget(new SymbolView(this, Symbol::sessionStack, 36, toneColor(this, Tone::secondary)), 0,
                      Qt::AlignHCenter);
    QLabel *title = textLabel(this, tr("Choose a quorl session"), TextStyle::headline);
    title->setAlignment(Qt::AlignHCenter);
    header->addWidget(title);
    QLabel *subtitle =
        textLabel(this, tr("This host runs more than one quorl session."), TextStyle::subheadline, Tone::secondary);
    subtitle->setAlignment(Qt::AlignHCenter);
    header->addWidget(subtitle);
    header->addSpacing(12);
    stack->addLayout(header);

    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("quorl.session.list"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setMaximumWidth(520);
    auto *list = new QWidget(scroll);
    list->setObjectName(QStringLiteral("quorl.session.rows"));
    // The list draws no background of its own.
    scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget, QWidget#quorl\\.session\\.rows "
                                         "{ background: transparent; }"));
    auto *rows = new QVBoxLayout(list);
    rows->setContentsMargins(8, 4, 8, 4);
    rows->setSpacing(2);
    // In the order given, never sorted.
    for (const QuorlSessionInfo &session : m_sessions)
        rows->addWidget(makeRow(session, list));
    rows->addStretch(1);
    scroll->setWidget(list);
    auto *centre = new QHBoxLayout;
    centre->addStretch(1);
    centre->addWidget(scroll, 100);
    centre->addStretch(1);
    stack->addLayout(centre, 1);

    QPushButton *disconnect = screenButton(this, tr("Disconnect"), QStringLiteral("quorl.session.disconnect"), false,
                                           true, [this] { m_onDisconnect ? m_onDisconnect() : void(); });
    stack->addWidget(disconnect, 0, Qt::AlignHCenter);
}

bool QuorlSessionPicker::isRunning(const QuorlSessionInfo &session)
{
    return session.running.value_or(false);
}

bool QuorlSessionPicker::isDefault(const QuorlSessionInfo &session)
{
    return session.isDefault.value_or(false) || session.name == QLatin1String("default");
}

QWidget *QuorlSessionPicker::makeRow(const QuorlSessionInfo &session, QWidget *parent)
{
    const bool running = isRunning(session);
    auto *row = new SessionRowButton(parent);
    row->setObjectName(QStringLiteral("quorl.session.") + session.name);
    row->setAccessibleName(session.name);
    row->setEnabled(running);
    auto *line = new QHBoxLayout(row);
    line->setContentsMargins(10, 8, 10, 8);
    line->setSpacing(10);
    QColor gray(142, 142, 147);
    gray.setAlphaF(0.5);
    line->addWidget(new Dot(row, running ? kGreen : gray), 0, Qt::AlignVCenter);

    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto *nameLine = new QHBoxLayout;
    nameLine->setSpacing(6);
    QLabel *name = textLabel(row, session.name, TextStyle::body, running ? Tone::primary : Tone::tertiary);
    name->setObjectName(QStringLiteral("quorl.session.name"));
    name->setWordWrap(false);
    QFont nameFont = name->font();
    nameFont.setWeight(QFont::Medium);
    name->setFont(nameFont);
    nameLine->addWidget(name);
    if (isDefault(session)) {
        QLabel *badge = textLabel(row, tr("default"), TextStyle::caption2);
        badge->setObjectName(QStringLiteral("quorl.session.default"));
        badge->setWordWrap(false);
        QColor fill = toneColor(row, Tone::secondary);
        fill.setAlphaF(0.2);
        badge->setStyleSheet(QStringLiteral("QLabel { background: rgba(%1,%2,%3,%4); border-radius: 7px; padding: 1px 5px; }")
                                 .arg(QString::number(fill.red()), QString::number(fill.green()),
                                      QString::number(fill.blue()), QString::number(fill.alphaF())));
        nameLine->addWidget(badge);
    }
    nameLine->addStretch(1);
    texts->addLayout(nameLine);
    if (session.sessionDir) {
        auto *dir = new workspace::ElidedLabel(*session.sessionDir, Qt::ElideMiddle, row);
        dir->setAccessibleName(*session.sessionDir);
        dir->setToolTip(*session.sessionDir);
        dir->setMinimumWidth(40);
        dir->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        dir->setObjectName(QStringLiteral("quorl.session.dir"));
        dir->setFont(styledFont(row, TextStyle::caption));
        setTone(dir, Tone::secondary);
        texts->addWidget(dir);
    }
    line->addLayout(texts, 1);
    QLabel *status = textLabel(row, running ? tr("Running") : tr("Stopped"), TextStyle::caption,
                               running ? Tone::secondary : Tone::tertiary);
    status->setObjectName(QStringLiteral("quorl.session.status"));
    status->setWordWrap(false);
    line->addWidget(status, 0, Qt::AlignVCenter);

    connect(row, &QAbstractButton::clicked, this, [this, name = session.name] {
        if (m_onSelect)
            m_onSelect(name);
    });
    return row;
}

// --- quorl missing

QuorlMissingView::QuorlMissingView(QStringList searchedPaths, std::function<void()> onPlainTerminal,
                                   std::function<void()> onDisconnect, QWidget *parent)
    : QWidget(parent)
    , m_onPlainTerminal(std::move(onPlainTerminal))
    , m_onDisconnect(std::move(onDisconnect))
{
    setObjectName(QStringLiteral("quorl.missing"));
    QVBoxLayout *rows = makeFrame(this, Symbol::question, tr("quorl wasn't found on this host"));
    QWidget *column = rows->parentWidget();
    rows->addWidget(textLabel(column,
                              tr("Kestrow is built around quorl. Without quorl on the server there is little benefit to "
                                 "using this app — consider installing quorl, or use another terminal app instead."),
                              TextStyle::body));
    rows->addWidget(textLabel(column,
                              tr("If quorl is installed somewhere else, make it reachable from a non-interactive login "
                                 "of this account: symlink it into ~/.local/bin, or add its directory to PATH in "
                                 "~/.profile (shell rc files like ~/.zshrc are not read). Kestrow looked in:"),
                              TextStyle::body));
    QLabel *paths = textLabel(column, searchedPaths.join(QStringLiteral("  ")), TextStyle::monoFootnote,
                              Tone::secondary, true);
    paths->setObjectName(QStringLiteral("quorl.missing.paths"));
    rows->addWidget(paths);

    auto *link = new QLabel(column);
    link->setObjectName(QStringLiteral("quorl.missing.link"));
    link->setFont(styledFont(column, TextStyle::subheadline));
    link->setTextFormat(Qt::RichText);
    const QString address = siteAddress();
    link->setText(QStringLiteral("<a href=\"%1\">%2</a>")
                      .arg(address.toHtmlEscaped(), (tr("Learn more at ") + address).toHtmlEscaped()));
    link->setTextInteractionFlags(Qt::TextBrowserInteraction);
    connect(link, &QLabel::linkActivated, this, [](const QString &url) { QDesktopServices::openUrl(QUrl(url)); });
    rows->addWidget(link);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    buttons->setContentsMargins(0, 6, 0, 0);
    buttons->addWidget(screenButton(column, tr("Open a plain terminal anyway"), QStringLiteral("quorl.missing.plain"),
                                    true, false, [this] { m_onPlainTerminal ? m_onPlainTerminal() : void(); }));
    buttons->addWidget(screenButton(column, tr("Disconnect"), QStringLiteral("quorl.missing.disconnect"), false, true,
                                    [this] { m_onDisconnect ? m_onDisconnect() : void(); }));
    buttons->addStretch(1);
    rows->addLayout(buttons);
}

QStringList QuorlMissingView::searchedPaths(const std::optional<QString> &quorlBinDir)
{
    // The command prefix quorl runs with on a host, "~" for the home folder.
    QStringList paths{QStringLiteral("~/.local/bin"), QStringLiteral("~/.cargo/bin"), QStringLiteral("~/bin"),
                      QStringLiteral("/opt/homebrew/bin"), QStringLiteral("/usr/local/bin"), QStringLiteral("/usr/bin"),
                      QStringLiteral("/bin")};
    if (quorlBinDir)
        paths << *quorlBinDir;
    return paths;
}

QString QuorlMissingView::siteAddress()
{
    return QStringLiteral(KESTROW_QUORL_SITE_URL);
}

// --- version choice

QuorlVersionChoiceView::QuorlVersionChoiceView(QuorlVersionChoice::Question question,
                                               std::function<void(QuorlVersionChoice::Pick)> onChoose,
                                               std::function<void()> onDisconnect, QWidget *parent)
    : QWidget(parent)
    , m_question(std::move(question))
    , m_onChoose(std::move(onChoose))
    , m_onDisconnect(std::move(onDisconnect))
{
    setObjectName(QStringLiteral("quorl.version"));
    QVBoxLayout *rows =
        makeFrame(this, Symbol::circlePath, tr("The installed quorl is older than Kestrow' built-in one"));
    QWidget *column = rows->parentWidget();

    auto *facts = new QVBoxLayout;
    facts->setSpacing(4);
    facts->addWidget(textLabel(column, tr("Installed: quorl ") + m_question.installedVersion, TextStyle::body));
    QLabel *path = textLabel(column, m_question.installedPath, TextStyle::monoFootnote, Tone::secondary, true);
    path->setObjectName(QStringLiteral("quorl.version.path"));
    facts->addWidget(path);
    facts->addSpacing(6);
    facts->addWidget(textLabel(column, tr("Built-in: quorl ") + m_question.bundledVersion, TextStyle::body));
    rows->addLayout(facts);

    rows->addWidget(textLabel(
        column,
        tr("A quorl server that is already running keeps running either way; if its version stops matching the quorl "
           "Kestrow uses, Kestrow shows how to restart or update it. This picks which quorl Kestrow runs on this "
           "computer, and which one starts a server when none is running. Kestrow remembers your choice for this "
           "installed version."),
        TextStyle::body, Tone::secondary));

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    buttons->setContentsMargins(0, 6, 0, 0);
    m_installed = screenButton(column, tr("Use Installed quorl ") + m_question.installedVersion,
                               QStringLiteral("quorl.version.installed"), true, false, [this] {
                                   if (m_onChoose)
                                       m_onChoose(QuorlVersionChoice::Pick::installed);
                               });
    m_installed->setDefault(true);
    buttons->addWidget(m_installed);
    buttons->addWidget(screenButton(column, tr("Use Built-in quorl ") + m_question.bundledVersion,
                                    QStringLiteral("quorl.version.bundled"), false, false, [this] {
                                        if (m_onChoose)
                                            m_onChoose(QuorlVersionChoice::Pick::bundled);
                                    }));
    // No identifier of its own, as on the other screens' Disconnect.
    buttons->addWidget(
        screenButton(column, tr("Disconnect"), QString(), false, true, [this] { m_onDisconnect ? m_onDisconnect() : void(); }));
    buttons->addStretch(1);
    rows->addLayout(buttons);
    // Return is the window's default action while the screen shows,
    // wherever the focus is: the installed quorl.
    for (const int key : {int(Qt::Key_Return), int(Qt::Key_Enter)}) {
        auto *defaultAction = new QShortcut(QKeySequence(key), this);
        defaultAction->setContext(Qt::WindowShortcut);
        connect(defaultAction, &QShortcut::activated, m_installed, &QPushButton::click);
    }
}

} // namespace kestrow
