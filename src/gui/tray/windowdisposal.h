#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

class QQuickWindow;

namespace Kiv {

/// Ends the windows made from QML that are done: such a window hides itself and hands itself to dispose(),
/// which deletes it once control is back in the event loop.
class WindowDisposal : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    explicit WindowDisposal(QObject *parent = nullptr);

    Q_INVOKABLE void dispose(QQuickWindow *window);
};

} // namespace Kiv
