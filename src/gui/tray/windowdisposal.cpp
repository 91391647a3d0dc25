/*
 * Defers a QML window's deletion with deleteLater(), so handlers still running can finish; null is
 * ignored.
 */
#include "tray/windowdisposal.h"

#include <QQuickWindow>

namespace Kiv {

WindowDisposal::WindowDisposal(QObject *parent)
    : QObject(parent)
{
}

void WindowDisposal::dispose(QQuickWindow *window)
{
    if (window)
        window->deleteLater();
}

} // namespace Kiv
