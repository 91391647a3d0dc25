#include "widgets/linklabel.h"

#include "widgets/guiutility.h"

#include <QCursor>
#include <QFont>

namespace Kiv {

LinkLabel::LinkLabel(QWidget *parent)
    : QLabel(parent)
{
}

void LinkLabel::setUrl(const QUrl &url)
{
    _url = url;
}

void LinkLabel::enterEvent(QEnterEvent * /*event*/)
{
    setFontUnderline(true);
    setCursor(Qt::PointingHandCursor);
}

void LinkLabel::leaveEvent(QEvent * /*event*/)
{
    setFontUnderline(false);
    setCursor(Qt::ArrowCursor);
}

void LinkLabel::mouseReleaseEvent(QMouseEvent * /*event*/)
{
    // No parent widget: a browser that cannot be started is only logged, never a message box.
    if (_url.isValid())
        Utility::openBrowser(_url);
    emit clicked();
}

void LinkLabel::setFontUnderline(bool underline)
{
    QFont labelFont = font();
    labelFont.setUnderline(underline);
    setFont(labelFont);
}

} // namespace Kiv
