#pragma once

#include <QWidget>

namespace kestrow {

// Stands where the about window will: one instance, "About Kestrow".
class AboutWindow : public QWidget {
    Q_OBJECT
public:
    explicit AboutWindow(QWidget *parent = nullptr);
};

// Stands where the settings window will.
class SettingsWindow : public QWidget {
    Q_OBJECT
public:
    explicit SettingsWindow(QWidget *parent = nullptr);
};

} // namespace kestrow
