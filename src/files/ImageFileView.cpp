#include "files/ImageFileView.h"

#include "files/FileViewerStyle.h"
#include "terminal/HeifImage.h"

#include <QFile>
#include <QFuture>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedLayout>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QtConcurrent/QtConcurrentRun>
#include <cmath>
#include <qcorofuture.h>

namespace kestrow::files {

QImage decodeImageFile(const QString &path)
{
    QImageReader reader(path);
    reader.setAutoTransform(false); // shown as stored
    reader.setDecideFormatFromContent(true);
    QImage image = reader.read(); // the first frame of an animation
    if (!image.isNull())
        return image;
    // Qt's readers take no HEIC: the decoder prompt uploads use.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return HeifImage::decode(file.readAll()).value_or(QImage());
}

namespace {

class ImageCanvas : public QWidget {
public:
    explicit ImageCanvas(QWidget *parent) : QWidget(parent) {}
    QImage image;
    QSize shown;
    QSize sizeHint() const override { return shown; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        if (image.isNull())
            return;
        QPainter p(this);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        const QRect target((width() - shown.width()) / 2, (height() - shown.height()) / 2, shown.width(),
                           shown.height());
        p.drawImage(target, image);
    }
};

} // namespace

double imageFitFactor(double w, double h, double W, double H)
{
    if (w <= 0 || h <= 0 || !(W > 0) || !(H > 0))
        return 1.0;
    const double f = std::min(W / w, H / h);
    return f >= 1.0 ? 1.0 : f;
}

double clampedImageZoom(double m, double base)
{
    return std::max(0.05, std::min(20.0, m * base));
}

ImageFileView::ImageFileView(QWidget *parent) : QWidget(parent)
{
    m_stack = new QStackedLayout(this);
    m_stack->setStackingMode(QStackedLayout::StackOne);
    m_spinner = new QWidget(this);
    auto *s = new QVBoxLayout(m_spinner);
    s->addStretch(1);
    s->addWidget(style::busyIndicator(m_spinner), 0, Qt::AlignCenter);
    s->addStretch(1);
    m_failure = style::emptyState(QStringLiteral("photo.badge.exclamationmark"),
                                  QStringLiteral("This image could not be decoded."), this, 30);
    m_scroll = new QScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(false);
    m_scroll->setAlignment(Qt::AlignCenter);
    auto *canvas = new ImageCanvas(m_scroll);
    canvas->setObjectName(QStringLiteral("quorl.fileviewer.image"));
    m_canvas = canvas;
    m_scroll->setWidget(m_canvas);
    m_scroll->viewport()->installEventFilter(this);
    m_stack->addWidget(m_spinner);
    m_stack->addWidget(m_failure);
    m_stack->addWidget(m_scroll);

    m_controls = new QWidget(this);
    m_controls->setObjectName(QStringLiteral("quorl.fileviewer.image.controls"));
    auto *row = new QHBoxLayout(m_controls);
    row->setContentsMargins(8, 8, 8, 8);
    row->setSpacing(6);
    m_sizeText = new QLabel(m_controls);
    m_sizeText->setFont(style::caption2(this));
    style::setSecondaryInk(m_sizeText);
    row->addWidget(m_sizeText);
    auto *fitButton = new QToolButton(m_controls);
    fitButton->setObjectName(QStringLiteral("quorl.fileviewer.image.fit"));
    fitButton->setIcon(style::symbol(QStringLiteral("arrow.down.right.and.arrow.up.left"), style::secondary(this)));
    fitButton->setToolTip(QStringLiteral("Fit"));
    fitButton->setAccessibleName(QStringLiteral("Fit"));
    row->addWidget(fitButton);
    auto *oneButton = new QToolButton(m_controls);
    oneButton->setObjectName(QStringLiteral("quorl.fileviewer.image.actual"));
    oneButton->setText(QStringLiteral("1:1"));
    QFont f = style::caption2(this);
    f.setBold(true);
    oneButton->setFont(f);
    oneButton->setToolTip(QStringLiteral("Actual size"));
    oneButton->setAccessibleName(QStringLiteral("Actual size"));
    row->addWidget(oneButton);
    connect(fitButton, &QToolButton::clicked, this, &ImageFileView::fit);
    connect(oneButton, &QToolButton::clicked, this, &ImageFileView::actualSize);
    m_controls->raise();
}

void ImageFileView::setFile(const FetchedFile &file)
{
    if (file.localPath == m_path)
        return;
    m_path = file.localPath;
    m_image = QImage();
    m_failed = false;
    m_stack->setCurrentWidget(m_spinner);
    m_sizeText->hide();
    (void)load(++m_generation, m_path);
}

QCoro::Task<> ImageFileView::load(quint64 generation, QString path)
{
    QPointer<ImageFileView> self(this);
    QFuture<QImage> decoded = QtConcurrent::run(decodeImageFile, path);
    QImage image = co_await decoded;
    if (!self || m_generation != generation)
        co_return;
    m_image = std::move(image);
    m_failed = m_image.isNull();
    m_fit = true;
    static_cast<ImageCanvas *>(m_canvas)->image = m_image;
    if (m_failed) {
        m_stack->setCurrentWidget(m_failure);
        m_sizeText->hide();
    } else {
        m_sizeText->setText(QStringLiteral("%1\u00D7%2").arg(m_image.width()).arg(m_image.height()));
        m_sizeText->show();
        m_canvas->setAccessibleName(QStringLiteral("Image %1 by %2").arg(m_image.width()).arg(m_image.height()));
        m_stack->setCurrentWidget(m_scroll);
    }
    relayout();
    Q_EMIT loaded();
}

double ImageFileView::zoom() const
{
    if (!m_fit)
        return m_scale;
    const QSize area = m_scroll->maximumViewportSize();
    return imageFitFactor(m_image.width(), m_image.height(), area.width(), area.height());
}

void ImageFileView::fit()
{
    m_fit = true;
    relayout();
}

void ImageFileView::actualSize()
{
    m_fit = false;
    m_scale = 1.0;
    relayout();
}

void ImageFileView::endMagnification(double m)
{
    const double base = zoom();
    m_scale = clampedImageZoom(m, base);
    m_fit = false;
    relayout();
}

void ImageFileView::relayout()
{
    auto *canvas = static_cast<ImageCanvas *>(m_canvas);
    const double z = m_image.isNull() ? 1.0 : zoom();
    canvas->shown = QSize(int(std::lround(m_image.width() * z)), int(std::lround(m_image.height() * z)));
    const QSize area = m_scroll->maximumViewportSize();
    canvas->resize(std::max(canvas->shown.width(), area.width() - 1), std::max(canvas->shown.height(), area.height() - 1));
    canvas->update();
    m_controls->adjustSize();
    m_controls->move(width() - m_controls->width(), height() - m_controls->height());
    m_controls->raise();
}

void ImageFileView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    relayout();
}

bool ImageFileView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_scroll->viewport() && event->type() == QEvent::Wheel) {
        auto *wheel = static_cast<QWheelEvent *>(event);
        if (wheel->modifiers() & Qt::ControlModifier && !m_image.isNull()) {
            // No pinch on X11: Ctrl+wheel is the magnification, one notch 10%.
            const double notches = wheel->angleDelta().y() / 120.0;
            endMagnification(std::pow(1.1, notches));
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace kestrow::files
