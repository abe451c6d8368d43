#pragma once

#include "settings/keys/KeyViewParts.h"
#include "settings/keys/KeychainPresence.h"

#include <QListWidget>
#include <QPointer>
#include <QSet>
#include <QStackedWidget>
#include <QStringList>
#include <QUuid>
#include <QWidget>

#include <optional>

class QHBoxLayout;
class QVBoxLayout;
class QLabel;
class QPushButton;

namespace kestrow {

// What the SSH and Gossway key screens share: a large title with the add
// control beside it, pages for the empty state and the key list (rows open
// their key on a click or Return; Delete, Backspace and Shift+F10 work on
// the selection), the keyring state of every key, and symbols drawn again
// when the theme changes. A subclass builds its own controls around these
// and says how its keys are stored, opened, deleted and offered in a menu.
class KeyManagerViewBase : public QWidget {
    Q_OBJECT
public:
    // Deletes the selected rows' keys (the current row's when none is selected).
    void deleteSelected();

    // For tests: the parts as drawn.
    QListWidget *list() const { return m_list; }
    bool isEmptyStateShown() const;
    KeychainPresence &presence() const { return *m_presence; }

protected:
    // Lays out the title row; the subclass adds its add control to `header()`.
    KeyManagerViewBase(const QString &title, keyview::Symbol emptySymbol, QWidget *parent);

    QHBoxLayout *header() const { return m_header; }
    // The screen's column below the title row.
    QVBoxLayout *body() const { return m_body; }
    // The pages, empty state first, then the list; built in this order.
    QStackedWidget *createPages(QWidget *parent);
    // The empty state's symbol, title, description (a caption with `…`
    // code spans) and centred buttons, the first the default one.
    QList<QPushButton *> addEmptyPage(const QString &title, const QString &description, const QStringList &buttons);
    // The key list named `name` with a footer (rich text) below it.
    QLabel *addListPage(const QString &name, const QString &footerHtml);
    // Connects the list's clicks, keys and menu; after the pages are built.
    void wireList();

    QUuid keyId(const QListWidgetItem *item) const;

    // Asks the keyring again about every key's private part.
    void askKeyring();

    virtual QStringList privateKeyAccounts() const = 0;
    virtual void redraw() = 0;
    virtual void openKey(const QUuid &id) = 0;
    virtual void removeKeys(const QSet<int> &positions) = 0;
    virtual void showRowMenu(const QPoint &at) = 0;

    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void changeEvent(QEvent *event) override;
    // A palette or style change: what is drawn in the palette's colours is drawn again.
    static bool isThemeChange(const QEvent *event);

    KeychainPresence *m_presence = nullptr;
    QStackedWidget *m_pages = nullptr;
    QWidget *m_emptyPage = nullptr;
    QListWidget *m_list = nullptr;

    static constexpr int kIdRole = Qt::UserRole + 1;

private:
    keyview::Symbol m_emptySymbol;
    QHBoxLayout *m_header = nullptr;
    QVBoxLayout *m_body = nullptr;
    QLabel *m_emptyIcon = nullptr;
};

// The part of a key screen that follows its store's types: the store, the
// editor sheet, the rows, and the keyring account of a key's private part.
template <class Manager, class Key, class Row, class Editor>
class KeyListView : public KeyManagerViewBase {
public:
    // Opens the editor on a key, or empty to add one; a sheet already open is closed.
    void openEditor(const std::optional<Key> &key) { keyview::reopenEditor(m_editor, m_manager.data(), key, this); }

    // For tests: the sheet shown.
    Editor *editor() const { return m_editor; }

protected:
    KeyListView(Manager &manager, const QString &title, keyview::Symbol emptySymbol, QWidget *parent)
        : KeyManagerViewBase(title, emptySymbol, parent), m_manager(&manager)
    {
    }

    virtual QString accountOf(const Key &key) const = 0;

    QStringList privateKeyAccounts() const override
    {
        QStringList accounts;
        if (m_manager)
            for (const Key &key : m_manager->keys())
                accounts << accountOf(key);
        return accounts;
    }

    void openKey(const QUuid &id) override
    {
        if (!m_manager)
            return;
        if (auto key = m_manager->key(id))
            openEditor(*key);
    }

    void removeKeys(const QSet<int> &positions) override
    {
        if (m_manager)
            m_manager->remove(positions);
    }

    // Fills the list from the store, one `Row` a key with its keyring state,
    // keeping the current row, and shows the empty state when there are none.
    void fillList()
    {
        const QList<Key> &keys = m_manager->keys();
        const QUuid current = m_list->currentItem() ? keyId(m_list->currentItem()) : QUuid();
        m_list->clear();
        for (const Key &key : keys) {
            const QString account = accountOf(key);
            const auto state = m_presence->state(account);
            const QString problem = m_presence->problem(account);
            auto *item = new QListWidgetItem(m_list);
            item->setData(kIdRole, key.id);
            item->setData(Qt::AccessibleTextRole, Row::spokenText(key, state, problem));
            auto *row = new Row(key, state, problem);
            item->setSizeHint(row->sizeHint());
            m_list->setItemWidget(item, row);
            if (key.id == current)
                m_list->setCurrentItem(item);
        }
        if (!m_list->currentItem() && m_list->count() > 0)
            m_list->setCurrentRow(0, QItemSelectionModel::NoUpdate);
        m_pages->setCurrentIndex(keys.isEmpty() ? 0 : 1);
    }

    QPointer<Manager> m_manager;
    QPointer<Editor> m_editor;
};

} // namespace kestrow
