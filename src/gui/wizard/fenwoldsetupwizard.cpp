#include "fenwoldsetupwizard.h"

#include "theme.h"

#include <QMetaObject>

namespace Kiv {

QPointer<FenwoldSetupWizard> FenwoldSetupWizard::_instance;

FenwoldSetupWizard::FenwoldSetupWizard(QWidget *parent)
    : QWizard(parent)
{
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(QStringLiteral("setupWizard"));
    setWindowTitle(tr("Add %1 account").arg(Theme::instance()->appNameGUI()));
}

FenwoldSetupWizard *FenwoldSetupWizard::instance()
{
    return _instance;
}

void FenwoldSetupWizard::openSetupWizard(QObject *object, const QString &memberSignature, QWidget *parent)
{
    if (_instance) {
        _instance->showNormal();
        _instance->raise();
        _instance->activateWindow();
        return;
    }
    _instance = new FenwoldSetupWizard(parent);
    const QByteArray member = memberSignature.left(memberSignature.indexOf(QLatin1Char('('))).toLatin1();
    QPointer<QObject> receiver(object);
    connect(_instance.data(), &QDialog::finished, _instance.data(), [receiver, member](int result) {
        if (receiver)
            QMetaObject::invokeMethod(receiver.data(), member.constData(), Q_ARG(int, result));
    });
    _instance->open();
}

} // namespace Kiv
