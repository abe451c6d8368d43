#pragma once

// What the key screen tests share: key material made by the link library,
// waiting for the keyring's answers, and finding the one open dialog.

#include "link/exports/gossway.h"
#include "settings/keys/KeychainPresence.h"
#include "support/AsyncTest.h"

#include <QAbstractButton>
#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QWidget>

namespace kestrow::test {

// A fresh key pair as the command-line tool's `genkey` gives it: "private"
// (privkey:…), "public" (nodekey:…) and "file" (the key file JSON).
inline QJsonObject freshGosswayKey()
{
    char *text = gossway_genkey();
    const QJsonObject o = QJsonDocument::fromJson(QByteArray(text)).object();
    gossway_free(text);
    return o;
}

inline bool settled(const KeychainPresence &presence)
{
    return waitUntil([&] { return presence.isSettled(); });
}

// The button of a widget tree with this text, or null.
inline QAbstractButton *buttonNamed(QWidget *root, const QString &text)
{
    for (auto *button : root->findChildren<QAbstractButton *>())
        if (button->text() == text)
            return button;
    return nullptr;
}

// Waits for the alert a screen opened and gives its text, closing it.
template <class Screen>
QString takeAlert(Screen &screen, QString *title = nullptr)
{
    if (!waitUntil([&] { return screen.alert() != nullptr && screen.alert()->isVisible(); }))
        return {};
    QMessageBox *box = screen.alert();
    const QString text = box->text();
    if (title)
        *title = box->windowTitle();
    box->close();
    return text;
}

} // namespace kestrow::test
