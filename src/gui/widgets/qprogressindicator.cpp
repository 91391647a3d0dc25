/*
 * A timer drives the animation: startAnimation starts it, each tick advances _angle and requests a
 * repaint, and paintEvent draws the bars from _angle and _color. _timerId doubles as the running
 * flag, with -1 for stopped, so code that kills the timer must also reset or replace the id.
 */
#include "widgets/qprogressindicator.h"

#include <QPainter>

namespace {
// Halves away from zero, also for negative values (qRound rounds -1.5 to -1).
int nearest(double x)
{
    return x >= 0 ? static_cast<int>(x + 0.5) : static_cast<int>(x - 0.5);
}
} // namespace

QProgressIndicator::QProgressIndicator(QWidget *parent)
    : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFocusPolicy(Qt::NoFocus);
}

bool QProgressIndicator::isAnimated() const
{
    return _timerId != -1;
}

bool QProgressIndicator::isDisplayedWhenStopped() const
{
    return _displayedWhenStopped;
}

void QProgressIndicator::startAnimation()
{
    _angle = 0;
    // A second start only rewinds the angle; starting another timer here would lose the first
    // one's id and leave it ticking.
    if (_timerId == -1)
        _timerId = startTimer(_delay);
}

void QProgressIndicator::stopAnimation()
{
    if (_timerId != -1)
        killTimer(_timerId);
    _timerId = -1;
    update();
}

void QProgressIndicator::setAnimationDelay(int delay)
{
    const bool running = _timerId != -1;
    // The interval is fixed when a timer starts, so a running one is replaced; _angle is kept and
    // the rotation does not jump.
    if (running)
        killTimer(_timerId);
    _delay = delay;
    if (running)
        _timerId = startTimer(_delay);
}

void QProgressIndicator::setDisplayedWhenStopped(bool state)
{
    _displayedWhenStopped = state;
    update();
}

void QProgressIndicator::setColor(const QColor &color)
{
    _color = color;
    update();
}

QSize QProgressIndicator::sizeHint() const
{
    return {20, 20};
}

int QProgressIndicator::heightForWidth(int w) const
{
    return w;
}

void QProgressIndicator::timerEvent(QTimerEvent * /*event*/)
{
    _angle = (_angle + 30) % 360;
    update();
}

void QProgressIndicator::paintEvent(QPaintEvent * /*event*/)
{
    if (!_displayedWhenStopped && !isAnimated())
        return;

    const int side = qMin(width(), height());
    // For a 20x20 widget: half 9.5, outer radius 10, inner radius 4 (from 3.61), so bars 6 long
    // and 2 wide.
    const double half = (side - 1) * 0.5;
    const int outerRadius = nearest(half);
    const int innerRadius = nearest(half * 0.38);
    const int capsuleHeight = outerRadius - innerRadius;
    const int capsuleWidth = side > 32 ? nearest(capsuleHeight * 0.23) : nearest(capsuleHeight * 0.35);
    const int capsuleRadius = capsuleWidth / 2;

    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    for (int i = 0; i < 12; ++i) {
        QColor color = _color;
        color.setAlphaF(1.0f - (static_cast<float>(i) / 12.0f));
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.save();
        p.translate(rect().center());
        // Bar i trails the leading one by i * 30 degrees, matching its lower alpha: 1.0 for bar 0,
        // 1/12 for bar 11.
        p.rotate(_angle - i * 30.0);
        p.drawRoundedRect(nearest(-capsuleWidth * 0.5), -outerRadius, capsuleWidth, capsuleHeight, capsuleRadius,
            capsuleRadius);
        p.restore();
    }
}
