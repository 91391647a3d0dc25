/*
 * Looks for the system tray at start-up and settles how the program goes on without one. If
 * start() finds no tray, a single-shot timer leads to check(), which re-arms it only on XFCE, and
 * conclude() then emits the outcome followed by finished().
 */
#include "traywait.h"

#include "accounts/accountmanager.h"
#include "application.h"
#include "config/theme.h"

#include <QMessageBox>
#include <QSystemTrayIcon>

namespace Kiv {

TrayWait::TrayWait(const AccountManager *accountManager, bool backgroundMode, QObject *parent)
    : QObject(parent)
    , _accountManager(accountManager)
    , _backgroundMode(backgroundMode)
    , _trayAvailable([] { return QSystemTrayIcon::isSystemTrayAvailable(); })
{
    _checkTimer.setSingleShot(true);
    _checkTimer.setInterval(checkIntervalMs);
    connect(&_checkTimer, &QTimer::timeout, this, &TrayWait::check);
}

void TrayWait::setIntervals(int checkMs, int retryMs)
{
    _checkTimer.setInterval(checkMs);
    _retryMs = retryMs;
}

void TrayWait::start()
{
    if (qgetenv("QT_QPA_PLATFORMTHEME") == "appmenu-qt5" || _trayAvailable()) {
        emit finished();
        return;
    }
    qCInfo(applicationLogCategory) << "System tray is not available, waiting...";
    _desktop = qEnvironmentVariable("XDG_CURRENT_DESKTOP").toLower();
    if (_desktop.isEmpty())
        _desktop = qEnvironmentVariable("DESKTOP_SESSION").toLower();
    _checks = 0;
    // Only XFCE is waited for; elsewhere the first check comes from the event loop at once.
    if (_desktop == QLatin1String("xfce"))
        _checkTimer.start();
    else
        _checkTimer.start(0);
}

void TrayWait::check()
{
    // Only XFCE is given time to bring its panel up, one check a second.
    if (_desktop != QLatin1String("xfce") || _trayAvailable()) {
        conclude();
        return;
    }
    // The count rises before the comparison: with a limit of 30, the 29th failed check still
    // starts the timer again and the 30th, after about 30 seconds, brings up the message.
    if (++_checks < xfceChecks) {
        _checkTimer.start();
        return;
    }
    qCWarning(applicationLogCategory) << "System tray unavailable (xfce)";
    auto box = new QMessageBox(QMessageBox::Critical, tr("System Tray not available"),
        tr("%1 requires on a working system tray. If you are running XFCE, please follow "
           "<a href=\"https://docs.xfce.org/xfce/xfce4-panel/systray\">these instructions</a>. "
           "Otherwise, please install a system tray application such as \"trayer\" and try again.")
            .arg(Theme::instance()->appNameGUI()),
        QMessageBox::Ok);
    // The box has no parent, so it must delete itself on closing. open() returns at once, and
    // conclude() runs while the box is still showing.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
    conclude();
}

void TrayWait::conclude()
{
    // Asks once more, so a tray that has just come up still counts.
    if (_trayAvailable()) {
        emit tryTrayAgain();
    } else if (!_backgroundMode && !_accountManager->accounts().isEmpty()) {
        if (_desktop != QLatin1String("ubuntu")) {
            qCInfo(applicationLogCategory) << "System tray still not available, showing window and trying again later";
            emit showWindowInstead();
            // Fires after finished() has been emitted, and only if this object still exists by
            // then.
            QTimer::singleShot(_retryMs, this, &TrayWait::tryTrayAgain);
        } else {
            qCInfo(applicationLogCategory)
                << "System tray still not available, but assuming it's fine on 'ubuntu' desktop";
        }
    }
    emit finished();
}

} // namespace Kiv
