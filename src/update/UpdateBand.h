#pragma once

#include "update/UpdateChecker.h"

#include <QColor>
#include <QUrl>
#include <QWidget>
#include <optional>

class QLabel;

namespace kestrow {

// What the band across the window says for a checker state.
struct UpdateBandContent {
    enum class Tint { blue, orange, grey };
    QString text;
    Tint tint = Tint::blue;
    std::optional<QUrl> link;

    friend bool operator==(const UpdateBandContent &, const UpdateBandContent &) = default;
};

// "%.0f MB" of a byte count.
QString megabytes(qint64 bytes);
// The band for downloading, installing, failed and awaitingTrack; none otherwise.
std::optional<UpdateBandContent> updateBandContent(const UpdateState &state, const ReleaseTrack &track);

// A row across the top of the window: spinner, message, optional "Download" link.
class UpdateBand : public QWidget {
    Q_OBJECT
public:
    explicit UpdateBand(QWidget *parent = nullptr);
    void setContent(const UpdateBandContent &content);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void fitText();
    class Spinner;
    Spinner *m_spinner;
    QLabel *m_text;
    QLabel *m_link;
    QColor m_tint;
};

} // namespace kestrow
