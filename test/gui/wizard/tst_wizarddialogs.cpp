// The setup wizard's dialogs: connection method after a failed secure connection, the client
// certificate dialog with a real PKCS#12 bundle made by openssl, and the proxy settings dialog.

#include "accessibletree.h"
#include "modalanswer.h"
#include "testenv.h"
#include "wizard/addcertificatedialog.h"
#include "wizard/fenwoldconnectionmethoddialog.h"
#include "wizard/wizardproxysettingsdialog.h"

#include <QBuffer>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QSslCertificate>
#include <QSslKey>
#include <QTest>

using namespace Kiv;
using ProxySettings = WizardProxySettingsDialog::WizardProxySettings;

namespace {

template <typename T>
T *child(QWidget *parent, const char *name)
{
    auto *widget = parent->findChild<T *>(QString::fromLatin1(name));
    if (!widget)
        qWarning("no child %s", name);
    return widget;
}

const QString redBorder = QStringLiteral("border: 1px solid red");

ProxySettings record(int type, const QString &host = {}, int noAuthentication = 1, const QString &user = {},
    const QString &password = {})
{
    ProxySettings settings;
    settings.type = type;
    settings.host = host;
    settings.noAuthentication = noAuthentication;
    settings.user = user;
    settings.password = password;
    return settings;
}

/// The proxy dialog's widgets, by their object names.
struct ProxyForm {
    explicit ProxyForm(QWidget *dialog)
        : noProxy(child<QRadioButton>(dialog, "noProxyRadioButton"))
        , systemProxy(child<QRadioButton>(dialog, "systemProxyRadioButton"))
        , manualProxy(child<QRadioButton>(dialog, "manualProxyRadioButton"))
        , manualSettings(child<QWidget>(dialog, "manualSettings"))
        , type(child<QComboBox>(dialog, "typeComboBox"))
        , host(child<QLineEdit>(dialog, "hostLineEdit"))
        , port(child<QSpinBox>(dialog, "portSpinBox"))
        , auth(child<QCheckBox>(dialog, "authRequiredcheckBox"))
        , user(child<QLineEdit>(dialog, "userLineEdit"))
        , password(child<QLineEdit>(dialog, "passwordLineEdit"))
        , localhostNote(child<QLabel>(dialog, "labelLocalhost"))
        , ok(child<QDialogButtonBox>(dialog, "buttonBox")->button(QDialogButtonBox::Ok))
        , cancel(child<QDialogButtonBox>(dialog, "buttonBox")->button(QDialogButtonBox::Cancel))
    {
    }

    QRadioButton *noProxy;
    QRadioButton *systemProxy;
    QRadioButton *manualProxy;
    QWidget *manualSettings;
    QComboBox *type;
    QLineEdit *host;
    QSpinBox *port;
    QCheckBox *auth;
    QLineEdit *user;
    QLineEdit *password;
    QLabel *localhostNote;
    QPushButton *ok;
    QPushButton *cancel;
};

} // namespace

class TestWizardDialogs : public QObject {
    Q_OBJECT

private:
    Test::TestEnv _env;
    QString _bundle; // PKCS#12 with certificate and key, password "right pass"

    bool runOpenssl(const QStringList &arguments)
    {
        QProcess openssl;
        openssl.setWorkingDirectory(_env.root());
        openssl.start(QStringLiteral("openssl"), arguments);
        if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0) {
            qWarning() << "openssl failed:" << openssl.readAllStandardError();
            return false;
        }
        return true;
    }

    /// What the server page does with an accepted certificate dialog.
    static bool importBundle(const AddCertificateDialog &dialog, QSslCertificate *certificate)
    {
        QFile file(dialog.certificatePath());
        QByteArray data;
        if (file.open(QIODevice::ReadOnly))
            data = file.readAll();
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        QSslKey key;
        QList<QSslCertificate> caCertificates;
        return QSslCertificate::importPkcs12(&buffer, &key, certificate, &caCertificates,
                   dialog.certificatePassword().toLocal8Bit())
            && !key.isNull();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_env.isValid());
        QVERIFY(runOpenssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", "client.key", "-out", "client.crt", "-subj", "/CN=wizard-client", "-days", "2"}));
        QVERIFY(runOpenssl({"pkcs12", "-export", "-inkey", "client.key", "-in", "client.crt", "-out", "client.p12",
            "-passout", "pass:right pass"}));
        _bundle = _env.root() + QStringLiteral("/client.p12");
        QVERIFY(QFile::exists(_bundle));
    }

    // --- Connection method

    void connectionMethodChoice_data()
    {
        QTest::addColumn<QByteArray>("button");
        QTest::addColumn<int>("result");

        QTest::newRow("retry over HTTP") << QByteArray("btnNoTLS") << int(FenwoldConnectionMethodDialog::NoTLS);
        QTest::newRow("client certificate")
            << QByteArray("btnClientSideTLS") << int(FenwoldConnectionMethodDialog::ClientSideTLS);
        QTest::newRow("different address") << QByteArray("btnBack") << int(FenwoldConnectionMethodDialog::Back);
        QTest::newRow("Escape") << QByteArray() << int(FenwoldConnectionMethodDialog::Closed);
    }

    void connectionMethodChoice()
    {
        QFETCH(QByteArray, button);
        QFETCH(int, result);

        // Run the way the server page runs it: a local dialog with a nested exec().
        FenwoldConnectionMethodDialog dialog;
        dialog.setUrl(QUrl(QStringLiteral("https://cloud.example.org")));
        Test::answerNextModal([button](QWidget *modal) {
            if (button.isEmpty())
                QTest::keyClick(modal, Qt::Key_Escape);
            else
                QTest::mouseClick(child<QPushButton>(modal, button.constData()), Qt::LeftButton);
        });
        QCOMPARE(dialog.exec(), result);
    }

    void connectionMethodCloseButtonRejects()
    {
        FenwoldConnectionMethodDialog dialog;
        QSignalSpy finished(&dialog, &QDialog::finished);
        dialog.open();
        QVERIFY(dialog.close());
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished.first().first().toInt(), int(FenwoldConnectionMethodDialog::Closed));
        QVERIFY(dialog.windowFlags() & Qt::WindowCloseButtonHint);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Connection failed"));
    }

    void connectionMethodMessage_data()
    {
        QTest::addColumn<QUrl>("url");
        QTest::addColumn<QString>("emphasised");

        QTest::newRow("plain") << QUrl(QStringLiteral("https://cloud.example.org/"))
                               << QStringLiteral("<em>https://cloud.example.org/</em>");
        QTest::newRow("ampersand escaped") << QUrl(QStringLiteral("https://cloud.example.org/a?x=1&y=2"))
                                           << QStringLiteral("<em>https://cloud.example.org/a?x=1&amp;y=2</em>");
        // Angle brackets stay percent-encoded in the display form, so no tag can reach the label.
        QTest::newRow("angle brackets") << QUrl(QStringLiteral("https://cloud.example.org/a?x=<b>&y=1"))
                                        << QStringLiteral("<em>https://cloud.example.org/a?x=%3Cb%3E&amp;y=1</em>");
        QTest::newRow("user shown, password not") << QUrl(QStringLiteral("https://anna:s3cret@cloud.example.org"))
                                                  << QStringLiteral("<em>https://anna@cloud.example.org</em>");
    }

    void connectionMethodMessage()
    {
        QFETCH(QUrl, url);
        QFETCH(QString, emphasised);

        FenwoldConnectionMethodDialog dialog;
        auto *label = child<QLabel>(&dialog, "label");
        QVERIFY(label->text().contains(QStringLiteral("the secure server address specified")));

        dialog.setUrl(url);
        QVERIFY2(label->text().contains(emphasised), qPrintable(label->text()));
        QVERIFY(!label->text().contains(QStringLiteral("s3cret")));
        QVERIFY(label->text().startsWith(
            QStringLiteral("<html><head/><body><p>Failed to connect to the secure server address <em>")));
    }

    // --- Client certificate

    void certificateWrongThenRightPassword()
    {
        QWidget page;
        AddCertificateDialog dialog(&page);
        QSignalSpy accepted(&dialog, &QDialog::accepted);
        auto *path = child<QLineEdit>(&dialog, "lineEditCertificatePath");
        auto *password = child<QLineEdit>(&dialog, "lineEditPWDCertificate");
        auto *error = child<QLabel>(&dialog, "labelErrorCertif");
        auto *ok = child<QDialogButtonBox>(&dialog, "buttonBox")->button(QDialogButtonBox::Ok);
        QCOMPARE(password->echoMode(), QLineEdit::Password);
        QCOMPARE(dialog.windowModality(), Qt::ApplicationModal);
        QCOMPARE(error->text(), QString());

        dialog.show();
        QTest::keyClicks(path, _bundle);
        QTest::keyClicks(password, QStringLiteral("wrong pass"));
        QTest::mouseClick(ok, Qt::LeftButton);
        QCOMPARE(accepted.size(), 1);
        QVERIFY(dialog.isHidden());

        QSslCertificate certificate;
        QVERIFY(!importBundle(dialog, &certificate));
        dialog.showErrorMessage(QStringLiteral("Could not load certificate. Maybe wrong password?"));
        dialog.show();
        QCOMPARE(error->text(), QStringLiteral("Could not load certificate. Maybe wrong password?"));
        QCOMPARE(dialog.certificatePath(), _bundle);
        QCOMPARE(dialog.certificatePassword(), QStringLiteral("wrong pass"));

        password->clear();
        QTest::keyClicks(password, QStringLiteral("right pass"));
        QTest::mouseClick(ok, Qt::LeftButton);
        QCOMPARE(accepted.size(), 2);
        QVERIFY(importBundle(dialog, &certificate));
        QCOMPARE(certificate.subjectInfo(QSslCertificate::CommonName), QStringList{"wizard-client"});

        dialog.reset();
        QCOMPARE(dialog.certificatePath(), QString());
        QCOMPARE(dialog.certificatePassword(), QString());
        QCOMPARE(error->text(), QString());
    }

    void certificateEmptyFieldsAreAccepted()
    {
        AddCertificateDialog dialog;
        QSignalSpy accepted(&dialog, &QDialog::accepted);
        dialog.show();
        QTest::mouseClick(child<QDialogButtonBox>(&dialog, "buttonBox")->button(QDialogButtonBox::Ok), Qt::LeftButton);
        QCOMPARE(accepted.size(), 1);
        QSslCertificate certificate;
        QVERIFY(!importBundle(dialog, &certificate));
    }

    void certificateCancelKeepsFields()
    {
        AddCertificateDialog dialog;
        QSignalSpy accepted(&dialog, &QDialog::accepted);
        dialog.show();
        QTest::keyClicks(child<QLineEdit>(&dialog, "lineEditCertificatePath"), _bundle);
        QTest::keyClicks(child<QLineEdit>(&dialog, "lineEditPWDCertificate"), QStringLiteral("pw"));
        QTest::mouseClick(child<QDialogButtonBox>(&dialog, "buttonBox")->button(QDialogButtonBox::Cancel),
            Qt::LeftButton);
        QVERIFY(dialog.isHidden());
        QCOMPARE(accepted.size(), 0);
        QCOMPARE(dialog.certificatePath(), _bundle);
        QCOMPARE(dialog.certificatePassword(), QStringLiteral("pw"));
    }

    void certificateBrowse()
    {
        AddCertificateDialog dialog;
        auto *browse = child<QPushButton>(&dialog, "pushButtonBrowseCertificate");
        QCOMPARE(browse->text(), QStringLiteral("Browse …"));

        QString filter;
        Test::answerNextModal([this, &filter](QWidget *modal) {
            auto *fileDialog = qobject_cast<QFileDialog *>(modal);
            QVERIFY(fileDialog);
            filter = fileDialog->nameFilters().join(QLatin1Char(';'));
            fileDialog->selectFile(_bundle);
            static_cast<QDialog *>(fileDialog)->accept();
        });
        browse->click();
        QCOMPARE(dialog.certificatePath(), _bundle);
        QCOMPARE(filter, QStringLiteral("Certificate files (*.p12 *.pfx)"));

        // Cancelling the chooser withdraws the choice.
        Test::answerNextModal([](QWidget *modal) { qobject_cast<QDialog *>(modal)->reject(); });
        browse->click();
        QCOMPARE(dialog.certificatePath(), QString());
    }

    // --- Proxy settings

    void newProxyDialog_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QByteArray>("checked");
        QTest::addColumn<bool>("manualShown");
        QTest::addColumn<bool>("okEnabled");
        QTest::addColumn<int>("resultType");

        QTest::newRow("defaults: no proxy") << 2 << QByteArray("noProxyRadioButton") << false << true << 2;
        QTest::newRow("system") << 0 << QByteArray("systemProxyRadioButton") << false << true << 0;
        // The page's record restores the manual choice but not the kind: the list shows HTTP(S).
        QTest::newRow("SOCKS5 record") << 1 << QByteArray("manualProxyRadioButton") << true << true << 3;
    }

    void newProxyDialog()
    {
        QFETCH(int, type);
        QFETCH(QByteArray, checked);
        QFETCH(bool, manualShown);
        QFETCH(bool, okEnabled);
        QFETCH(int, resultType);

        ProxySettings settings = record(type, QStringLiteral("proxy.example.org"));
        settings.port = 1080;
        WizardProxySettingsDialog dialog(QUrl(QStringLiteral("https://cloud.example.org")), settings);
        ProxyForm form(&dialog);

        QCOMPARE(dialog.windowTitle(), QStringLiteral("Proxy Settings"));
        QCOMPARE(dialog.windowModality(), Qt::WindowModal);
        QCOMPARE(form.port->value(), 8080);
        QCOMPARE(form.type->currentText(), QStringLiteral("HTTP(S) proxy"));
        QCOMPARE(form.type->count(), 2);
        QCOMPARE(form.type->itemData(1).toInt(), 1);
        QVERIFY(child<QRadioButton>(&dialog, checked.constData())->isChecked());
        QCOMPARE(!form.manualSettings->isHidden(), manualShown);
        QCOMPARE(form.ok->isEnabled(), okEnabled);
        QCOMPARE(form.host->text(), QStringLiteral("proxy.example.org"));
        QVERIFY(!form.auth->isChecked());
        QVERIFY(!child<QWidget>(&dialog, "authWidgets")->isEnabled());
        QVERIFY(form.localhostNote->isHidden());
        QCOMPARE(dialog.proxySettings().type, resultType);
        QCOMPARE(dialog.proxySettings().port, quint16(8080));
    }

    void manualProxyNeedsAHost()
    {
        WizardProxySettingsDialog dialog(QUrl(QStringLiteral("https://cloud.example.org")), ProxySettings());
        ProxyForm form(&dialog);
        dialog.show();
        QVERIFY(form.manualSettings->isHidden());
        // Nothing disables the host field, so it is marked while empty even with the panel hidden.
        QCOMPARE(form.host->styleSheet(), redBorder);

        form.manualProxy->click();
        QVERIFY(form.manualSettings->isVisible());
        QCOMPARE(form.host->styleSheet(), redBorder);
        QVERIFY(!form.ok->isEnabled());
        QCOMPARE(dialog.proxySettings().type, 2);

        QTest::keyClicks(form.host, QStringLiteral("proxy.example.org"));
        QCOMPARE(form.host->styleSheet(), QString());
        QVERIFY(form.ok->isEnabled());
        QCOMPARE(dialog.proxySettings().type, 3);

        form.type->setCurrentIndex(1);
        QCOMPARE(dialog.proxySettings().type, 1);
        QVERIFY(form.ok->isEnabled());
    }

    void proxyCredentialsRequired()
    {
        WizardProxySettingsDialog dialog(QUrl(QStringLiteral("https://cloud.example.org")),
            record(3, QStringLiteral("proxy.example.org")));
        ProxyForm form(&dialog);
        dialog.show();
        QVERIFY(form.ok->isEnabled());

        form.auth->click();
        QVERIFY(child<QWidget>(&dialog, "authWidgets")->isEnabled());
        QVERIFY(!form.ok->isEnabled());
        QCOMPARE(form.user->styleSheet(), redBorder);
        QCOMPARE(form.password->styleSheet(), redBorder);
        QCOMPARE(dialog.proxySettings().type, 2);

        QTest::keyClicks(form.user, QStringLiteral("anna"));
        QCOMPARE(form.user->styleSheet(), QString());
        QCOMPARE(form.password->styleSheet(), redBorder);
        QVERIFY(!form.ok->isEnabled());

        form.auth->click();
        QCOMPARE(form.password->styleSheet(), QString());
        QVERIFY(form.ok->isEnabled());

        form.auth->click();
        QTest::keyClicks(form.password, QStringLiteral("pw"));
        QVERIFY(form.ok->isEnabled());
        QCOMPARE(dialog.proxySettings(), record(3, QStringLiteral("proxy.example.org"), 0, "anna", "pw"));
    }

    // The manual proxy's fields as a screen reader meets them: each by what it asks for.
    void proxyDialogTreeIsNamed()
    {
        WizardProxySettingsDialog dialog(QUrl(QStringLiteral("https://cloud.example.org")),
            record(3, QStringLiteral("proxy.example.org"), 0, QStringLiteral("anna"), QStringLiteral("pw")));
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        for (const auto &[role, name] : {std::pair{QAccessible::EditableText, QStringLiteral("Proxy host")},
                 std::pair{QAccessible::SpinBox, QStringLiteral("Proxy port")},
                 std::pair{QAccessible::EditableText, QStringLiteral("Proxy username")},
                 std::pair{QAccessible::EditableText, QStringLiteral("Proxy password")}})
            QVERIFY2(Test::findAccessible(&dialog, role, name), qPrintable(Test::describeAccessible(&dialog)));
        // The list reads its entry as its name, and what it chooses as its description.
        QAccessibleInterface *type = Test::findAccessible(&dialog, QAccessible::ComboBox,
            QStringLiteral("HTTP(S) proxy"));
        QVERIFY2(type, qPrintable(Test::describeAccessible(&dialog)));
        QCOMPARE(type->text(QAccessible::Description), QStringLiteral("Proxy type"));
        KIV_VERIFY_ACCESSIBLE(&dialog);
    }

    void localhostNote_data()
    {
        QTest::addColumn<QUrl>("account");
        QTest::addColumn<bool>("local");

        QTest::newRow("localhost") << QUrl(QStringLiteral("http://localhost:8080/cloud")) << true;
        QTest::newRow("127.x") << QUrl(QStringLiteral("https://127.0.0.2")) << true;
        QTest::newRow("IPv6 loopback") << QUrl(QStringLiteral("http://[::1]:8080")) << true;
        QTest::newRow("remote") << QUrl(QStringLiteral("https://cloud.example.org")) << false;
        QTest::newRow("other IPv6") << QUrl(QStringLiteral("http://[::2]")) << false;
    }

    void localhostNote()
    {
        QFETCH(QUrl, account);
        QFETCH(bool, local);

        WizardProxySettingsDialog dialog(QUrl(QStringLiteral("https://cloud.example.org")), ProxySettings());
        ProxyForm form(&dialog);
        dialog.setAccountUrl(account);
        QVERIFY(form.localhostNote->isHidden());

        form.manualProxy->click();
        QCOMPARE(!form.localhostNote->isHidden(), local);
        form.systemProxy->click();
        QVERIFY(form.localhostNote->isHidden());
    }

    void okEmitsTheChoice_data()
    {
        QTest::addColumn<QByteArray>("radio");
        QTest::addColumn<int>("type");

        // Straight from "No proxy" to "Use system proxy": the manual button is never toggled.
        QTest::newRow("system proxy") << QByteArray("systemProxyRadioButton") << 0;
        QTest::newRow("manual proxy") << QByteArray("manualProxyRadioButton") << 3;
        QTest::newRow("no proxy") << QByteArray("noProxyRadioButton") << 2;
    }

    void okEmitsTheChoice()
    {
        QFETCH(QByteArray, radio);
        QFETCH(int, type);

        WizardProxySettingsDialog dialog(QUrl(QStringLiteral("https://cloud.example.org")), ProxySettings());
        ProxyForm form(&dialog);
        QSignalSpy accepted(&dialog, &WizardProxySettingsDialog::proxySettingsAccepted);
        QSignalSpy finished(&dialog, &QDialog::finished);
        dialog.open();
        QTest::keyClicks(form.host, QStringLiteral("proxy.example.org"));
        form.port->setValue(3128);
        child<QRadioButton>(&dialog, radio.constData())->click();

        QVERIFY(form.ok->isEnabled());
        QTest::mouseClick(form.ok, Qt::LeftButton);
        QCOMPARE(accepted.size(), 1);
        const auto settings = accepted.first().first().value<ProxySettings>();
        QCOMPARE(settings.type, type);
        QCOMPARE(settings.host, QStringLiteral("proxy.example.org"));
        QCOMPARE(settings.port, quint16(3128));
        QCOMPARE(settings.noAuthentication, 1);
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished.first().first().toInt(), int(QDialog::Accepted));
    }

    void cancelAndReopenLikeThePage()
    {
        // The page keeps one dialog and its own record; OK updates the record, Cancel does not.
        ProxySettings pageRecord;
        WizardProxySettingsDialog dialog(QUrl(QStringLiteral("https://cloud.example.org")), pageRecord);
        connect(&dialog, &WizardProxySettingsDialog::proxySettingsAccepted, this,
            [&pageRecord](const ProxySettings &settings) { pageRecord = settings; });
        ProxyForm form(&dialog);

        dialog.open();
        form.manualProxy->click();
        QTest::keyClicks(form.host, QStringLiteral("first.example.org"));
        form.auth->click();
        QTest::keyClicks(form.user, QStringLiteral("anna"));
        QTest::keyClicks(form.password, QStringLiteral("pw"));
        QTest::mouseClick(form.ok, Qt::LeftButton);
        QCOMPARE(pageRecord, record(3, QStringLiteral("first.example.org"), 0, "anna", "pw"));

        dialog.open();
        form.systemProxy->click();
        form.auth->click();
        form.host->setText(QStringLiteral("second.example.org"));
        form.user->clear();
        QTest::mouseClick(form.cancel, Qt::LeftButton);
        QCOMPARE(pageRecord, record(3, QStringLiteral("first.example.org"), 0, "anna", "pw"));

        // Reopened: the page's choice, check box and non-empty texts come back.
        dialog.setAccountUrl(QUrl(QStringLiteral("https://cloud.example.org")));
        dialog.setProxySettings(pageRecord);
        dialog.open();
        QVERIFY(form.manualProxy->isChecked());
        QVERIFY(!form.manualSettings->isHidden());
        QVERIFY(form.auth->isChecked());
        QCOMPARE(form.host->text(), QStringLiteral("first.example.org"));
        QCOMPARE(form.user->text(), QStringLiteral("anna"));
        QCOMPARE(form.password->text(), QStringLiteral("pw"));
        QCOMPARE(dialog.proxySettings(), pageRecord);
        QVERIFY(form.ok->isEnabled());
    }
};

QTEST_MAIN(TestWizardDialogs)
#include "tst_wizarddialogs.moc"
