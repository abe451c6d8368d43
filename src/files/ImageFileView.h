#pragma once

#include "files/FileRecords.h"

#include <QCoroTask>
#include <QImage>
#include <QWidget>
#include <optional>

class QLabel;
class QScrollArea;
class QStackedLayout;
class QToolButton;

namespace kestrow::files {

// The fit factor of an image of w × h pixels in a container of W × H points:
// the smaller of W/w and H/h, never above 1; 1 when any side is not positive.
double imageFitFactor(double w, double h, double W, double H);
// The zoom after a Ctrl+wheel gesture of magnification `m` ends: `m` times the
// base (the fit factor in fit mode, else the scale), held within 5%–2000%.
double clampedImageZoom(double m, double base);

// The image in a local file: the first frame as stored, through Qt's readers;
// HEIC and HEIF through libheif, upright. Null when nothing can decode it.
QImage decodeImageFile(const QString &path);

// A fetched image, decoded off the main thread (first frame, as stored),
// shown scaled to fit or at a zoom the user sets with Ctrl+wheel or 1:1.
class ImageFileView : public QWidget {
    Q_OBJECT
public:
    explicit ImageFileView(QWidget *parent = nullptr);

    void setFile(const FetchedFile &file);
    bool hasImage() const { return !m_image.isNull(); }
    bool failed() const { return m_failed; }
    bool fitToView() const { return m_fit; }
    double scale() const { return m_scale; }
    // The zoom shown now.
    double zoom() const;
    QSize imageSize() const { return m_image.size(); }
    QWidget *canvas() const { return m_canvas; }

    void fit();
    void actualSize();
    // What the end of a magnification gesture does.
    void endMagnification(double m);

Q_SIGNALS:
    void loaded();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    QCoro::Task<> load(quint64 generation, QString path);
    void relayout();

    QString m_path;
    QImage m_image;
    bool m_failed = false;
    double m_scale = 1.0;
    bool m_fit = true;
    quint64 m_generation = 0;
    QStackedLayout *m_stack = nullptr;
    QWidget *m_spinner = nullptr;
    QWidget *m_failure = nullptr;
    QScrollArea *m_scroll = nullptr;
    QWidget *m_canvas = nullptr;
    QWidget *m_controls = nullptr;
    QLabel *m_sizeText = nullptr;
};

} // namespace kestrow::files
