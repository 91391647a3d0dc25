#include "accounts/proxyauthdialog.h"

#include "accessibletree.h"

#include <QTest>

using namespace Kiv;
using namespace Kiv::Test;

class TestProxyAuthDialog : public QObject {
    Q_OBJECT

private slots:
    // The dialog as a screen reader walks it: both fields named by what they ask for.
    void fieldsAreNamed()
    {
        ProxyAuthDialog dialog;
        dialog.setProxyAddress(QStringLiteral("proxy.example.org:3128"));
        dialog.reset();
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        for (const QString &name : {QStringLiteral("Username"), QStringLiteral("Password")})
            QVERIFY2(findAccessible(&dialog, QAccessible::EditableText, name), qPrintable(describeAccessible(&dialog)));
        KIV_VERIFY_ACCESSIBLE(&dialog);
    }
};

QTEST_MAIN(TestProxyAuthDialog)
#include "tst_proxyauthdialog.moc"
