#pragma once

#include <QPointer>
#include <QWidget>

class QWindow;

namespace kestrow::files {

// The place of a web view in a widget window.
//
// Under X11 the view is drawn in a native child window of the outer window
// laid over that place. Why: a web view is a texture drawn through OpenGL.
// Once a widget window holds one among its own widgets, Qt composes that
// whole window through OpenGL on every repaint, whatever changed: under a
// software renderer (Mesa's llvmpipe under Xvfb) 14–45 ms a paint for a
// window of 1200×800 to 2500×1600, where the raster path takes 4–9 ms. In a
// child window of its own only the web view's surface goes that way; the rest
// of the window stays raster. A child window is placed by us, never by the
// window manager.
//
// Elsewhere (Wayland, where Qt nests such windows as subsurfaces that the
// keyboard does not reach, and offscreen) the view is a plain child widget of
// the host and the window is composed through OpenGL.
//
// Put the web view (and anything that must lie over it, such as a loading
// cover) into `surface()`; it fills the host and goes with it. Under X11 it is
// not one of the host's child objects (findChild from outer widgets does not
// reach it). A native window lies above every widget of the outer window, so
// the surface is cut where the host's place is clipped by its ancestors and
// where widgets stacked above the host or one of its ancestors lie over it
// (toasts, overlays): those stay visible.
//
// The keyboard walks through it as through a widget of the window: Tab onto
// the host gives the page the keyboard, and Tab past the page's last stop
// comes back to the widget after the host (Shift+Tab likewise backwards).
class WebViewHost : public QWidget {
    Q_OBJECT
public:
    explicit WebViewHost(QWidget *parent = nullptr);
    ~WebViewHost() override;

    QWidget *surface() const { return m_surface; }
    // Whether the page is drawn in a child window of its own (X11), rather
    // than as a plain widget of the outer window.
    bool ownWindow() const { return m_ownWindow; }
    // The part of the host where the page is seen, in the host's coordinates.
    QRegion shownRegion() const;

protected:
    bool event(QEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    friend class WebViewSurface;
    // Gives the keyboard back to the outer window, at the widget after (or
    // before) the host in its Tab order.
    void leavePage(bool next);
    void enterPage(Qt::FocusReason reason);
    // The page's widget that takes the keyboard.
    QWidget *pageTarget() const;
    void tellPageFocusLost(Qt::FocusReason reason);
    void place();
    void watch();
    void watchLater();
    void adoptSurfaceWindow();

    QWidget *m_surface = nullptr;
    QPointer<QWindow> m_frame;
    QMetaObject::Connection m_topGone;
    QMetaObject::Connection m_activation;
    QList<QPointer<QWidget>> m_watched;
    bool m_ownWindow = false;
    bool m_placing = false;
    bool m_watchPending = false;
    bool m_leaving = false;
    // The page's widget that was told by hand that it has the keyboard.
    QPointer<QWidget> m_pageToldFocus;
};

} // namespace kestrow::files
