#pragma once

#include "connect/ConnectionSheetModel.h"
#include "link/app/GosswayKey.h"

#include <QComboBox>
#include <QDialog>
#include <QHash>
#include <QPointer>
#include <QPushButton>
#include <functional>

class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace kestrow {

// One choice of a segmented control (transport, method): looks like a
// button, and a screen reader meets it as the radio button it acts as.
class SegmentButton : public QPushButton {
    Q_OBJECT
public:
    SegmentButton(const QString &text, QWidget *parent);
};

// A pop-up choice that a screen reader names by what it chooses ("Key"),
// with the current choice as its value; Qt names a combo box on Linux by its
// current text.
class NamedComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit NamedComboBox(QWidget *parent);
};

// The connection sheet: a modal dialog that renders a ConnectionSheetModel.
// Every rule lives in the model; this class only shows its state and writes
// the user's edits back through the model's setters.
class ConnectionSheet : public QDialog {
    Q_OBJECT
public:
    // `showSettings` opens the settings window (the "in Settings" links).
    ConnectionSheet(ConnectionSheetServices services, std::optional<SavedConnection> editing,
                    std::optional<SavedConnection> prefill, std::function<void()> showSettings = {},
                    QWidget *parent = nullptr);

    ConnectionSheetModel &model() { return *m_model; }
    // The widget that stands for a form field (its row's scroll target).
    QWidget *fieldWidget(ConnectFormCheck::Field field) const;

protected:
    void showEvent(QShowEvent *event) override;
    void reject() override;

private:
    void build();
    QVBoxLayout *buildScrollingForm(QVBoxLayout *outer);
    void buildBanners(QVBoxLayout *form, QWidget *content);
    void buildPaste(QVBoxLayout *form, QWidget *content);
    void buildRecent(QVBoxLayout *form, QWidget *content);
    void buildMyComputer(QVBoxLayout *form, QWidget *content);
    void buildName(QVBoxLayout *form, QWidget *content);
    void buildTransport(QVBoxLayout *form, QWidget *content);
    void buildServer(QVBoxLayout *form, QWidget *content);
    void buildNotifications(QVBoxLayout *form, QWidget *content);
    void buildAuthentication(QVBoxLayout *form, QWidget *content);
    void buildCredentials(QWidget *box, QVBoxLayout *layout);
    void buildKeyPicker(QWidget *box, QVBoxLayout *layout);
    void buildAgentForwarding(QWidget *box, QVBoxLayout *layout);
    void buildToolbar(QVBoxLayout *outer);
    void wireTextFields();

    void render();
    void renderHeader();
    void renderPasteAndRecent();
    void renderMyComputer();
    void renderServer();
    void renderHostNote();
    void renderAuthentication();
    void renderKey();
    QList<GosswayKey> gosswayKeys() const;
    void fillIdentities(QComboBox *combo, bool withEphemeral, const QList<GosswayKey> &keys);
    void reveal(ConnectFormCheck::Field field, const std::optional<QString> &summary);
    void showConnectError();
    QWidget *issueRow(ConnectFormCheck::Field field);
    void renderIssue(ConnectFormCheck::Field field);

    ConnectionSheetModel *m_model;
    std::function<void()> m_showSettings;
    bool m_appeared = false;

    QLabel *m_title = nullptr;
    QScrollArea *m_scroll = nullptr;
    QLabel *m_banner = nullptr;
    QLabel *m_keychainProblem = nullptr;
    QWidget *m_pasteSection = nullptr;
    QLabel *m_pasteResult = nullptr;
    QWidget *m_recentSection = nullptr;
    QComboBox *m_recent = nullptr;
    QWidget *m_myMacSection = nullptr;
    QLabel *m_myMacName = nullptr;
    QComboBox *m_myMacIdentity = nullptr;
    QLabel *m_myMacStatus = nullptr;
    QWidget *m_nameSection = nullptr;
    QLineEdit *m_name = nullptr;
    QWidget *m_transportSection = nullptr;
    QButtonGroup *m_transport = nullptr;
    QLabel *m_transportFooter = nullptr;
    QWidget *m_serverSection = nullptr;
    QLabel *m_serverHeader = nullptr;
    QLabel *m_hostLabel = nullptr;
    QLineEdit *m_host = nullptr;
    QLabel *m_hostHint = nullptr;
    QLabel *m_portLabel = nullptr;
    QLineEdit *m_port = nullptr;
    QWidget *m_identityRow = nullptr;
    QComboBox *m_identity = nullptr;
    QPushButton *m_createGosswayKey = nullptr;
    QCheckBox *m_notify = nullptr;
    QLineEdit *m_username = nullptr;
    QButtonGroup *m_method = nullptr;
    QWidget *m_passwordRow = nullptr;
    QLabel *m_passwordLabel = nullptr;
    QLineEdit *m_password = nullptr;
    QWidget *m_keyRow = nullptr;
    QComboBox *m_key = nullptr;
    QLabel *m_noKeys = nullptr;
    QPushButton *m_addKey = nullptr;
    QCheckBox *m_agentForwarding = nullptr;
    QCheckBox *m_agentAsk = nullptr;
    QWidget *m_agentSourceRow = nullptr;
    QComboBox *m_agentSource = nullptr;
    QLabel *m_agentHelp = nullptr;
    QLabel *m_noneText = nullptr;
    QPushButton *m_cancel = nullptr;
    QPushButton *m_confirm = nullptr;
    QHash<int, QWidget *> m_fieldRows;
    QHash<int, QLabel *> m_issueRows;
    QPointer<QMessageBox> m_alert;
};

} // namespace kestrow
