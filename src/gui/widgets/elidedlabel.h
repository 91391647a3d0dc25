#pragma once

#include <QLabel>

namespace Kiv {

/// A label that keeps its full text and shows it elided to the width it gets. The shown text follows
/// a new text or mode only at the next resize.
class ElidedLabel : public QLabel {
    Q_OBJECT

public:
    explicit ElidedLabel(QWidget *parent = nullptr);

    /// Hides QLabel::setText: stores the full text and shows it unshortened until the next resize.
    void setText(const QString &text);
    QString fullText() const { return _text; }
    void setElideMode(Qt::TextElideMode mode);
    Qt::TextElideMode elideMode() const { return _elideMode; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    QString _text;
    Qt::TextElideMode _elideMode = Qt::ElideNone;
};

} // namespace Kiv
