#pragma once

#include "quorl/session/QuorlMismatchGuidance.h"

#include <QWidget>
#include <functional>

class QPushButton;
class QVBoxLayout;

namespace kestrow::workspace {

// What to do when the running quorl server speaks another protocol: the
// guidance's title, summary lines, numbered steps with the commands to copy
// (by selecting them), quorl's own words and "Retry". Every text of the
// guidance comes from the host and is shown as plain text. Keeps no state.
class QuorlProtocolMismatchView : public QWidget {
    Q_OBJECT
public:
    QuorlProtocolMismatchView(QuorlMismatchGuidance::Guidance guidance, std::function<void()> onRetry,
                              QWidget *parent = nullptr);

    const QuorlMismatchGuidance::Guidance &guidance() const { return m_guidance; }
    QPushButton *retryButton() const { return m_retry; }

private:
    void addHeader(QWidget *column, QVBoxLayout *stack);
    void addSteps(QWidget *column, QVBoxLayout *stack);
    void addRetry(QWidget *column, QVBoxLayout *stack);

    QuorlMismatchGuidance::Guidance m_guidance;
    std::function<void()> m_onRetry;
    QPushButton *m_retry = nullptr;
};

} // namespace kestrow::workspace
