#include "tray/systray.h"

#include "application.h"
#include "theme.h"

#include <QDialog>
#include <QLabel>
#include <QProgressBar>
#include <QQuickWindow>
#include <QVBoxLayout>

namespace Kiv {

Systray *Systray::instance()
{
    static Systray *systray = new Systray;
    return systray;
}

Systray::Systray()
{
    setIcon(Theme::instance()->applicationIcon());
    setToolTip(Theme::instance()->appNameGUI());
}

QQuickWindow *Systray::trayWindow() const
{
    return _trayWindow;
}

void Systray::setTrayWindow(QQuickWindow *window)
{
    _trayWindow = window;
}

void Systray::showWindow(int position)
{
    Q_UNUSED(position)
    if (!_trayWindow) {
        qCInfo(applicationLogCategory) << "No tray window to show";
        return;
    }
    if (_trayWindow->isVisible() && _trayWindow->isActive())
        return;
    _trayWindow->show();
    _trayWindow->raise();
    _trayWindow->requestActivate();
    setIsOpen(true);
}

void Systray::setIsOpen(bool isOpen)
{
    _isOpen = isOpen;
    emit isOpenChanged();
}

void Systray::createEditFileLocallyLoadingDialog(const QString &fileName)
{
    if (_editFileLocallyLoadingDialog)
        return;
    auto *dialog = new QDialog;
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(tr("Opening file for local editing"));
    auto *layout = new QVBoxLayout(dialog);
    auto *label = new QLabel(fileName.isEmpty() ? tr("Opening file for local editing")
                                                : tr("Opening %1 for local editing").arg(fileName),
        dialog);
    layout->addWidget(label);
    auto *busy = new QProgressBar(dialog);
    busy->setRange(0, 0);
    busy->setTextVisible(false);
    layout->addWidget(busy);
    _editFileLocallyLoadingDialog = dialog;
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

void Systray::destroyEditFileLocallyLoadingDialog()
{
    if (!_editFileLocallyLoadingDialog)
        return;
    // Closing deletes it (WA_DeleteOnClose); the guard clears itself.
    _editFileLocallyLoadingDialog->close();
    _editFileLocallyLoadingDialog = nullptr;
}

QDialog *Systray::editFileLocallyLoadingDialog() const
{
    return _editFileLocallyLoadingDialog;
}

void Systray::showMessage(const QString &title, const QString &message, QSystemTrayIcon::MessageIcon icon)
{
    // Also logged: on a desktop without a notification area this is the only trace of the message.
    qCInfo(applicationLogCategory).noquote() << "Tray message:" << title << "-" << message;
    QSystemTrayIcon::showMessage(title, message, icon, messageTimeoutMs);
}

} // namespace Kiv
