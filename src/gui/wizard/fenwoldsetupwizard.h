#pragma once

#include <QPointer>
#include <QWizard>

namespace Kiv {

/// The account set-up wizard. There is at most one; openSetupWizard opens it or raises the open one.
/// It deletes itself when closed.
class FenwoldSetupWizard : public QWizard
{
    Q_OBJECT

public:
    /// Opens the wizard, or raises it when it is open. When it ends, `memberSignature` (such as
    /// "slotDone(int)") of `object` is called with the wizard's result, 1 when it was accepted.
    static void openSetupWizard(QObject *object, const QString &memberSignature, QWidget *parent);
    /// The open wizard; null when none is open.
    static FenwoldSetupWizard *instance();

private:
    explicit FenwoldSetupWizard(QWidget *parent);

    static QPointer<FenwoldSetupWizard> _instance;
};

} // namespace Kiv
