#pragma once

#include "quorl/session/WorkspacePicture.h"

#include <QRectF>
#include <QWidget>
#include <optional>

class QPainter;

namespace kestrow::workspace {

// The miniature of one space: its last picture, each pane's image where the
// pane lies, over the palette's background; the surface colour without one.
class OverviewThumbnail : public QWidget {
    Q_OBJECT
public:
    explicit OverviewThumbnail(QWidget *parent = nullptr);
    void setPicture(std::optional<WorkspacePicture> picture);
    const std::optional<WorkspacePicture> &picture() const { return m_picture; }
    // Draws the picture into `target` (the drawing rules, for tests too).
    static void draw(QPainter &painter, QRectF target, const std::optional<WorkspacePicture> &picture);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    std::optional<WorkspacePicture> m_picture;
};

} // namespace kestrow::workspace
