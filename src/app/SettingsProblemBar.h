#pragma once

#include <QFrame>
#include <memory>

class QLabel;

namespace kestrow {

class UserDefaults;

// A bar at the top of a window that says when the settings store has a
// problem the user must know of: a damaged file set aside, a file that could
// not be read, or changes that are not being saved. Hidden while all is well;
// the user can close it until the problem changes.
class SettingsProblemBar : public QFrame {
    Q_OBJECT
public:
    explicit SettingsProblemBar(std::shared_ptr<UserDefaults> defaults, QWidget *parent = nullptr);

private:
    void refresh();

    std::shared_ptr<UserDefaults> m_defaults;
    QLabel *m_text = nullptr;
    QString m_dismissed;
};

} // namespace kestrow
