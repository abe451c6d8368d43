#pragma once

// A window holding a web page with one tall field between two line edits,
// and what a test asks the page.
#include "files/FileViewerWeb.h"
#include "files/WebViewHost.h"

#include <QApplication>
#include <QLayout>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWindow>

namespace kestrow::test {

using files::FileViewerProfile;
using files::WebViewHost;
using files::makeFileViewerProfile;

inline QString pageScript(QWebEnginePage *page, const QString &script)
{
    QString out;
    bool done = false;
    page->runJavaScript(script, [&](const QVariant &v) {
        out = v.toString();
        done = true;
    });
    (void)QTest::qWaitFor([&] { return done; }, 10000);
    return out;
}

// Whether the page's field has the page's focus.
inline bool fieldFocused(QWebEnginePage *page)
{
    return pageScript(page, QStringLiteral("String(document.activeElement && document.activeElement.id)")) == QLatin1String("f");
}

inline QString fieldValue(QWebEnginePage *page)
{
    return pageScript(page, QStringLiteral("document.getElementById('f').value"));
}

// A window with a line edit above and below a web page that holds one
// tall field.
struct FieldPageWindow {
    QWidget window;
    QLineEdit *before = nullptr;
    QLineEdit *after = nullptr;
    WebViewHost *host = nullptr;
    FileViewerProfile profile;
    QWebEnginePage *page = nullptr;
    QWebEngineView *view = nullptr;
    bool loaded = false;

    FieldPageWindow()
    {
        window.resize(800, 500);
        auto *layout = new QVBoxLayout(&window);
        before = new QLineEdit(&window);
        layout->addWidget(before);
        host = new WebViewHost(&window);
        layout->addWidget(host, 1);
        after = new QLineEdit(&window);
        layout->addWidget(after);
        profile = makeFileViewerProfile(QString(), &window);
        page = new QWebEnginePage(profile.profile, &window);
        view = new QWebEngineView(host->surface());
        view->setPage(page);
        host->surface()->layout()->addWidget(view);
        QObject::connect(page, &QWebEnginePage::loadFinished, [this](bool ok) { loaded = ok; });
        page->setHtml(QStringLiteral("<body style='margin:0'><input id=f style='width:100%;height:200px'></body>"));
        window.show();
    }
    ~FieldPageWindow()
    {
        // The page goes before its profile.
        delete view;
        delete page;
    }
    bool shown()
    {
        return QTest::qWaitForWindowExposed(&window) && QTest::qWaitFor([this] { return loaded; }, 60000);
    }
    // The page's own window has the keyboard (X11), or one of its widgets
    // has it inside the window (elsewhere).
    bool pageHasKeyboard() const
    {
        if (host->ownWindow())
            return QGuiApplication::focusWindow() == host->surface()->windowHandle();
        QWidget *focus = QApplication::focusWidget();
        return focus && host->surface()->isAncestorOf(focus);
    }
    bool windowHasKeyboard() const { return QGuiApplication::focusWindow() == window.windowHandle(); }
};

} // namespace kestrow::test
