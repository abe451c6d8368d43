#include "connect/ConnectionSheet.h"

#include "connections/SavedConnectionsManager.h"
#include "keys/SSHKeyManager.h"
#include "link/app/GosswayKeyManager.h"
#include "platform/SegmentAccessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QAbstractItemView>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFocusEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

namespace kestrow {

using Field = ConnectFormCheck::Field;
using Severity = ConnectFormCheck::Severity;
using Transport = SavedConnection::Transport;
using AuthType = ConnectionSheetModel::AuthType;

namespace {

const QColor kRed(0xd7, 0x26, 0x2e);
const QColor kOrange(0xd9, 0x7a, 0x00);
const QColor kGreen(0x1f, 0x9d, 0x3a);

QString fieldName(Field field)
{
    switch (field) {
    case Field::Host: return QStringLiteral("host");
    case Field::Port: return QStringLiteral("port");
    case Field::Identity: return QStringLiteral("identity");
    case Field::Username: return QStringLiteral("username");
    case Field::Password: return QStringLiteral("password");
    case Field::Key: return QStringLiteral("key");
    }
    return {};
}

// Fills the widget's background with the colour at the given opacity, or
// clears it.
void tint(QWidget *w, std::optional<QColor> colour, double opacity)
{
    if (!colour) {
        w->setAutoFillBackground(false);
        return;
    }
    QColor c = *colour;
    c.setAlphaF(opacity);
    QPalette p = w->palette();
    p.setColor(QPalette::Window, c);
    w->setPalette(p);
    w->setAutoFillBackground(true);
}

QLabel *caption(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, p.color(QPalette::PlaceholderText));
    label->setPalette(p);
    QFont f = label->font();
    f.setPointSizeF(f.pointSizeF() * 0.9);
    label->setFont(f);
    return label;
}

// A tinted label row: an icon glyph and wrapped text in one colour.
QLabel *statusRow(const QString &objectName, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setContentsMargins(8, 6, 8, 6);
    label->setVisible(false);
    return label;
}

void setStatus(QLabel *label, const QString &glyph, const QString &text, const QColor &colour, double opacity,
               const QString &spoken, bool bold = false)
{
    label->setText(glyph + QStringLiteral("  ") + text);
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, colour);
    label->setPalette(p);
    QFont f = label->font();
    f.setBold(bold);
    label->setFont(f);
    tint(label, colour, opacity);
    label->setAccessibleName(spoken);
    label->setVisible(true);
}

QWidget *section(QVBoxLayout *form, const QString &header, QWidget *parent, QLabel **headerLabel = nullptr)
{
    auto *box = new QWidget(parent);
    auto *layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 6, 0, 6);
    layout->setSpacing(4);
    if (!header.isEmpty()) {
        auto *h = new QLabel(header, box);
        h->setTextFormat(Qt::PlainText);
        QFont f = h->font();
        f.setBold(true);
        h->setFont(f);
        layout->addWidget(h);
        if (headerLabel)
            *headerLabel = h;
    }
    form->addWidget(box);
    return box;
}

QVBoxLayout *sectionLayout(QWidget *box)
{
    return static_cast<QVBoxLayout *>(box->layout());
}

// A labelled row: the label on the left, the control filling the rest.
QWidget *labelled(QLabel *label, QWidget *control, QWidget *parent)
{
    auto *row = new QWidget(parent);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(4, 2, 4, 2);
    label->setParent(row);
    label->setBuddy(control);
    label->setMinimumWidth(96);
    layout->addWidget(label);
    control->setParent(row);
    layout->addWidget(control, 1);
    return row;
}

class NamedComboAccessible : public QAccessibleWidget {
public:
    explicit NamedComboAccessible(QComboBox *combo)
        : QAccessibleWidget(combo, QAccessible::ComboBox)
    {
    }
    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name)
            return combo()->accessibleName();
        if (t == QAccessible::Value)
            return combo()->currentText();
        return QAccessibleWidget::text(t);
    }
    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.expandable = true;
        s.expanded = combo()->view() && combo()->view()->isVisible();
        return s;
    }
    QStringList actionNames() const override { return {showMenuAction(), pressAction()}; }
    void doAction(const QString &name) override
    {
        if ((name == showMenuAction() || name == pressAction()) && combo()->isEnabled())
            combo()->showPopup();
    }

private:
    QComboBox *combo() const { return static_cast<QComboBox *>(widget()); }
};

QAccessibleInterface *namedComboFactory(const QString &key, QObject *object)
{
    if (!object || !object->isWidgetType())
        return nullptr;
    if (key == QLatin1String("kestrow::NamedComboBox"))
        return new NamedComboAccessible(static_cast<QComboBox *>(object));
    return nullptr;
}

void installSheetAccessibility()
{
    static const bool installed = [] {
        QAccessible::installFactory(namedComboFactory);
        return true;
    }();
    (void)installed;
}

QPushButton *segment(const QString &text, QButtonGroup *group, int id, QWidget *parent)
{
    auto *b = new SegmentButton(text, parent);
    b->setCheckable(true);
    markAsSegment(b);
    b->setAutoDefault(false);
    group->addButton(b, id);
    return b;
}

void setComboTo(QComboBox *combo, const QVariant &data)
{
    const int index = combo->findData(data);
    QSignalBlocker block(combo);
    combo->setCurrentIndex(index < 0 ? 0 : index);
}

void setText(QLineEdit *edit, const QString &text)
{
    if (edit->text() == text)
        return;
    QSignalBlocker block(edit);
    edit->setText(text);
}

QVariant idData(const std::optional<QUuid> &id)
{
    return id ? QVariant(id->toString()) : QVariant(QString());
}

std::optional<QUuid> idFrom(const QVariant &data)
{
    const QString text = data.toString();
    if (text.isEmpty())
        return std::nullopt;
    return QUuid::fromString(text);
}

// A text the sheet put in a field (the port's "22", a name read from a
// saved connection) is selected when the field takes the focus, by the
// mouse too, so that typing replaces it rather than adding to it. Once the
// user has typed in the field, a click only places the cursor.
class SelectPrefill : public QObject {
public:
    explicit SelectPrefill(QLineEdit *field)
        : QObject(field)
        , m_field(field)
    {
        field->installEventFilter(this);
        connect(field, &QLineEdit::textEdited, this, [this] { m_edited = true; });
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_field && event->type() == QEvent::FocusIn && !m_edited && !m_field->text().isEmpty()) {
            const auto reason = static_cast<QFocusEvent *>(event)->reason();
            if (reason != Qt::PopupFocusReason && reason != Qt::ActiveWindowFocusReason) {
                // After the press that gave the focus has placed the cursor.
                QTimer::singleShot(0, m_field, [field = m_field] {
                    if (field->hasFocus())
                        field->selectAll();
                });
            }
        }
        return false;
    }

private:
    QLineEdit *m_field;
    bool m_edited = false;
};

} // namespace

SegmentButton::SegmentButton(const QString &text, QWidget *parent)
    : QPushButton(text, parent)
{
    installSheetAccessibility();
}

NamedComboBox::NamedComboBox(QWidget *parent)
    : QComboBox(parent)
{
    installSheetAccessibility();
}

ConnectionSheet::ConnectionSheet(ConnectionSheetServices services, std::optional<SavedConnection> editing,
                                 std::optional<SavedConnection> prefill, std::function<void()> showSettings,
                                 QWidget *parent)
    : QDialog(parent)
    , m_model(new ConnectionSheetModel(std::move(services), std::move(editing), std::move(prefill), this))
    , m_showSettings(std::move(showSettings))
{
    setObjectName(QStringLiteral("connection.sheet"));
    setModal(true);
    build();
    connect(m_model, &ConnectionSheetModel::changed, this, &ConnectionSheet::render);
    connect(m_model, &ConnectionSheetModel::revealRequested, this, &ConnectionSheet::reveal);
    connect(m_model, &ConnectionSheetModel::closed, this, [this] { done(QDialog::Accepted); });
    render();
}

QWidget *ConnectionSheet::fieldWidget(Field field) const
{
    return m_fieldRows.value(int(field));
}

QWidget *ConnectionSheet::issueRow(Field field)
{
    QLabel *label = statusRow(QStringLiteral("connection.issue.") + fieldName(field), this);
    m_issueRows.insert(int(field), label);
    return label;
}

// The title, the scrolling form (one section a part of the screen, in order) and the toolbar.
void ConnectionSheet::build()
{
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    m_title = new QLabel(this);
    m_title->setObjectName(QStringLiteral("connection.title"));
    m_title->setTextFormat(Qt::PlainText);
    m_title->setAlignment(Qt::AlignCenter);
    m_title->setContentsMargins(12, 10, 12, 6);
    QFont tf = m_title->font();
    tf.setBold(true);
    m_title->setFont(tf);
    outer->addWidget(m_title);

    QVBoxLayout *form = buildScrollingForm(outer);
    QWidget *content = m_scroll->widget();
    buildBanners(form, content);
    buildPaste(form, content);
    buildRecent(form, content);
    buildMyComputer(form, content);
    buildName(form, content);
    buildTransport(form, content);
    buildServer(form, content);
    buildNotifications(form, content);
    buildAuthentication(form, content);
    form->addStretch(1);
    buildToolbar(outer);
    wireTextFields();
}

QVBoxLayout *ConnectionSheet::buildScrollingForm(QVBoxLayout *outer)
{
    m_scroll = new QScrollArea(this);
    m_scroll->setObjectName(QStringLiteral("connection.form"));
    // The form's controls take the focus (and scroll into view with it); the
    // area itself would be a stop without a name that shows nothing.
    m_scroll->setFocusPolicy(Qt::NoFocus);
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *content = new QWidget(m_scroll);
    auto *form = new QVBoxLayout(content);
    form->setContentsMargins(16, 4, 16, 8);
    form->setSpacing(6);
    m_scroll->setWidget(content);
    outer->addWidget(m_scroll, 1);
    return form;
}

// The form's issues and the keychain's problem, above everything.
void ConnectionSheet::buildBanners(QVBoxLayout *form, QWidget *content)
{
    m_banner = statusRow(QStringLiteral("connection.issues"), content);
    form->addWidget(m_banner);
    m_keychainProblem = statusRow(QStringLiteral("connection.keychainProblem"), content);
    form->addWidget(m_keychainProblem);
}

// A connection block pasted from the clipboard fills in the form.
void ConnectionSheet::buildPaste(QVBoxLayout *form, QWidget *content)
{
    m_pasteSection = section(form, {}, content);
    auto *row = new QWidget(m_pasteSection);
    auto *h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(12);
    auto *paste = new QPushButton(tr("Paste"), row);
    paste->setObjectName(QStringLiteral("connection.paste"));
    paste->setAutoDefault(false);
    paste->setAccessibleName(tr("Paste connection block"));
    h->addWidget(paste);
    h->addWidget(caption(tr("Got a connection block (JSON)? Paste it to fill in everything below, keys included."),
                         row),
                 1);
    sectionLayout(m_pasteSection)->addWidget(row);
    m_pasteResult = statusRow(QStringLiteral("connection.pasteResult"), m_pasteSection);
    sectionLayout(m_pasteSection)->addWidget(m_pasteResult);
    connect(paste, &QPushButton::clicked, this, [this] {
        const QString text = QApplication::clipboard()->text();
        if (text.isEmpty())
            return;
        // Applied in a step of its own, after the click has been handled.
        QTimer::singleShot(0, this, [this, text] { (void)m_model->applyPastedText(text, false); });
    });
}

// A saved connection to start from.
void ConnectionSheet::buildRecent(QVBoxLayout *form, QWidget *content)
{
    m_recentSection = section(form, tr("Recent"), content);
    m_recent = new NamedComboBox(m_recentSection);
    m_recent->setAccessibleName(tr("Saved Connection"));
    sectionLayout(m_recentSection)->addWidget(labelled(new QLabel(tr("Saved Connection")), m_recent, m_recentSection));
    connect(m_recent, &QComboBox::activated, this, [this](int index) {
        const auto id = idFrom(m_recent->itemData(index));
        std::optional<SavedConnection> picked;
        if (id && m_model->services().savedConnections)
            picked = m_model->services().savedConnections->connection(*id);
        m_model->setSelectedSaved(picked);
    });
}

// This computer: its name, the Gossway identity to reach it with and its state.
void ConnectionSheet::buildMyComputer(QVBoxLayout *form, QWidget *content)
{
    m_myMacSection = section(form, tr("My Computer"), content);
    auto *layout = sectionLayout(m_myMacSection);
    m_myMacName = new QLabel(m_myMacSection);
    m_myMacName->setTextFormat(Qt::PlainText);
    layout->addWidget(labelled(new QLabel(tr("Computer")), m_myMacName, m_myMacSection));
    m_myMacIdentity = new NamedComboBox(m_myMacSection);
    m_myMacIdentity->setAccessibleName(tr("Identity"));
    layout->addWidget(labelled(new QLabel(tr("Identity")), m_myMacIdentity, m_myMacSection));
    m_myMacStatus = new QLabel(m_myMacSection);
    m_myMacStatus->setObjectName(QStringLiteral("connection.myMac.status"));
    m_myMacStatus->setTextFormat(Qt::PlainText);
    layout->addWidget(m_myMacStatus);
    layout->addWidget(caption(tr("Log in with the computer's account; its SSH server (sshd) must be running. "
                                 "Your devices' Gossway keys reach the computer through Sync, which can take a "
                                 "minute."),
                              m_myMacSection));
    connect(m_myMacIdentity, &QComboBox::activated, this,
            [this](int i) { m_model->setGosswayKeyId(idFrom(m_myMacIdentity->itemData(i))); });
}

void ConnectionSheet::buildName(QVBoxLayout *form, QWidget *content)
{
    m_nameSection = section(form, tr("Name"), content);
    m_name = new QLineEdit(m_nameSection);
    m_name->setAccessibleName(tr("Name"));
    sectionLayout(m_nameSection)->addWidget(m_name);
    connect(m_name, &QLineEdit::textEdited, m_model, &ConnectionSheetModel::setName);
}

// Direct SSH or Gossway, with what Gossway means.
void ConnectionSheet::buildTransport(QVBoxLayout *form, QWidget *content)
{
    m_transportSection = section(form, {}, content);
    auto *row = new QWidget(m_transportSection);
    auto *h = new QHBoxLayout(row);
    h->setContentsMargins(4, 0, 4, 0);
    h->setSpacing(0);
    auto *label = new QLabel(tr("Connection"), row);
    label->setMinimumWidth(96);
    h->addWidget(label);
    m_transport = new QButtonGroup(this);
    auto *direct = segment(tr("Direct SSH"), m_transport, int(Transport::Direct), row);
    auto *gossway = segment(tr("Gossway"), m_transport, int(Transport::Gossway), row);
    direct->setObjectName(QStringLiteral("connection.transport.direct"));
    gossway->setObjectName(QStringLiteral("connection.transport.gossway"));
    label->setBuddy(direct);
    h->addWidget(direct, 1);
    h->addWidget(gossway, 1);
    sectionLayout(m_transportSection)->addWidget(row);
    m_transportFooter = caption(
        tr("Gossway reaches the server through the data plane of an outside relay network, without an account "
           "there. The server runs `gossway serve 22` (or `no-auth-ssh`) and shares its `qv…` address, or "
           "publishes that address in DNS as a TXT record `gossway=qv…`. Traffic is WireGuard-encrypted end to "
           "end, and moves from the relay to a direct path when possible. A DNS name is public, so a server "
           "published that way must restrict its clients with `--allow` (or require SSH keys), never plain "
           "`no-auth-ssh`."),
        m_transportSection);
    sectionLayout(m_transportSection)->addWidget(m_transportFooter);
    connect(m_transport, &QButtonGroup::idClicked, this,
            [this](int id) { m_model->setTransport(Transport(id)); });
}

// Host, port and, over Gossway, the identity.
void ConnectionSheet::buildServer(QVBoxLayout *form, QWidget *content)
{
    m_serverSection = section(form, tr("Server"), content, &m_serverHeader);
    auto *layout = sectionLayout(m_serverSection);
    m_host = new QLineEdit(m_serverSection);
    m_host->setObjectName(QStringLiteral("connection.field.host"));
    m_hostLabel = new QLabel(tr("Host"));
    QWidget *hostRow = labelled(m_hostLabel, m_host, m_serverSection);
    m_fieldRows.insert(int(Field::Host), hostRow);
    layout->addWidget(hostRow);
    layout->addWidget(issueRow(Field::Host));
    m_hostHint = new QLabel(m_serverSection);
    m_hostHint->setObjectName(QStringLiteral("connection.hostHint"));
    m_hostHint->setTextFormat(Qt::PlainText);
    m_hostHint->setWordWrap(true);
    layout->addWidget(m_hostHint);
    m_port = new QLineEdit(m_serverSection);
    m_port->setObjectName(QStringLiteral("connection.field.port"));
    m_port->setPlaceholderText(QStringLiteral("22"));
    m_port->setAlignment(Qt::AlignRight);
    m_portLabel = new QLabel(tr("Port"));
    QWidget *portRow = labelled(m_portLabel, m_port, m_serverSection);
    m_fieldRows.insert(int(Field::Port), portRow);
    layout->addWidget(portRow);
    layout->addWidget(issueRow(Field::Port));
    m_identity = new NamedComboBox(m_serverSection);
    m_identity->setAccessibleName(tr("Identity"));
    m_identityRow = labelled(new QLabel(tr("Identity")), m_identity, m_serverSection);
    m_fieldRows.insert(int(Field::Identity), m_identityRow);
    layout->addWidget(m_identityRow);
    layout->addWidget(issueRow(Field::Identity));
    m_createGosswayKey = new QPushButton(tr("Create a Gossway key in Settings"), m_serverSection);
    m_createGosswayKey->setFlat(true);
    m_createGosswayKey->setAutoDefault(false);
    layout->addWidget(m_createGosswayKey);
    connect(m_host, &QLineEdit::textEdited, m_model, &ConnectionSheetModel::setHost);
    connect(m_port, &QLineEdit::textEdited, m_model, &ConnectionSheetModel::setPort);
    connect(m_identity, &QComboBox::activated, this,
            [this](int i) { m_model->setGosswayKeyId(idFrom(m_identity->itemData(i))); });
    connect(m_createGosswayKey, &QPushButton::clicked, this, [this] {
        if (m_showSettings)
            m_showSettings();
    });
}

void ConnectionSheet::buildNotifications(QVBoxLayout *form, QWidget *content)
{
    QWidget *box = section(form, {}, content);
    m_notify = new QCheckBox(tr("Agent notifications"), box);
    sectionLayout(box)->addWidget(m_notify);
    sectionLayout(box)->addWidget(caption(tr("Tell this device when a coding agent in quorl on this host waits "
                                             "for input or finishes. Needs python3 on the host."),
                                          box));
    connect(m_notify, &QCheckBox::toggled, m_model, &ConnectionSheetModel::setNotifyEnabled);
}

// User name, method and its credential, the key and agent forwarding.
void ConnectionSheet::buildAuthentication(QVBoxLayout *form, QWidget *content)
{
    QWidget *box = section(form, tr("Authentication"), content);
    auto *layout = sectionLayout(box);
    buildCredentials(box, layout);
    buildKeyPicker(box, layout);
    buildAgentForwarding(box, layout);

    m_noneText = caption(tr("For servers started with `gossway serve no-auth-ssh`: the tunnel’s WireGuard key is "
                            "the credential, so SSH itself asks for nothing."),
                         box);
    layout->addWidget(m_noneText);
}

// The user name, the method and the password.
void ConnectionSheet::buildCredentials(QWidget *box, QVBoxLayout *layout)
{
    m_username = new QLineEdit(box);
    m_username->setObjectName(QStringLiteral("connection.field.username"));
    QWidget *userRow = labelled(new QLabel(tr("Username")), m_username, box);
    m_fieldRows.insert(int(Field::Username), userRow);
    layout->addWidget(userRow);
    layout->addWidget(issueRow(Field::Username));

    auto *methodRow = new QWidget(box);
    auto *h = new QHBoxLayout(methodRow);
    h->setContentsMargins(4, 0, 4, 0);
    h->setSpacing(0);
    auto *methodLabel = new QLabel(tr("Method"), methodRow);
    methodLabel->setMinimumWidth(96);
    h->addWidget(methodLabel);
    m_method = new QButtonGroup(this);
    for (AuthType type : {AuthType::Password, AuthType::PrivateKey, AuthType::None}) {
        auto *b = segment(SavedConnection::authTypeText(type), m_method, int(type), methodRow);
        b->setObjectName(QStringLiteral("connection.method.") + QString::number(int(type)));
        h->addWidget(b, 1);
    }
    methodLabel->setBuddy(m_method->button(int(AuthType::Password)));
    layout->addWidget(methodRow);
    connect(m_method, &QButtonGroup::idClicked, this, [this](int id) { m_model->setAuthType(AuthType(id)); });

    m_password = new QLineEdit(box);
    m_password->setObjectName(QStringLiteral("connection.field.password"));
    m_password->setEchoMode(QLineEdit::Password);
    m_passwordLabel = new QLabel(tr("Password"));
    m_passwordRow = labelled(m_passwordLabel, m_password, box);
    m_fieldRows.insert(int(Field::Password), m_passwordRow);
    layout->addWidget(m_passwordRow);
    layout->addWidget(issueRow(Field::Password));
}

// The private key, or a way to add one when there are none.
void ConnectionSheet::buildKeyPicker(QWidget *box, QVBoxLayout *layout)
{
    m_keyRow = new QWidget(box);
    auto *kh = new QHBoxLayout(m_keyRow);
    kh->setContentsMargins(4, 2, 4, 2);
    auto *keyLabel = new QLabel(tr("Key"), m_keyRow);
    keyLabel->setMinimumWidth(96);
    kh->addWidget(keyLabel);
    m_key = new NamedComboBox(m_keyRow);
    m_key->setAccessibleName(tr("Key"));
    keyLabel->setBuddy(m_key);
    kh->addWidget(m_key, 1);
    m_noKeys = new QLabel(tr("No keys"), m_keyRow);
    m_noKeys->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    kh->addWidget(m_noKeys, 1);
    m_fieldRows.insert(int(Field::Key), m_keyRow);
    layout->addWidget(m_keyRow);
    layout->addWidget(issueRow(Field::Key));
    m_addKey = new QPushButton(tr("Add a key in Settings"), box);
    m_addKey->setFlat(true);
    m_addKey->setAutoDefault(false);
    layout->addWidget(m_addKey);
    connect(m_key, &QComboBox::activated, this,
            [this](int i) { m_model->setSelectedKeyId(idFrom(m_key->itemData(i))); });
    connect(m_addKey, &QPushButton::clicked, this, [this] {
        if (m_showSettings)
            m_showSettings();
    });
}

void ConnectionSheet::buildAgentForwarding(QWidget *box, QVBoxLayout *layout)
{
    m_agentForwarding = new QCheckBox(tr("Forward SSH agent"), box);
    m_agentForwarding->setObjectName(QStringLiteral("connection.agentForwarding"));
    layout->addWidget(m_agentForwarding);
    m_agentAsk = new QCheckBox(tr("Ask before first use"), box);
    layout->addWidget(m_agentAsk);
    m_agentSource = new NamedComboBox(box);
    m_agentSource->setAccessibleName(tr("Keys"));
    m_agentSource->addItem(tr("Kestrow keys"), int(AgentSource::App));
    m_agentSource->addItem(tr("System ssh-agent"), int(AgentSource::System));
    m_agentSourceRow = labelled(new QLabel(tr("Keys")), m_agentSource, box);
    layout->addWidget(m_agentSourceRow);
    m_agentHelp = caption(QString(), box);
    m_agentHelp->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(m_agentHelp);
    connect(m_agentForwarding, &QCheckBox::toggled, m_model, &ConnectionSheetModel::setAgentForwarding);
    // Ticking the box shows its options below it, often past the form's
    // bottom edge: bring them into sight, the box itself first.
    connect(m_agentForwarding, &QCheckBox::toggled, this, [this] {
        QTimer::singleShot(0, this, [this] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            if (m_agentHelp->isVisible())
                m_scroll->ensureWidgetVisible(m_agentHelp, 0, 8);
            m_scroll->ensureWidgetVisible(m_agentForwarding, 0, 8);
        });
    });
    connect(m_agentAsk, &QCheckBox::toggled, m_model, &ConnectionSheetModel::setAgentAskBeforeSigning);
    connect(m_agentSource, &QComboBox::activated, this, [this](int i) {
        m_model->setAgentSource(AgentSource(m_agentSource->itemData(i).toInt()));
    });
}

// The toolbar: Cancel (Escape) and the confirm button (Return).
void ConnectionSheet::buildToolbar(QVBoxLayout *outer)
{
    auto *bar = new QWidget(this);
    auto *buttons = new QHBoxLayout(bar);
    buttons->setContentsMargins(12, 8, 12, 10);
    m_cancel = new QPushButton(tr("Cancel"), bar);
    m_cancel->setObjectName(QStringLiteral("connection.cancel"));
    m_cancel->setAutoDefault(false);
    m_confirm = new QPushButton(bar);
    m_confirm->setObjectName(QStringLiteral("connection.connect"));
    m_confirm->setDefault(true);
    buttons->addWidget(m_cancel);
    buttons->addStretch(1);
    buttons->addWidget(m_confirm);
    outer->addWidget(bar);
    connect(m_cancel, &QPushButton::clicked, this, &ConnectionSheet::reject);
    connect(m_confirm, &QPushButton::clicked, this, [this] { (void)m_model->submit(); });
}

// Prefilled text is selected on focus; text fields report their edits and focus to the model.
void ConnectionSheet::wireTextFields()
{
    for (QLineEdit *field : {m_name, m_host, m_port, m_username}) {
        if (field)
            new SelectPrefill(field);
    }

    // Text fields report their focus to the model.
    for (auto [field, edit] : {std::pair{Field::Host, m_host}, std::pair{Field::Port, m_port},
                               std::pair{Field::Username, m_username}, std::pair{Field::Password, m_password}}) {
        connect(edit, &QLineEdit::textEdited, this, [this, field] { m_model->setFocus(field); });
    }
    connect(m_username, &QLineEdit::textEdited, m_model, &ConnectionSheetModel::setUsername);
    connect(m_password, &QLineEdit::textEdited, m_model, &ConnectionSheetModel::setPassword);
}

void ConnectionSheet::renderIssue(Field field)
{
    QLabel *row = m_issueRows.value(int(field));
    const auto issue = m_model->firstIssue(field);
    QWidget *fieldRow = m_fieldRows.value(int(field));
    if (!issue) {
        row->setVisible(false);
        if (fieldRow)
            tint(fieldRow, std::nullopt, 0);
        return;
    }
    const bool error = issue->severity == Severity::Error;
    const QColor colour = error ? kRed : kOrange;
    setStatus(row, error ? QStringLiteral("\u2716") : QStringLiteral("\u26A0"), issue->message, colour, 0.14,
              (error ? QStringLiteral("Error: ") : QStringLiteral("Warning: ")) + issue->message);
    if (fieldRow)
        tint(fieldRow, colour, 0.14);
}

// Shows the model's state: each part of the screen in the order of the form.
void ConnectionSheet::render()
{
    renderHeader();
    renderPasteAndRecent();
    renderMyComputer();
    renderServer();
    renderHostNote();
    renderAuthentication();
    renderKey();

    const auto &s = m_model->state();
    if (s.connectError && !m_alert)
        QTimer::singleShot(0, this, &ConnectionSheet::showConnectError);
}

// The title, the size, the confirm button and the banners.
void ConnectionSheet::renderHeader()
{
    const auto &s = m_model->state();
    setWindowTitle(m_model->sheetTitle());
    m_title->setText(m_model->sheetTitle());
    setFixedSize(440, m_model->sheetHeight());
    m_confirm->setText(m_model->confirmTitle());

    if (const auto banner = m_model->bannerText()) {
        const bool warning = m_model->bannerIsWarning();
        setStatus(m_banner, warning ? QStringLiteral("\u26A0") : QStringLiteral("\u2716"), *banner,
                  warning ? kOrange : kRed, 0.14, *banner, true);
    } else {
        m_banner->setVisible(false);
    }
    if (s.keychainProblem)
        setStatus(m_keychainProblem, QStringLiteral("\U0001F512"),
                  tr("The saved password could not be read: %1").arg(*s.keychainProblem), kOrange, 0.14,
                  tr("The saved password could not be read: %1").arg(*s.keychainProblem));
    else
        m_keychainProblem->setVisible(false);
}

// Paste and the saved connections, offered only for a new connection.
void ConnectionSheet::renderPasteAndRecent()
{
    const auto &s = m_model->state();
    const bool editing = m_model->editing().has_value();
    const bool myMac = m_model->isMyMac();
    m_pasteSection->setVisible(!editing && !myMac);
    if (s.pasteResult) {
        const bool ok = s.pasteResult->succeeded;
        setStatus(m_pasteResult, ok ? QStringLiteral("\u2714") : QStringLiteral("\u26D4"), s.pasteResult->message,
                  ok ? kGreen : kRed, 0.12, s.pasteResult->message);
    } else {
        m_pasteResult->setVisible(false);
    }

    const QList<SavedConnection> hosts =
        m_model->services().savedConnections ? m_model->services().savedConnections->hostConnections()
                                             : QList<SavedConnection>();
    m_recentSection->setVisible(!editing && !myMac && !hosts.isEmpty());
    {
        QSignalBlocker block(m_recent);
        m_recent->clear();
        m_recent->addItem(tr("New Connection"), QString());
        for (const SavedConnection &c : hosts)
            m_recent->addItem(c.name, c.id.toString());
        setComboTo(m_recent, idData(s.selectedSaved ? std::optional<QUuid>(s.selectedSaved->id) : std::nullopt));
    }
}

QList<GosswayKey> ConnectionSheet::gosswayKeys() const
{
    QList<GosswayKey> keys;
    if (m_model->services().gosswayKeys)
        keys = m_model->services().gosswayKeys->keys();
    return keys;
}

// A Gossway identity picker: the keys (and, for a server, a new key each
// time), with the model's choice selected.
void ConnectionSheet::fillIdentities(QComboBox *combo, bool withEphemeral, const QList<GosswayKey> &keys)
{
    QSignalBlocker block(combo);
    combo->clear();
    if (withEphemeral)
        combo->addItem(tr("Ephemeral (new key each time)"), QString());
    for (const GosswayKey &key : keys)
        combo->addItem(key.name + (key.isDefault ? QStringLiteral(" (default)") : QString()), key.id.toString());
    setComboTo(combo, idData(m_model->state().gosswayKeyId));
}

void ConnectionSheet::renderMyComputer()
{
    const bool myMac = m_model->isMyMac();
    m_myMacSection->setVisible(myMac);
    if (myMac) {
        m_myMacName->setText(m_model->myMacName());
        fillIdentities(m_myMacIdentity, false, gosswayKeys());
        const MyMacStatus status = m_model->myMacStatus();
        QColor colour = palette().color(QPalette::PlaceholderText);
        QString text = status.caption();
        switch (status.kind) {
        case MyMacStatus::Kind::ready: colour = kGreen; break;
        case MyMacStatus::Kind::remoteLoginOff: colour = kOrange; break;
        case MyMacStatus::Kind::blocked: colour = kRed; break;
        case MyMacStatus::Kind::waiting:
            colour = kOrange;
            text = QStringLiteral("\u23F3 Waiting for \u201C") + m_model->myMacName()
                + QStringLiteral("\u201D to allow this device\u2026");
            break;
        default: break;
        }
        m_myMacStatus->setText(text);
        QPalette p = m_myMacStatus->palette();
        p.setColor(QPalette::WindowText, colour);
        m_myMacStatus->setPalette(p);
    }
}

// The name, the transport and the server's fields.
void ConnectionSheet::renderServer()
{
    const auto &s = m_model->state();
    const bool editing = m_model->editing().has_value();
    const bool myMac = m_model->isMyMac();
    const bool gossway = s.transport == Transport::Gossway;
    m_nameSection->setVisible(editing);
    setText(m_name, s.name);
    m_name->setPlaceholderText(myMac ? m_model->myMacName() : s.username + u'@' + s.host);

    m_transportSection->setVisible(!myMac);
    m_serverSection->setVisible(!myMac);
    m_transport->button(int(s.transport))->setChecked(true);
    m_transportFooter->setVisible(gossway);
    m_serverHeader->setText(gossway ? tr("Gossway Server") : tr("Server"));
    m_hostLabel->setText(tr("Host"));
    m_host->setPlaceholderText(gossway ? tr("qv… address or build.example.com") : QString());
    m_host->setAccessibleName(gossway ? tr("qv… address or build.example.com") : tr("Host"));
    setText(m_host, s.host);
    m_portLabel->setText(gossway ? tr("Remote Port") : tr("Port"));
    m_port->setAccessibleName(m_portLabel->text());
    setText(m_port, s.port);
    m_identityRow->setVisible(gossway);
    const QList<GosswayKey> keys = gosswayKeys();
    fillIdentities(m_identity, true, keys);
    m_createGosswayKey->setVisible(gossway && keys.isEmpty());
}

// Each field's issue, then the host's note: its issue, else the Gossway hint.
void ConnectionSheet::renderHostNote()
{
    for (Field f : ConnectFormCheck::allFields())
        renderIssue(f);
    const auto hint = m_model->firstIssue(Field::Host) ? std::nullopt : m_model->gosswayHostHint();
    if (hint) {
        QColor colour = palette().color(QPalette::PlaceholderText);
        QString text;
        switch (hint->kind) {
        case GosswayDestinationKind::Kind::linkAddress:
            text = QStringLiteral("\u2714 ") + tr("Gossway address");
            break;
        case GosswayDestinationKind::Kind::dnsName:
            text = QStringLiteral("\U0001F310 ")
                + tr("DNS name — the gossway address is read from its \u201Cgossway=\u201D TXT record");
            break;
        case GosswayDestinationKind::Kind::invalid:
            text = QStringLiteral("\u26A0 ")
                + (hint->message.isEmpty() ? tr("Not a gossway address or DNS name.") : hint->message);
            colour = kOrange;
            break;
        }
        m_hostHint->setText(text);
        QPalette p = m_hostHint->palette();
        p.setColor(QPalette::WindowText, colour);
        m_hostHint->setPalette(p);
    }
    m_hostHint->setVisible(hint.has_value());
}

// Notifications, the user name, the method and the password.
void ConnectionSheet::renderAuthentication()
{
    const auto &s = m_model->state();
    const bool myMac = m_model->isMyMac();
    {
        QSignalBlocker block(m_notify);
        m_notify->setChecked(s.notifyEnabled);
    }
    setText(m_username, s.username);
    const auto types = m_model->availableAuthTypes();
    for (AuthType type : {AuthType::Password, AuthType::PrivateKey, AuthType::None})
        m_method->button(int(type))->setVisible(types.contains(type));
    m_method->button(int(s.authType))->setChecked(true);

    const bool password = s.authType == AuthType::Password;
    m_passwordRow->setVisible(password);
    m_passwordLabel->setText(myMac ? tr("Login password") : tr("Password"));
    m_password->setAccessibleName(m_passwordLabel->text());
    setText(m_password, s.password);
    if (!password)
        m_issueRows.value(int(Field::Password))->setVisible(false);
}

// The key picker and agent forwarding, shown for key authentication.
void ConnectionSheet::renderKey()
{
    const auto &s = m_model->state();
    const bool key = s.authType == AuthType::PrivateKey;
    QList<SSHKey> sshKeys;
    if (m_model->services().keyManager)
        sshKeys = m_model->services().keyManager->keys();
    m_keyRow->setVisible(key);
    m_key->setVisible(!sshKeys.isEmpty());
    m_noKeys->setVisible(sshKeys.isEmpty());
    {
        QSignalBlocker block(m_key);
        m_key->clear();
        m_key->addItem(tr("Select…"), QString());
        for (const SSHKey &k : sshKeys)
            m_key->addItem(k.name + QStringLiteral(" (") + k.keyType + u')', k.id.toString());
        setComboTo(m_key, idData(s.selectedKeyId));
    }
    if (!key)
        m_issueRows.value(int(Field::Key))->setVisible(false);
    m_addKey->setVisible(key && sshKeys.isEmpty());
    m_agentForwarding->setVisible(key);
    {
        QSignalBlocker b1(m_agentForwarding), b2(m_agentAsk);
        m_agentForwarding->setChecked(s.agentForwarding);
        m_agentAsk->setChecked(s.agentAskBeforeSigning);
    }
    m_agentAsk->setVisible(key && s.agentForwarding);
    m_agentSourceRow->setVisible(key && m_model->showsAgentSourcePicker());
    setComboTo(m_agentSource, int(s.agentSource));
    m_agentHelp->setText(m_model->agentForwardingHelp());
    m_agentHelp->setVisible(key && s.agentForwarding);
    m_noneText->setVisible(s.authType == AuthType::None);
}

void ConnectionSheet::showConnectError()
{
    const auto error = m_model->state().connectError;
    if (!error || m_alert)
        return;
    m_alert = new QMessageBox(QMessageBox::Warning, tr("Can't Connect"), *error, QMessageBox::NoButton, this);
    m_alert->setObjectName(QStringLiteral("connection.alert"));
    m_alert->setTextFormat(Qt::PlainText);
    m_alert->addButton(tr("OK"), QMessageBox::RejectRole);
    m_alert->setAttribute(Qt::WA_DeleteOnClose);
    connect(m_alert, &QMessageBox::finished, this, [this] { m_model->dismissConnectError(); });
    m_alert->open();
}

void ConnectionSheet::reveal(Field field, const std::optional<QString> &summary)
{
    QWidget *row = fieldWidget(field);
    if (row && row->isVisible()) {
        // The row stands in the middle of the visible part of the form.
        const QPoint at = row->mapTo(m_scroll->widget(), QPoint(0, row->height() / 2));
        m_scroll->verticalScrollBar()->setValue(at.y() - m_scroll->viewport()->height() / 2);
    }
    const auto focus = m_model->state().focus;
    QLineEdit *edit = nullptr;
    if (focus == Field::Host)
        edit = m_host;
    else if (focus == Field::Port)
        edit = m_port;
    else if (focus == Field::Username)
        edit = m_username;
    else if (focus == Field::Password)
        edit = m_password;
    if (edit) {
        edit->setFocus(Qt::OtherFocusReason);
    } else if (QWidget *w = focusWidget()) {
        w->clearFocus();
    }
    if (summary) {
        m_banner->setAccessibleDescription(*summary);
        QAccessibleEvent event(m_banner, QAccessible::Alert);
        QAccessible::updateAccessibility(&event);
    }
}

void ConnectionSheet::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    if (m_appeared)
        return;
    m_appeared = true;
    (void)m_model->appear();
    if (!m_model->editing() && !m_model->isMyMac())
        m_host->setFocus(Qt::OtherFocusReason);
    else
        m_username->setFocus(Qt::OtherFocusReason);
}

void ConnectionSheet::reject()
{
    m_model->cancel();
    QDialog::reject();
}

} // namespace kestrow
