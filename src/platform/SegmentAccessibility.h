#pragma once

class QAbstractButton;

namespace kestrow {

// A checkable button that is one choice of several (a segmented control):
// screen readers then read it as a radio button with its selection, not as
// a toggle button of its own. The button must be of a class of ours: Qt
// answers first for its own classes.
void markAsSegment(QAbstractButton *button);

} // namespace kestrow
