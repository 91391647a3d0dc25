#pragma once

#include <QBasicTimer>
#include <QList>
#include <QPixmap>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QVariantAnimation>
#include <QWidget>

namespace Kiv {

/// Shows slides (a picture above a line of text) one at a time, moving between them with a sliding
/// cross-fade. Once started it advances by itself every interval; a manual change restarts that wait.
class SlideShow : public QWidget {
    Q_OBJECT
    Q_PROPERTY(int interval READ interval WRITE setInterval NOTIFY intervalChanged)
    Q_PROPERTY(int currentSlide READ currentSlide WRITE setCurrentSlide NOTIFY currentSlideChanged)

public:
    explicit SlideShow(QWidget *parent = nullptr);

    void addSlide(const QPixmap &pixmap, const QString &label);
    int slideCount() const { return static_cast<int>(_labels.size()); }

    int interval() const { return _interval; }
    void setInterval(int interval);
    int currentSlide() const { return _currentIndex; }
    void setCurrentSlide(int index);
    /// Whether the current (or last) change went back to a lower slide.
    bool isReverse() const { return _reverse; }
    bool isRunning() const { return _timer.isActive(); }
    /// The running transition, null when none is alive.
    QVariantAnimation *transition() const { return _animation; }

    QSize sizeHint() const override;

signals:
    void clicked();
    void currentSlideChanged(int index);
    void intervalChanged();

public slots:
    /// Starts (or restarts) the automatic advance; an interval above 0 replaces the stored one.
    void startShow(int interval = 0);
    void stopShow();
    void nextSlide();
    void prevSlide();
    /// Stops the show and removes every slide.
    void reset();

protected:
    void timerEvent(QTimerEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void drawSlide(QPainter *painter, int index);
    void updateAccessibleName();

    bool _reverse = false;
    int _interval = 3500;
    int _currentIndex = 0;
    QPoint _pressPoint;
    QBasicTimer _timer;
    QList<QString> _labels;
    QList<QPixmap> _pixmaps;
    QPointer<QVariantAnimation> _animation;
};

} // namespace Kiv
