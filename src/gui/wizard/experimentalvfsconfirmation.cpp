/*
 * Turns the question into one boolean for the callback: the mode from bestAvailableVfsMode()
 * either settles it at once or leads to a message box whose clicked button decides.
 */
#include "wizard/experimentalvfsconfirmation.h"

#include "vfs.h"
#include "vfspluginloader.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QPushButton>

namespace Kiv {

void askExperimentalVirtualFiles(QWidget *receiver, const std::function<void(bool)> &callback)
{
    // Here the callback runs before this function returns; after a question it runs later, from
    // the event loop. Callers must cope with both orders.
    if (bestAvailableVfsMode() == Vfs::WindowsCfApi) {
        callback(true);
        return;
    }
    // A free function has no tr() of its own, so the translation context is named by hand.
    const auto tr = [](const char *text) { return QCoreApplication::translate("Kiv::FenwoldWizard", text); };
    auto *box = new QMessageBox(QMessageBox::Warning, tr("Enable experimental feature?"),
        tr("When the \"virtual files\" mode is enabled no files will be downloaded initially. Instead, a tiny \"%1\" "
           "file will be created for each file that exists on the server. The contents can be downloaded by running "
           "these files or by using their context menu.\n\n"
           "The virtual files mode is mutually exclusive with selective sync. Currently unselected folders will be "
           "translated to online-only folders and your selective sync settings will be reset.\n\n"
           "Switching to this mode will abort any currently running synchronization.\n\n"
           "This is a new, experimental mode. If you decide to use it, please report any issues that come up.")
            .arg(QStringLiteral(".vandra")),
        QMessageBox::NoButton, receiver);
    QPushButton *enableButton = box->addButton(tr("Enable experimental placeholder mode"), QMessageBox::AcceptRole);
    box->addButton(tr("Stay safe"), QMessageBox::RejectRole);
    // finished covers both buttons and the close button, so every answer reaches the caller and the
    // box always goes.
    QObject::connect(box, &QMessageBox::finished, receiver, [box, enableButton, callback] {
        // Anything but the enable button counts as no.
        callback(box->clickedButton() == enableButton);
        box->deleteLater();
    });
    // open() returns at once, which is why the lambda holds its own copy of callback.
    box->open();
}

} // namespace Kiv
