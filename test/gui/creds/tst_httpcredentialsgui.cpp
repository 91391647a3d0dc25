/*
 * Builds the password dialog of HttpCredentialsGui and checks what assistive technology gets from
 * it: a text field named "Password" whose description holds the label's text without markup. The
 * data rows vary the keychain error and the refusal, and the dialog has to be on screen before its
 * accessible tree is searched.
 */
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
    // The dialog's label is markup; a screen reader names the field "Password" and reads the label's plain
    // lines, with the refusal when there was one, as its description.
    void passwordFieldIsNamedPassword_data()
    {
        QTest::addColumn<QString>("keychainError");
        QTest::addColumn<bool>("refused");
        QTest::addColumn<QString>("description");
        // The angle brackets in the user name test the escaping: taken as markup, "<admin>" would
        // be swallowed as an unknown tag and be missing from the description.
        QTest::newRow("asked again") << QString() << false
                                     << QStringLiteral("Username: alice <admin>\nAccount: alice <admin>@");
        QTest::newRow("keychain failed") << QStringLiteral("no <secret> service") << false
                                         << QStringLiteral(
                                                "Reading from keychain failed with error: \"no <secret> service\"");
        QTest::newRow("password refused")
            << QString() << true << QStringLiteral("The server refused the user name or password.");
    }

    void passwordFieldIsNamedPassword()
    {
        QFETCH(QString, keychainError);
        QFETCH(bool, refused);
        QFETCH(QString, description);
        AccountPtr account = AccountFactory::create();
        account->setUrl(QUrl(QStringLiteral("https://cloud.example.org")));
        account->setDavUser(QStringLiteral("alice <admin>"));
        QInputDialog *dialog = HttpCredentialsGui::createPasswordDialog(account.data(), QStringLiteral("alice <admin>"),
            QString(), keychainError, refused);
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        // A failing check returns from the function early, and the guard closes the dialog on that
        // path too.
        const auto closeDialog = qScopeGuard([dialog] { dialog->close(); });
        QAccessibleInterface *field = findAccessible(dialog, QAccessible::EditableText, QStringLiteral("Password"));
        // On failure the message prints the accessible tree, which shows what the field was called
        // instead.
        QVERIFY2(field, qPrintable(describeAccessible(dialog)));
        const QString read = field->text(QAccessible::Description);
        // Tested with contains() because the description also holds the "Please enter" line,
        // checked next for every row.
        QVERIFY2(read.contains(description), qPrintable(read));
        QVERIFY2(read.contains(QStringLiteral("Please enter %1 password:").arg(Theme::instance()->appNameGUI())),
            qPrintable(read));
        KIV_VERIFY_ACCESSIBLE(dialog);
    }
};

QTEST_MAIN(TestHttpCredentialsGui)
#include "tst_httpcredentialsgui.moc"
