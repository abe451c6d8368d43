// The Gossway key manager and editor over an in-memory keyring and a private
// key folder.
#include "KeyScreensSupport.h"

#include "AppTestHome.h"
#include "connections/KeychainStore.h"
#include "link/app/GosswayKeyManager.h"
#include "platform/CloudKeyValueStore.h"
#include "platform/Keychain.h"
#include "platform/UserDefaults.h"
#include "settings/keys/GosswayKeyEditorView.h"
#include "settings/keys/GosswayKeyManagerView.h"
#include "settings/keys/GosswayKeyRow.h"
#include "sync/CloudSync.h"

#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSysInfo>
#include <QTest>
#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace kestrow;
using namespace kestrow::test;

namespace {

class GosswayKeyScreens : public testing::Test {
protected:
    GosswayKeyScreens()
    {
        setKeychainBackend(keychain);
        QDir(QFileInfo(GosswayKeyManager::cliKeysDirectory()).absolutePath()).removeRecursively();
    }
    ~GosswayKeyScreens() override { setKeychainBackend(nullptr); }

    std::optional<QString> secret(const GosswayKey &key)
    {
        auto r = keychainRead(KeychainAccount::gosswayKeyPrivate(key.id));
        return r ? *r : std::nullopt;
    }

    void leaveKeyFile(const QString &name, const QByteArray &content)
    {
        const QString dir = GosswayKeyManager::cliKeysDirectory();
        ASSERT_TRUE(QDir().mkpath(dir));
        ::chmod(QFile::encodeName(dir).constData(), 0700);
        QFile f(dir + "/" + name + ".private.json");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
    }

    std::shared_ptr<InMemoryKeychain> keychain = std::make_shared<InMemoryKeychain>();
    GosswayKeyManager manager{UserDefaults::inMemory()};
};

TEST(GosswayKeyRowText, shortPublicKeysKeepSixAndFiveCharactersOfLongBodies)
{
    const QString hex64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    const struct {
        QString key, shown;
    } rows[] = {
        {"nodekey:" + hex64, QString("nodekey:012345") + QChar(0x2026) + "bcdef"},
        {"nodekey:0123456789abcdef", "nodekey:0123456789abcdef"},                             // 16: whole
        {"nodekey:0123456789abcdefg", QString("nodekey:012345") + QChar(0x2026) + "cdefg"}, // 17
        {hex64, QString("nodekey:012345") + QChar(0x2026) + "bcdef"},                         // no prefix
        {"short", "short"},
        {"", ""},
    };
    for (const auto &row : rows)
        EXPECT_EQ(GosswayKeyRow::shortPublicKey(row.key), row.shown) << row.key.toStdString();
    EXPECT_EQ(GosswayKeyRow::shortPublicKey("nodekey:" + hex64).size(), 20);
}

TEST_F(GosswayKeyScreens, generatingNamesTheKeyAfterTheComputerMakesItDefaultAndOpensIt)
{
    GosswayKeyManagerView view(manager, nullptr);
    EXPECT_TRUE(view.isEmptyStateShown());
    EXPECT_TRUE(view.importSection()->isHidden());
    buttonNamed(&view, "Generate Key")->click();
    ASSERT_EQ(manager.keys().size(), 1);
    const QString base = QSysInfo::machineHostName().isEmpty() ? "This Computer" : QSysInfo::machineHostName();
    EXPECT_EQ(manager.keys()[0].name, base + " gossway");
    EXPECT_TRUE(manager.keys()[0].isDefault);
    ASSERT_TRUE(view.editor());
    EXPECT_EQ(view.editor()->windowTitle(), "Gossway Key");
    EXPECT_EQ(view.editor()->nameField()->text(), base + " gossway");
    EXPECT_TRUE(view.editor()->defaultToggle()->isChecked());
    EXPECT_FALSE(view.editor()->defaultToggle()->isEnabled());
    view.editor()->close();

    view.generate();
    EXPECT_EQ(manager.keys()[0].name, base + " gossway 2");
    EXPECT_FALSE(manager.keys()[0].isDefault);
    EXPECT_FALSE(view.editor()->defaultToggle()->isChecked());
    EXPECT_TRUE(view.editor()->defaultToggle()->isEnabled());
    EXPECT_FALSE(view.isEmptyStateShown());
    ASSERT_TRUE(settled(view.presence()));
    EXPECT_TRUE(view.list()->item(1)->data(Qt::AccessibleTextRole).toString().startsWith(base + " gossway, DEFAULT, nodekey:"));
}

TEST_F(GosswayKeyScreens, theRowMenuOffersUseAsDefaultOnlyForOtherKeys)
{
    const GosswayKey first = *manager.generateKey("first");
    const GosswayKey second = *manager.generateKey("second");
    GosswayKeyManagerView view(manager, nullptr);
    const QStringList forDefault{"Copy Public Key", "", "Delete"};
    const QStringList forOther{"Copy Public Key", "Use as Default", "", "Delete"};
    EXPECT_EQ(view.rowMenuTexts(first), forDefault);
    EXPECT_EQ(view.rowMenuTexts(second), forOther);

    view.copyPublicKey(second);
    EXPECT_EQ(QApplication::clipboard()->text(), second.publicKey);
}

TEST_F(GosswayKeyScreens, deletingTheDefaultByRowPassesDefaultToTheFirstRemainingKey)
{
    const GosswayKey a = *manager.generateKey("a");
    const GosswayKey b = *manager.generateKey("b");
    const GosswayKey c = *manager.generateKey("c");
    GosswayKeyManagerView view(manager, nullptr);
    view.show();
    view.list()->setFocus();
    view.list()->item(2)->setSelected(true); // a, the default
    QTest::keyClick(view.list(), Qt::Key_Delete);
    ASSERT_EQ(manager.keys().size(), 2);
    EXPECT_EQ(manager.keys()[0].id, c.id);
    EXPECT_TRUE(manager.keys()[0].isDefault);
    EXPECT_TRUE(waitUntil([&] { return !secret(a); })); // asked off the event loop's thread
    EXPECT_TRUE(secret(b));
}

TEST_F(GosswayKeyScreens, theFooterGainsTheSyncLineWhenSyncIsSwitchedOn)
{
    (void)*manager.generateKey("k");
    CloudSync cloud(std::make_shared<InMemoryKeyValueStore>(), UserDefaults::inMemory());
    cloud.setEnabled(false);
    GosswayKeyManagerView view(manager, &cloud);
    EXPECT_FALSE(view.footerText().contains("Server Mode"));
    EXPECT_TRUE(view.footerText().contains("gossway serve --allow"));
    cloud.setEnabled(true);
    EXPECT_TRUE(view.footerText().contains("Your computers in Server Mode allow these keys automatically through Sync."));
    cloud.setEnabled(false);
    EXPECT_FALSE(view.footerText().contains("Server Mode"));
}

TEST_F(GosswayKeyScreens, keyFilesLeftByTheToolAreOfferedOnceAndImportedUnderTheirName)
{
    const QJsonObject fresh = freshGosswayKey();
    leaveKeyFile("client-default", fresh["file"].toString().toUtf8());
    leaveKeyFile("not-a-key", "{\"Private\":\"nope\"}");
    GosswayKeyManagerView view(manager, nullptr);
    ASSERT_FALSE(view.importSection()->isHidden());
    QStringList texts;
    for (auto *label : view.importSection()->findChildren<QLabel *>())
        texts << label->text();
    EXPECT_TRUE(texts.filter("command-line tool").value(0).startsWith("Keys the gossway command-line tool has saved in "))
        << texts.join(" | ").toStdString();
    QList<QPushButton *> rows;
    for (auto *b : view.importSection()->findChildren<QPushButton *>())
        rows << b;
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0]->accessibleName(), "client-default");
    rows[0]->click();
    ASSERT_EQ(manager.keys().size(), 1);
    EXPECT_EQ(manager.keys()[0].name, "client-default");
    EXPECT_EQ(manager.keys()[0].publicKey, fresh["public"].toString());
    ASSERT_TRUE(view.editor());
    EXPECT_TRUE(waitUntil([&] { return view.importSection()->isHidden(); }));
    EXPECT_TRUE(QFile::exists(GosswayKeyManager::cliKeysDirectory() + "/client-default.private.json"));
}

TEST_F(GosswayKeyScreens, aCandidateGoneOrEmptiedSinceDrawingShowsWhy)
{
    leaveKeyFile("gone", freshGosswayKey()["file"].toString().toUtf8());
    GosswayKeyManagerView view(manager, nullptr);
    const QString path = GosswayKeyManager::cliKeysDirectory() + "/gone.private.json";
    ASSERT_TRUE(QFile::remove(path));
    view.importCandidate("gone", path);
    QString title;
    EXPECT_FALSE(takeAlert(view, &title).isEmpty());
    EXPECT_EQ(title, "Gossway Key");

    leaveKeyFile("blank", " \n ");
    view.importCandidate("blank", GosswayKeyManager::cliKeysDirectory() + "/blank.private.json");
    EXPECT_EQ(takeAlert(view), "Couldn't read this Gossway key. The key is empty.");
    EXPECT_TRUE(manager.keys().isEmpty());
}

TEST_F(GosswayKeyScreens, importNeedsKeyTextAndARepeatedKeyKeepsItsOldName)
{
    const QJsonObject fresh = freshGosswayKey();
    GosswayKeyEditorView first(manager, std::nullopt);
    EXPECT_EQ(first.windowTitle(), "Import Gossway Key");
    EXPECT_FALSE(first.saveButton()->isEnabled());
    EXPECT_EQ(first.saveButton()->text(), "Import");
    first.keyTextField()->setPlainText("  \n \n");
    EXPECT_FALSE(first.saveButton()->isEnabled());
    EXPECT_TRUE(first.pasteButton()->isHidden());
    first.keyTextField()->setPlainText(fresh["private"].toString());
    first.nameField()->setText("laptop");
    first.save();
    EXPECT_EQ(first.result(), QDialog::Accepted);
    ASSERT_EQ(manager.keys().size(), 1);

    ASSERT_TRUE(keychainDelete(KeychainAccount::gosswayKeyPrivate(manager.keys()[0].id)));
    GosswayKeyEditorView again(manager, std::nullopt);
    again.keyTextField()->setPlainText("\n" + fresh["file"].toString() + "\n");
    again.nameField()->setText("other name");
    again.save();
    EXPECT_EQ(again.result(), QDialog::Accepted);
    ASSERT_EQ(manager.keys().size(), 1);
    EXPECT_EQ(manager.keys()[0].name, "laptop");
    EXPECT_EQ(secret(manager.keys()[0]), fresh["private"].toString());

    GosswayKeyEditorView bad(manager, std::nullopt);
    bad.keyTextField()->setPlainText("privkey:nothex");
    bad.save();
    const QString alert = takeAlert(bad);
    EXPECT_TRUE(alert.startsWith("Couldn't read this Gossway key. ")) << alert.toStdString();
    EXPECT_NE(bad.result(), QDialog::Accepted);
    EXPECT_EQ(bad.keyTextField()->toPlainText(), "privkey:nothex");
}

TEST_F(GosswayKeyScreens, renamingTrimsTheNameAndABlankNameCannotBeSaved)
{
    const GosswayKey key = *manager.generateKey("old");
    GosswayKeyEditorView editor(manager, key);
    EXPECT_EQ(editor.saveButton()->text(), "Save");
    editor.nameField()->setText("   ");
    EXPECT_FALSE(editor.saveButton()->isEnabled());
    editor.nameField()->setText("  Work MacBook\t");
    editor.save();
    EXPECT_EQ(manager.keys()[0].name, "Work MacBook");
    EXPECT_EQ(editor.result(), QDialog::Accepted);
}

TEST_F(GosswayKeyScreens, installingWritesThePrivateFileAndSaysHowToUseIt)
{
    const GosswayKey def = *manager.generateKey("main");
    const GosswayKey work = *manager.generateKey("Work MacBook");
    const GosswayKey odd = *manager.generateKey("!!!");
    const struct {
        GosswayKey key;
        QString file, tail;
    } rows[] = {
        {def, "client-default.private.json", "gossway ssh user@server</code> now uses this identity automatically."},
        {work, "Work-MacBook.private.json", "gossway --key=Work-MacBook ssh user@server</code>."},
        {odd, "kestrow-" + KeychainAccount::idText(odd.id).left(8).toLower() + ".private.json",
         "gossway --key=kestrow-" + KeychainAccount::idText(odd.id).left(8).toLower() + " ssh user@server</code>."},
    };
    for (const auto &row : rows) {
        GosswayKeyEditorView editor(manager, row.key);
        for (int time = 0; time < 2; ++time) { // the second install replaces the file
            editor.installForCLI();
            const QString message = takeAlert(editor);
            EXPECT_TRUE(message.startsWith("Installed for the command-line tool as " + row.file + ".<br><br>"))
                << message.toStdString();
            EXPECT_TRUE(message.endsWith(row.tail)) << message.toStdString();
        }
        const QString path = GosswayKeyManager::cliKeysDirectory() + "/" + row.file;
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(QString::fromUtf8(file.readAll()), *row.key.keyFileJSON());
        EXPECT_EQ(file.permissions() & 0x7777, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
    }
    EXPECT_EQ(QDir(GosswayKeyManager::cliKeysDirectory()).entryList(QDir::Files | QDir::Hidden).size(), 3);
}

TEST_F(GosswayKeyScreens, installingOverTheToolsOwnKeyAsksFirstAndKeepsACopy)
{
    const GosswayKey key = *manager.generateKey("mine");
    const QByteArray toolsOwn = freshGosswayKey()["file"].toString().toUtf8();
    leaveKeyFile("client-default", toolsOwn);
    const QString path = GosswayKeyManager::cliKeysDirectory() + "/client-default.private.json";
    auto content = [](const QString &file) {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    GosswayKeyEditorView editor(manager, key);
    for (const bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "Replace" : "Cancel");
        editor.installForCLI();
        ASSERT_TRUE(waitUntil([&] { return editor.alert() && editor.alert()->isVisible(); }));
        QMessageBox *question = editor.alert();
        EXPECT_EQ(question->objectName(), "gossway.key.install.replace");
        EXPECT_TRUE(question->text().contains("client-default.private.json")) << question->text().toStdString();
        EXPECT_EQ(question->defaultButton()->text(), "Cancel") << "Return never replaces the key";
        if (!replace) {
            question->defaultButton()->click();
            ASSERT_TRUE(waitUntil([&] { return !editor.alert(); }));
            EXPECT_EQ(content(path), toolsOwn) << "nothing is replaced without asking";
            continue;
        }
        question->findChild<QPushButton *>("gossway.key.install.replace.confirm")->click();
        ASSERT_TRUE(waitUntil([&] { return editor.alert() && editor.alert() != question; }));
        const QString message = takeAlert(editor);
        EXPECT_TRUE(message.contains("The key it replaced was kept as client-default.private.json.replaced-"))
            << message.toStdString();
    }
    EXPECT_EQ(content(path), key.keyFileJSON()->toUtf8());
    const QStringList copies = QDir(GosswayKeyManager::cliKeysDirectory()).entryList({"*.replaced-*"}, QDir::Files);
    ASSERT_EQ(copies.size(), 1);
    EXPECT_EQ(content(GosswayKeyManager::cliKeysDirectory() + "/" + copies.first()), toolsOwn);
}

TEST_F(GosswayKeyScreens, theKeyFileGoesToTheClipboardMarkedSecret)
{
    const GosswayKey key = *manager.generateKey("k");
    GosswayKeyEditorView editor(manager, key);
    editor.copyKeyFileButton()->click();
    QString title;
    EXPECT_EQ(takeAlert(editor, &title),
              "The key file (gossway *.private.json format) was copied to the clipboard. Keep it secret.");
    EXPECT_EQ(title, "Gossway Key");
    const QMimeData *data = QApplication::clipboard()->mimeData();
    ASSERT_TRUE(data);
    EXPECT_EQ(data->text(), *key.keyFileJSON());
    EXPECT_EQ(data->data("x-kde-passwordManagerHint"), "secret");
}

TEST_F(GosswayKeyScreens, withThePrivatePartGoneExportsSayItIsMissing)
{
    const GosswayKey key = *manager.generateKey("k");
    ASSERT_TRUE(keychainDelete(KeychainAccount::gosswayKeyPrivate(key.id)));
    GosswayKeyEditorView editor(manager, key);
    ASSERT_TRUE(waitUntil([&] { return !editor.storedLabel()->text().isEmpty(); }));
    EXPECT_EQ(editor.storedLabel()->text(), "Private key missing from the login keyring — delete and re-import");
    QApplication::clipboard()->setText("before");
    QString title;
    editor.copyKeyFile();
    EXPECT_EQ(takeAlert(editor, &title), "The private key is missing from the login keyring.");
    EXPECT_EQ(title, "Invalid Key");
    EXPECT_EQ(QApplication::clipboard()->text(), "before");
    editor.installForCLI();
    EXPECT_EQ(takeAlert(editor), "Couldn't read this Gossway key. The private key is missing from the login keyring.");
    EXPECT_FALSE(QDir(GosswayKeyManager::cliKeysDirectory()).exists());
}

TEST_F(GosswayKeyScreens, copyingThePublicKeyReadsCopiedForOneAndAHalfSecondsFromTheFirstClick)
{
    const GosswayKey key = *manager.generateKey("k");
    GosswayKeyEditorView editor(manager, key);
    QElapsedTimer clock;
    clock.start();
    editor.copyPublicKeyButton()->click();
    EXPECT_EQ(editor.copyPublicKeyButton()->text(), "Copied");
    EXPECT_EQ(QApplication::clipboard()->text(), key.publicKey);
    editor.copyPublicKeyButton()->click();
    ASSERT_TRUE(waitUntil([&] { return editor.copyPublicKeyButton()->text() == "Copy Public Key"; }));
    EXPECT_GE(clock.elapsed(), 1400);
}

TEST_F(GosswayKeyScreens, theDefaultToggleAndDeleteWorkOnTheKeyAsOpened)
{
    const GosswayKey first = *manager.generateKey("first");
    const GosswayKey second = *manager.generateKey("second");
    {
        GosswayKeyEditorView editor(manager, second);
        editor.defaultToggle()->click();
        EXPECT_TRUE(manager.key(second.id)->isDefault);
        EXPECT_FALSE(manager.key(first.id)->isDefault);
    }
    GosswayKeyEditorView editor(manager, *manager.key(second.id));
    EXPECT_FALSE(editor.defaultToggle()->isEnabled());
    editor.deleteButton()->click();
    EXPECT_EQ(editor.result(), QDialog::Accepted);
    ASSERT_EQ(manager.keys().size(), 1);
    EXPECT_TRUE(manager.keys()[0].isDefault);
    EXPECT_TRUE(waitUntil([&] { return !secret(second); }));
}

} // namespace
