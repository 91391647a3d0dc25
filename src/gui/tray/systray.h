#pragma once

#include <QPointer>
#include <QSystemTrayIcon>

class QDialog;
class QQuickWindow;

namespace Kiv {

/// The process-wide notification-area icon, made on first use and never deleted (it lives as long as
/// the process). Where the desktop has no notification area the icon stays invisible and messages
/// go to the log only.
class Systray : public QSystemTrayIcon
{
    Q_OBJECT

public:
    /// How long a notification-area message stays up.
    static constexpr int messageTimeoutMs = 10000;

    static Systray *instance();

    /// Shows, raises and activates the tray window, unless it is already open. `position` 0 places it
    /// at the default place near the icon.
    void showWindow(int position = 0);
    /// The tray window; null until the tray window's code sets one.
    QQuickWindow *trayWindow() const;
    void setTrayWindow(QQuickWindow *window);
    /// The tray window is shown. The window's QML clears it when the window closes or loses focus.
    bool isOpen() const { return _isOpen; }
    void setIsOpen(bool isOpen);

    // The busy dialog of an edit-locally request: one at a time, non-modal, closed by the request.
    /// Opens the dialog unless one is open; fileName may be empty while the request is verified.
    void createEditFileLocallyLoadingDialog(const QString &fileName);
    void destroyEditFileLocallyLoadingDialog();
    /// The open busy dialog; null when none is open.
    QDialog *editFileLocallyLoadingDialog() const;

public slots:
    void showMessage(const QString &title, const QString &message,
        QSystemTrayIcon::MessageIcon icon = QSystemTrayIcon::Information);

signals:
    /// The tray window answers by showing an error message dialog with `message`.
    void showErrorMessageDialog(const QString &message);
    void isOpenChanged();
    /// Asks the settings window to close.
    void hideSettingsDialog();

private:
    Systray();

    QPointer<QQuickWindow> _trayWindow;
    bool _isOpen = false;
    QPointer<QDialog> _editFileLocallyLoadingDialog;
};

} // namespace Kiv
