#pragma once

#include "platform/LoginItem.h"
#include "sync/CloudRecords.h"

#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

class QCheckBox;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace kestrow {

class CloudSync;
class MacServerController;

// The Server Mode panel: the switch and status, the address, the SSH server
// and built-in quorl, the devices allowed and blocked, screen sharing, the
// options and the address reset. It keeps almost no state: it draws what the
// controller and the sync controller publish, in place, whenever they change.
class MacServerView : public QWidget {
    Q_OBJECT
public:
    // As a sheet (the connection list: fixed size, a Done button) or pushed
    // in the settings window. Defaults: the shared controllers.
    explicit MacServerView(bool isSheet, QWidget *parent = nullptr, MacServerController *server = nullptr,
                           CloudSync *cloud = nullptr);

    // A dialog holding the panel as a sheet over `parent`.
    static void showSheet(QWidget *parent, MacServerController *server = nullptr, CloudSync *cloud = nullptr);

    // For tests: the parts as drawn now.
    QString statusTextShown() const;
    bool isSectionShown(const QString &objectName) const;

signals:
    void doneRequested();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void build();
    QGroupBox *buildMainSection(QWidget *content);
    QGroupBox *buildLoginSection(QWidget *content);
    QGroupBox *buildDevicesSection(QWidget *content);
    QGroupBox *buildBlockedSection(QWidget *content);
    QGroupBox *buildScreenSection(QWidget *content);
    void buildControlRows(QGroupBox *box);
    QGroupBox *buildOptionsSection(QWidget *content);
    QGroupBox *buildResetSection(QWidget *content);
    QHBoxLayout *buildDoneButtons();
    void redraw();
    void redrawMain(const MacServerController &s, bool sync);
    void redrawLogin(const MacServerController &s);
    void redrawScreen(const MacServerController &s);
    void redrawOptions(const MacServerController &s);
    void redrawDevices();
    void redrawBlocked();
    void redrawViewers();
    void copyAddress();
    void confirmBlock(const CloudKeyRecord &key);
    void confirmReset();
    void setLoginItem(bool on);

    bool m_isSheet = false;
    QPointer<MacServerController> m_server;
    QPointer<CloudSync> m_cloud;
    LoginItem::Status m_loginItemStatus = LoginItem::Status::notRegistered;
    std::optional<QString> m_loginItemError;
    bool m_copied = false;
    std::optional<QString> m_quorlVersion;
    bool m_hasBundledQuorl = false;
    bool m_redrawQueued = false;
    QString m_devicesDrawn, m_blockedDrawn, m_viewersDrawn;

    QScrollArea *m_scroll = nullptr;
    QCheckBox *m_toggle = nullptr;
    QWidget *m_statusRow = nullptr;
    QLabel *m_status = nullptr;
    QWidget *m_addressRow = nullptr;
    QLabel *m_address = nullptr;
    QToolButton *m_copy = nullptr;
    QLabel *m_mainFooter = nullptr;
    QGroupBox *m_loginSection = nullptr;
    QLabel *m_remoteLogin = nullptr;
    QLabel *m_sshHelp = nullptr;
    QLabel *m_quorl = nullptr;
    QLabel *m_loginFooter = nullptr;
    QGroupBox *m_devicesSection = nullptr;
    QVBoxLayout *m_devicesList = nullptr;
    QGroupBox *m_blockedSection = nullptr;
    QVBoxLayout *m_blockedList = nullptr;
    QGroupBox *m_screenSection = nullptr;
    QCheckBox *m_screenToggle = nullptr;
    QLabel *m_screenBusy = nullptr;
    QLabel *m_screenNote = nullptr;
    QLabel *m_screenError = nullptr;
    QLabel *m_recording = nullptr;
    QWidget *m_recordingBlock = nullptr;
    QLabel *m_control = nullptr;
    QWidget *m_controlBlock = nullptr;
    QWidget *m_withdrawBlock = nullptr;
    QWidget *m_viewersRow = nullptr;
    QLabel *m_viewers = nullptr;
    QVBoxLayout *m_viewerList = nullptr;
    QCheckBox *m_loginItem = nullptr;
    QLabel *m_loginItemErrorLabel = nullptr;
    QCheckBox *m_keepAwake = nullptr;
    QPushButton *m_reset = nullptr;
};

} // namespace kestrow
