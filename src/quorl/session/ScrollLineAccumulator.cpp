#include "quorl/session/ScrollLineAccumulator.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace kestrow {

std::optional<ScrollLineAccumulator::Lines> ScrollLineAccumulator::takeLines()
{
    const double h = std::max(lineHeight, 1.0);
    const double n = std::trunc(carry / h);
    if (n == 0 || !std::isfinite(n))
        return std::nullopt;
    carry -= h * n;
    const double clamped = std::min(std::abs(n), 1.0e9);
    return Lines{n > 0, int(clamped)};
}

int WheelNotchAccumulator::take(int rows)
{
    if (rows == 0)
        return 0;
    const int per = std::max(rowsPerNotch, 1);
    if ((rows > 0 && !(carry > 0)) || (rows < 0 && carry > 0))
        carry = 0;
    const int total = rows + carry;
    const int notches = total / per;
    carry = total - notches * per;
    return notches;
}

ScrollTrack::Adjustment ScrollTrack::resizeAdjustment(int o, int n, int f)
{
    if (o == n)
        return {0, true};
    if ((o < 2 && f <= 0) || (o >= 2 && f < o / 2))
        return {f > 0 ? 1 : 0, true};
    return {o - n, false};
}

} // namespace kestrow
