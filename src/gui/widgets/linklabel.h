#pragma once

#include <QLabel>
#include <QUrl>

namespace Kiv {

/// A label that acts as a link: underlined with a pointing hand while hovered; a mouse release
/// opens its URL (http or https only) in the browser and emits clicked(), with or without a URL.
class LinkLabel : public QLabel {
    Q_OBJECT

public:
    explicit LinkLabel(QWidget *parent = nullptr);

    void setUrl(const QUrl &url);
    QUrl url() const { return _url; }

signals:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    void setFontUnderline(bool underline);

    QUrl _url;
};

} // namespace Kiv
