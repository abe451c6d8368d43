// The key screens on a real display over a real Secret Service, driven from
// the keyboard as a person would: every key made, renamed, made default and
// deleted shows in the keyring (as secret-tool sees it) and on disk.
#include "KeyScreensSupport.h"

#include "AppTestHome.h"
#include "connections/KeychainStore.h"
#include "keys/SSHKeyManager.h"
#include "link/app/GosswayKeyManager.h"
#include "platform/Keychain.h"
#include "platform/UserDefaults.h"
#include "secretservice/SecretServiceBus.h"
#include "settings/keys/GosswayKeyEditorView.h"
#include "settings/keys/GosswayKeyManagerView.h"
#include "settings/keys/SSHKeyEditorView.h"
#include "settings/keys/SSHKeyManagerView.h"
#include "support/TestOutput.h"

#include <QAccessible>
#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QStyleFactory>
#include <QProcess>
#include <QTemporaryFile>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace kestrow;
using namespace kestrow::test;

namespace {

QString keyFile(const QString &name)
{
    QFile file(QStringLiteral(KESTROW_KEYS_TEST_DATA "/") + name);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

mode_t modeOf(const QString &path)
{
    struct stat st{};
    ::stat(QFile::encodeName(path).constData(), &st);
    return st.st_mode & 0777;
}

QString shotPath(const QString &name)
{
    return test::testOutputPath(name + ".png");
}

QPalette darkPalette()
{
    QPalette p;
    p.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2e));
    p.setColor(QPalette::WindowText, QColor(0xe8, 0xe8, 0xea));
    p.setColor(QPalette::Base, QColor(0x1e, 0x1e, 0x20));
    p.setColor(QPalette::AlternateBase, QColor(0x2f, 0x2f, 0x33));
    p.setColor(QPalette::Text, QColor(0xe8, 0xe8, 0xea));
    p.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3e));
    p.setColor(QPalette::ButtonText, QColor(0xe8, 0xe8, 0xea));
    p.setColor(QPalette::Highlight, QColor(0x2f, 0x7b, 0xe0));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::PlaceholderText, QColor(0x8a, 0x8a, 0x90));
    p.setColor(QPalette::ToolTipBase, QColor(0x3a, 0x3a, 0x3e));
    p.setColor(QPalette::ToolTipText, QColor(0xe8, 0xe8, 0xea));
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, QColor(0x78, 0x78, 0x7e));
    return p;
}

// Keys go where the window in front has its focus (or to an open menu), as
// the display would send them; Xvfb runs no window manager, so the test
// names the window in front itself.
QPointer<QWidget> front;

QWidget *focused()
{
    if (QApplication::activePopupWidget())
        return QApplication::activePopupWidget();
    return front && front->focusWidget() ? front->focusWidget() : front.data();
}

void press(Qt::Key key, Qt::KeyboardModifiers modifiers = {})
{
    QWidget *target = focused();
    ASSERT_TRUE(target);
    QTest::keyClick(target, key, modifiers);
}

void type(const QString &text) { QTest::keyClicks(focused(), text); }

// Tabs until the focus is on the widget, as a person would reach it.
bool tabTo(QWidget *widget, Qt::KeyboardModifiers modifiers = {})
{
    for (int i = 0; i < 30 && focused() != widget; ++i)
        QTest::keyClick(focused(), Qt::Key_Tab, modifiers);
    return focused() == widget;
}

// Every control a person can reach has a name a screen reader speaks.
void expectSpokenNames(QWidget *root)
{
    for (QWidget *w : root->findChildren<QWidget *>()) {
        // A scroll area holding a form takes no focus either: it would be a
        // stop without a name that shows nothing.
        if (!w->isVisibleTo(root) || w->focusPolicy() == Qt::NoFocus)
            continue;
        QAccessibleInterface *a = QAccessible::queryAccessibleInterface(w);
        ASSERT_TRUE(a);
        EXPECT_FALSE(a->text(QAccessible::Name).trimmed().isEmpty())
            << w->metaObject()->className() << " in " << root->metaObject()->className();
    }
}

bool activate(QWidget *window)
{
    front = window;
    window->activateWindow();
    window->raise();
    return QTest::qWaitForWindowExposed(window, 20000);
}

class KeyScreensOnScreen : public testing::Test {
protected:
    void SetUp() override
    {
        KESTROW_SKIP_UNLESS_SECRETSERVICE();
        auto started = SecretServiceBus::start();
        ASSERT_TRUE(started) << started.error().message.toStdString();
        bus = std::move(*started);
        setKeychainBackend(makeSecretServiceKeychain());
        QDir(QFileInfo(GosswayKeyManager::cliKeysDirectory()).absolutePath()).removeRecursively();
        QApplication::setStyle(QStyleFactory::create("Fusion"));
    }
    void TearDown() override
    {
        setKeychainBackend(nullptr);
        QApplication::setPalette(QApplication::style()->standardPalette());
    }

    // The stored text of an account as secret-tool finds it, none when absent.
    std::optional<QString> lookup(const QString &account)
    {
        auto run = bus->secretTool({"lookup", "service", "Kestrow", "account", account});
        if (!run || run->exitCode != 0)
            return std::nullopt;
        return QString::fromUtf8(run->out);
    }

    void shoot(QWidget *widget, const QString &name)
    {
        QApplication::processEvents();
        EXPECT_TRUE(widget->grab().save(shotPath(name)));
    }

    std::unique_ptr<SecretServiceBus> bus;
};

TEST_F(KeyScreensOnScreen, sshKeysAreAddedRenamedAndDeletedFromTheKeyboard)
{
    SSHKeyManager manager(UserDefaults::inMemory());
    SSHKeyManagerView view(manager);
    view.resize(640, 480);
    view.show();
    ASSERT_TRUE(activate(&view));
    shoot(&view, "ssh-keys-empty-light");
    expectSpokenNames(&view);

    // Add: the toolbar button, paste from the clipboard, a name, Return.
    auto *add = static_cast<QPushButton *>(buttonNamed(&view, "Add Key"));
    ASSERT_TRUE(tabTo(add));
    press(Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return view.editor() && view.editor()->isVisible(); }));
    SSHKeyEditorView *editor = view.editor();
    ASSERT_TRUE(activate(editor));
    EXPECT_EQ(focused(), editor->nameField());
    QApplication::clipboard()->setText(keyFile("ed25519_pass"));
    ASSERT_TRUE(tabTo(editor->pasteButton()));
    press(Qt::Key_Space);
    EXPECT_EQ(editor->privateKeyField()->toPlainText(), keyFile("ed25519_pass"));
    ASSERT_TRUE(tabTo(editor->passphraseField()));
    type("correct horse");
    ASSERT_TRUE(tabTo(editor->nameField(), Qt::ShiftModifier));
    type("laptop");
    expectSpokenNames(editor);
    shoot(editor, "ssh-key-editor-add-light");
    press(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return view.editor() == nullptr && manager.keys().size() == 1; }));
    const SSHKey key = manager.keys()[0];
    EXPECT_EQ(key.name, "laptop");
    EXPECT_TRUE(key.hasPassphrase);
    EXPECT_EQ(lookup(key.privateKeyAccount()), keyFile("ed25519_pass").trimmed());
    EXPECT_EQ(lookup(key.passphraseAccount()), "correct horse");

    // Rename: Return on the row, a new name, Return.
    ASSERT_TRUE(activate(&view));
    ASSERT_TRUE(waitUntil([&] { return !view.isEmptyStateShown(); }));
    ASSERT_TRUE(tabTo(view.list()));
    view.list()->setCurrentRow(0);
    shoot(&view, "ssh-keys-light");
    press(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return view.editor() && view.editor()->isVisible(); }));
    editor = view.editor();
    ASSERT_TRUE(activate(editor));
    ASSERT_TRUE(waitUntil([&] { return !editor->storedLabel()->text().isEmpty(); }));
    EXPECT_EQ(editor->storedLabel()->text(), "Private key stored in the login keyring");
    EXPECT_TRUE(editor->privateKeyField()->toPlainText().isEmpty()); // never shown
    expectSpokenNames(editor);
    shoot(editor, "ssh-key-editor-edit-light");
    press(Qt::Key_A, Qt::ControlModifier);
    type("work laptop");
    press(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return view.editor() == nullptr && manager.keys()[0].name == "work laptop"; }));
    EXPECT_EQ(lookup(key.privateKeyAccount()), keyFile("ed25519_pass").trimmed());
    EXPECT_EQ(lookup(key.passphraseAccount()), "correct horse");

    // Dark look.
    QApplication::setPalette(darkPalette());
    SSHKeyManagerView dark(manager);
    dark.resize(640, 480);
    dark.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dark));
    ASSERT_TRUE(waitUntil([&] { return dark.presence().isSettled(); }));
    shoot(&dark, "ssh-keys-dark");
    dark.openEditor(manager.keys()[0]);
    ASSERT_TRUE(waitUntil([&] { return dark.editor() && !dark.editor()->storedLabel()->text().isEmpty(); }));
    shoot(dark.editor(), "ssh-key-editor-edit-dark");
    dark.editor()->close();
    dark.close();
    QApplication::setPalette(QApplication::style()->standardPalette());

    // Delete: the Delete key on the row, no question asked.
    ASSERT_TRUE(activate(&view));
    ASSERT_TRUE(tabTo(view.list()));
    press(Qt::Key_Delete);
    ASSERT_TRUE(waitUntil([&] { return manager.keys().isEmpty(); }));
    EXPECT_FALSE(lookup(key.privateKeyAccount()));
    EXPECT_FALSE(lookup(key.passphraseAccount()));
    EXPECT_TRUE(view.isEmptyStateShown());
}

// A key can be typed, not only pasted: Return in its text box starts a new
// line and saves nothing.
TEST_F(KeyScreensOnScreen, returnInThePrivateKeyBoxStartsANewLine)
{
    SSHKeyManager manager(UserDefaults::inMemory());
    SSHKeyManagerView view(manager);
    view.resize(640, 480);
    view.show();
    ASSERT_TRUE(activate(&view));
    view.openEditor(std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return view.editor() && view.editor()->isVisible(); }));
    SSHKeyEditorView *editor = view.editor();
    ASSERT_TRUE(activate(editor));
    type("typed");
    QApplication::clipboard()->clear();
    ASSERT_TRUE(tabTo(editor->privateKeyField()));
    type("-----BEGIN OPENSSH PRIVATE KEY-----");
    // Real key presses through the X server, as a person types them.
    const auto realKey = [&](const char *key) {
        const int before = editor->privateKeyField()->toPlainText().size();
        QProcess p;
        p.start(QStringLiteral("xdotool"), {QStringLiteral("key"), QString::fromLatin1(key)});
        ASSERT_TRUE(p.waitForFinished(10000) && p.exitCode() == 0);
        waitUntil([&] { return !view.editor() || editor->privateKeyField()->toPlainText().size() != before; });
    };
    realKey("Return");
    ASSERT_EQ(view.editor(), editor);
    type("b3Blbn");
    realKey("KP_Enter");
    EXPECT_EQ(editor->privateKeyField()->toPlainText(), "-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbn\n");
    EXPECT_EQ(view.editor(), editor);
    EXPECT_TRUE(editor->isVisible());
    EXPECT_TRUE(manager.keys().isEmpty());

    // A whole key typed as text (as xdotool, an on-screen keyboard or an input
    // method types it): its line breaks come as the Linefeed key, not Return,
    // and must stay line breaks, or the key arrives on one line and is refused.
    editor->privateKeyField()->clear();
    const QString typed = keyFile("ed25519");
    ASSERT_FALSE(typed.isEmpty());
    QTemporaryFile file;
    ASSERT_TRUE(file.open());
    file.write(typed.toUtf8());
    file.flush();
    QProcess p;
    p.start(QStringLiteral("xdotool"), {QStringLiteral("type"), QStringLiteral("--file"), file.fileName()});
    ASSERT_TRUE(p.waitForFinished(60000) && p.exitCode() == 0);
    EXPECT_TRUE(waitUntil([&] { return editor->privateKeyField()->toPlainText().size() >= typed.size(); },
                          std::chrono::seconds(20)));
    EXPECT_EQ(editor->privateKeyField()->toPlainText().toStdString(), typed.toStdString());
    EXPECT_EQ(view.editor(), editor);
    EXPECT_TRUE(manager.keys().isEmpty());
    editor->close();
}

TEST_F(KeyScreensOnScreen, gosswayKeysAreMadeImportedRenamedMadeDefaultInstalledAndDeletedFromTheKeyboard)
{
    GosswayKeyManager manager(UserDefaults::inMemory());
    const auto privateOf = [&](const GosswayKey &key) {
        return lookup(KeychainAccount::gosswayKeyPrivate(key.id));
    };
    GosswayKeyManagerView view(manager, nullptr);
    view.resize(640, 520);
    view.show();
    ASSERT_TRUE(activate(&view));
    shoot(&view, "gossway-keys-empty-light");
    expectSpokenNames(&view);

    // Generate from the empty state: the new key opens in the editor.
    ASSERT_TRUE(tabTo(buttonNamed(&view, "Generate Key")));
    press(Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return view.editor() && view.editor()->isVisible(); }));
    ASSERT_EQ(manager.keys().size(), 1);
    const GosswayKey generated = manager.keys()[0];
    EXPECT_TRUE(generated.isDefault);
    ASSERT_TRUE(privateOf(generated));
    EXPECT_TRUE(privateOf(generated)->startsWith("privkey:"));
    ASSERT_TRUE(activate(view.editor()));
    ASSERT_TRUE(waitUntil([&] { return !view.editor()->storedLabel()->text().isEmpty(); }));
    expectSpokenNames(view.editor());
    shoot(view.editor(), "gossway-key-editor-light");
    press(Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return view.editor() == nullptr; }));

    // Import through the "Add Key" menu, pasting a key text.
    const QJsonObject fresh = freshGosswayKey();
    ASSERT_TRUE(activate(&view));
    ASSERT_TRUE(tabTo(view.addMenuButton()));
    press(Qt::Key_Space);
    ASSERT_TRUE(waitUntil([] { return qobject_cast<QMenu *>(QApplication::activePopupWidget()) != nullptr; }));
    press(Qt::Key_Down);
    ASSERT_EQ(qobject_cast<QMenu *>(QApplication::activePopupWidget())->activeAction()->text(), "Import Key…");
    press(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return view.editor() && view.editor()->isVisible(); }));
    GosswayKeyEditorView *editor = view.editor();
    ASSERT_TRUE(activate(editor));
    QApplication::clipboard()->setText(fresh["private"].toString());
    ASSERT_TRUE(tabTo(editor->pasteButton()));
    press(Qt::Key_Space);
    ASSERT_TRUE(tabTo(editor->nameField(), Qt::ShiftModifier));
    type("imported");
    expectSpokenNames(editor);
    shoot(editor, "gossway-key-editor-import-light");
    press(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return view.editor() == nullptr && manager.keys().size() == 2; }));
    const GosswayKey imported = manager.keys()[0];
    EXPECT_EQ(imported.name, "imported");
    EXPECT_EQ(imported.publicKey, fresh["public"].toString());
    EXPECT_FALSE(imported.isDefault);
    EXPECT_EQ(privateOf(imported), fresh["private"].toString());

    // Rename it, make it the default and install it, from its editor.
    ASSERT_TRUE(activate(&view));
    ASSERT_TRUE(tabTo(view.list()));
    view.list()->setCurrentRow(0);
    shoot(&view, "gossway-keys-light");
    press(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return view.editor() && view.editor()->isVisible(); }));
    editor = view.editor();
    ASSERT_TRUE(activate(editor));
    ASSERT_TRUE(tabTo(editor->defaultToggle()));
    press(Qt::Key_Space);
    EXPECT_TRUE(manager.key(imported.id)->isDefault);
    EXPECT_FALSE(manager.key(generated.id)->isDefault);
    ASSERT_TRUE(tabTo(editor->installButton()));
    press(Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return editor->alert() && editor->alert()->isVisible(); }));
    // The sheet keeps the key as it opened: not yet the default, so named.
    EXPECT_TRUE(editor->alert()->text().startsWith("Installed for the command-line tool as imported.private.json"))
        << editor->alert()->text().toStdString();
    shoot(editor->alert(), "gossway-key-installed-light");
    front = editor->alert();
    press(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return editor->alert() == nullptr; }));
    const QString installed = GosswayKeyManager::cliKeysDirectory() + "/imported.private.json";
    EXPECT_EQ(modeOf(installed), 0600u);
    EXPECT_EQ(modeOf(GosswayKeyManager::cliKeysDirectory()), 0700u);
    ASSERT_TRUE(activate(editor));
    ASSERT_TRUE(tabTo(editor->nameField()));
    press(Qt::Key_A, Qt::ControlModifier);
    type("Work Laptop");
    press(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return view.editor() == nullptr; }));
    EXPECT_EQ(manager.key(imported.id)->name, "Work Laptop");
    EXPECT_EQ(privateOf(*manager.key(imported.id)), fresh["private"].toString());

    // Dark look.
    QApplication::setPalette(darkPalette());
    GosswayKeyManagerView dark(manager, nullptr);
    dark.resize(640, 520);
    dark.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dark));
    ASSERT_TRUE(waitUntil([&] { return dark.presence().isSettled(); }));
    shoot(&dark, "gossway-keys-dark");
    dark.openEditor(*manager.key(imported.id));
    ASSERT_TRUE(waitUntil([&] { return dark.editor() && !dark.editor()->storedLabel()->text().isEmpty(); }));
    shoot(dark.editor(), "gossway-key-editor-dark");
    dark.editor()->close();
    dark.openEditor(std::nullopt);
    shoot(dark.editor(), "gossway-key-editor-import-dark");
    dark.editor()->close();
    dark.close();
    QApplication::setPalette(QApplication::style()->standardPalette());
    QApplication::setPalette(QApplication::style()->standardPalette());

    // Delete the default from its editor: the other key becomes the default.
    ASSERT_TRUE(activate(&view));
    ASSERT_TRUE(tabTo(view.list()));
    view.list()->setCurrentRow(0);
    press(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return view.editor() && view.editor()->isVisible(); }));
    editor = view.editor();
    ASSERT_TRUE(activate(editor));
    ASSERT_TRUE(tabTo(editor->deleteButton()));
    press(Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return view.editor() == nullptr && manager.keys().size() == 1; }));
    EXPECT_TRUE(waitUntil([&] { return !privateOf(imported); }));
    EXPECT_TRUE(manager.keys()[0].isDefault);
    EXPECT_EQ(manager.keys()[0].id, generated.id);
    // The installed file stays for the tool; its key left the list, so the
    // file is offered for import again.
    ASSERT_TRUE(waitUntil([&] { return !view.importSection()->isHidden(); }));

    // The last key goes by the Delete key on its row.
    ASSERT_TRUE(activate(&view));
    ASSERT_TRUE(tabTo(view.list()));
    press(Qt::Key_Delete);
    ASSERT_TRUE(waitUntil([&] { return manager.keys().isEmpty(); }));
    EXPECT_TRUE(waitUntil([&] { return !privateOf(generated); }));
    shoot(&view, "gossway-keys-import-section-light");
}

} // namespace
