#include "creds/httpcredentialsgui.h"

#include "accessibletree.h"
#include "account/account.h"
#include "config/theme.h"
#include "services/accountfactory.h"

#include <QInputDialog>
#include <QScopeGuard>
#include <QTest>

using namespace Kiv;
using namespace Kiv::Test;

class TestHttpCredentialsGui : public QObject {
    Q_OBJECT

private slots:
    // The dialog's label is markup; a screen reader names the field by its plain first line and reads
    // the rest as its description.
    void passwordFieldReadsAsPlainText_data()
    {
        QTest::addColumn<QString>("keychainError");
        QTest::addColumn<QString>("description");
        QTest::newRow("asked again") << QString() << QStringLiteral("Username: alice <admin>\nAccount: alice <admin>@");
        QTest::newRow("keychain failed") << QStringLiteral("no <secret> service")
                                         << QStringLiteral(
                                                "Reading from keychain failed with error: \"no <secret> service\"");
    }

    void passwordFieldReadsAsPlainText()
    {
        QFETCH(QString, keychainError);
        QFETCH(QString, description);
        AccountPtr account = AccountFactory::create();
        account->setUrl(QUrl(QStringLiteral("https://cloud.example.org")));
        account->setDavUser(QStringLiteral("alice <admin>"));
        QInputDialog *dialog = HttpCredentialsGui::createPasswordDialog(account.data(), QStringLiteral("alice <admin>"),
            QString(), keychainError);
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        const auto closeDialog = qScopeGuard([dialog] { dialog->close(); });
        QAccessibleInterface *field = findAccessible(dialog, QAccessible::EditableText,
            QStringLiteral("Please enter %1 password:").arg(Theme::instance()->appNameGUI()));
        QVERIFY2(field, qPrintable(describeAccessible(dialog)));
        QVERIFY2(field->text(QAccessible::Description).contains(description),
            qPrintable(field->text(QAccessible::Description)));
    }
};

QTEST_MAIN(TestHttpCredentialsGui)
#include "tst_httpcredentialsgui.moc"
