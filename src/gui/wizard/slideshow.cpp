/*
 * Paints labelled pictures and animates the change from one to the next. The index changes only in
 * setCurrentSlide(), which the timer, nextSlide() and prevSlide() all reach; it starts an
 * animation whose value changes schedule repaints. While that animation exists, paintEvent() takes
 * both slide indices and the elapsed time from it; once it has stopped and deleted itself, the
 * guarded pointer is null and the current slide is drawn alone.
 */
#include "slideshow.h"

#include <QAccessibleWidget>
#include <QApplication>
#include <QEasingCurve>
#include <QLineF>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QTimerEvent>
#include <QVariantAnimation>

namespace Kiv {

namespace {
constexpr int spacing = 6;
constexpr int slideDuration = 1000;
constexpr int slideDistance = 400;

// The current slide's line reads as the text it is; a plain widget would read as an unnamed panel.
QAccessibleInterface *slideShowFactory(const QString &className, QObject *object)
{
    // Qt offers the factory other class names too; null leaves those to the other factories.
    if (className == QLatin1String(SlideShow::staticMetaObject.className()) && object && object->isWidgetType())
        return new QAccessibleWidget(static_cast<QWidget *>(object), QAccessible::StaticText);
    return nullptr;
}

void installSlideShowAccessibility()
{
    static const bool installed = [] {
        QAccessible::installFactory(slideShowFactory);
        return true;
    }();
    Q_UNUSED(installed)
}

} // namespace

SlideShow::SlideShow(QWidget *parent)
    : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Minimum);
    setStyleSheet(QStringLiteral("font: bold 18pt"));
    installSlideShowAccessibility();
}

void SlideShow::addSlide(const QPixmap &pixmap, const QString &label)
{
    // Labels and pictures grow together, so one index finds both; slideCount() counts the labels.
    _labels += label;
    _pixmaps += pixmap;
    updateGeometry();
    updateAccessibleName();
}

void SlideShow::setInterval(int interval)
{
    if (_interval == interval)
        return;
    _interval = interval;
    if (_timer.isActive())
        _timer.start(_interval, this);
    emit intervalChanged();
}

void SlideShow::setCurrentSlide(int index)
{
    if (_currentIndex == index)
        return;

    if (!_animation) {
        _animation = new QVariantAnimation(this);
        _animation->setDuration(slideDuration);
        _animation->setEasingCurve(QEasingCurve::OutCubic);
        // The start value is the slide being left, so this must run before _currentIndex is
        // overwritten below.
        _animation->setStartValue(static_cast<qreal>(_currentIndex));
        connect(_animation.data(), &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
    }
    // A running transition keeps its start and is retargeted.
    _animation->setEndValue(static_cast<qreal>(index));
    // Has no effect on an animation already running, so a retargeted transition keeps its elapsed
    // time.
    _animation->start(QAbstractAnimation::DeleteWhenStopped);

    _reverse = index < _currentIndex;
    _currentIndex = index;

    if (_timer.isActive())
        _timer.start(_interval, this);
    update();
    updateAccessibleName();
    emit currentSlideChanged(index);
}

void SlideShow::startShow(int interval)
{
    if (interval > 0)
        _interval = interval;
    _timer.start(_interval, this);
}

void SlideShow::stopShow()
{
    _timer.stop();
}

void SlideShow::nextSlide()
{
    // Without slides there is nowhere to go (and no divisor for the wrap-around).
    if (_labels.isEmpty())
        return;
    // With 4 slides, 3 is followed by 0. setCurrentSlide() takes that drop for a step back, so
    // _reverse is put right afterwards, before the scheduled repaint reads it.
    setCurrentSlide((_currentIndex + 1) % slideCount());
    _reverse = false;
}

void SlideShow::prevSlide()
{
    if (_labels.isEmpty())
        return;
    // With 4 slides, 0 goes to 3 and 2 goes to 1. The wrap to 3 looks like a step forward, hence
    // the correction below.
    setCurrentSlide((_currentIndex > 0 ? _currentIndex : slideCount()) - 1);
    _reverse = true;
}

void SlideShow::reset()
{
    stopShow();
    _pixmaps.clear();
    _labels.clear();
    updateGeometry();
    update();
    updateAccessibleName();
}

// Setting the name also tells a screen reader that the text changed.
void SlideShow::updateAccessibleName()
{
    // value() gives an empty string for an index without a label, as after reset().
    setAccessibleName(_labels.value(_currentIndex));
}

QSize SlideShow::sizeHint() const
{
    const QFontMetrics fm = fontMetrics();
    QSize labelSize(-1, -1);
    for (const QString &label : _labels) {
        const QRect bounds = fm.boundingRect(rect(), Qt::TextWordWrap, label);
        labelSize.setWidth(qMax(labelSize.width(), bounds.width()));
        labelSize.setHeight(qMax(labelSize.height(), bounds.height()));
    }
    QSize pixmapSize(-1, -1);
    for (const QPixmap &pixmap : _pixmaps) {
        pixmapSize.setWidth(qMax(pixmapSize.width(), pixmap.width()));
        pixmapSize.setHeight(qMax(pixmapSize.height(), pixmap.height()));
    }
    // The widest and tallest of each kind count, even from different slides: labels up to 200x30
    // and pictures up to 300x150 give 300x186.
    return {qMax(labelSize.width(), pixmapSize.width()), labelSize.height() + spacing + pixmapSize.height()};
}

void SlideShow::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != _timer.timerId())
        return;
    nextSlide();
}

void SlideShow::mousePressEvent(QMouseEvent *event)
{
    _pressPoint = event->position().toPoint();
}

void SlideShow::mouseReleaseEvent(QMouseEvent *event)
{
    // Releases during a transition are ignored; otherwise only a press and release closer together
    // than the drag distance count as a click.
    if (_animation)
        return;
    if (QLineF(_pressPoint, event->position()).length() < QApplication::startDragDistance())
        emit clicked();
}

void SlideShow::paintEvent(QPaintEvent * /*event*/)
{
    QPainter painter(this);

    if (_animation) {
        const int from = _animation->startValue().toInt();
        const int to = _animation->endValue().toInt();
        // Eased progress from 0 to 1, whatever the indices. At 500 of 1000 ms it is 0.875: going
        // forward, the old slide is at -350 with opacity 0.125 and the new one at +50 with opacity
        // 0.875. Going back mirrors the offsets.
        const qreal progress = _animation->easingCurve().valueForProgress(
            static_cast<qreal>(_animation->currentTime()) / _animation->duration());

        painter.save();
        painter.setOpacity(1.0 - progress);
        painter.translate(_reverse ? slideDistance * progress : -slideDistance * progress, 0);
        drawSlide(&painter, from);
        // Drops the old slide's shift, which would otherwise add to the new slide's own.
        painter.restore();

        painter.setOpacity(progress);
        painter.translate(_reverse ? -slideDistance * (1.0 - progress) : slideDistance * (1.0 - progress), 0);
        drawSlide(&painter, to);
    } else {
        drawSlide(&painter, _currentIndex);
    }
}

void SlideShow::drawSlide(QPainter *painter, int index)
{
    // An index out of range draws an empty label and picture, so painting works without slides.
    const QString label = index >= 0 && index < _labels.size() ? _labels.at(index) : QString();
    const QPixmap pixmap = index >= 0 && index < _pixmaps.size() ? _pixmaps.at(index) : QPixmap();

    const QRect labelRect = style()->itemTextRect(fontMetrics(), rect(),
        Qt::TextWordWrap | Qt::AlignBottom | Qt::AlignHCenter, isEnabled(), label);
    style()->drawItemText(painter, labelRect, Qt::TextWordWrap | Qt::AlignVCenter | Qt::AlignHCenter, palette(),
        isEnabled(), label, QPalette::WindowText);

    // The label is placed first because the picture gets what is left above it: a label top at 260
    // leaves a height of 254.
    const QRect pixmapRect = style()->itemPixmapRect(QRect(0, 0, width(), labelRect.top() - spacing), Qt::AlignCenter,
        pixmap);
    style()->drawItemPixmap(painter, pixmapRect, Qt::AlignCenter, pixmap);
}

} // namespace Kiv
