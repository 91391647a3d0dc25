/*
 * Obtains a basic-authentication password from the user without blocking the caller. A request to
 * ask starts a timer, the timer starts a probe of the server's login method, and only a Basic
 * answer opens the dialog. Whoever waits is told through asked(), also when no password was
 * obtained, and has to look at the credentials' state to see which it was. The dialog and the
 * app-password hint are built by static functions, so other credentials can use them without an
 * instance of this class.
 */
#include "httpcredentialsgui.h"

#include "account/account.h"
#include "config/theme.h"
#include "network/determineauthtypejob.h"
#include "utility.h"

#include <QDesktopServices>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QTextDocument>

namespace Kiv {

namespace {
Q_LOGGING_CATEGORY(lcHttpCredentialsGui, "corvane.sync.credentials.http.gui", QtInfoMsg)
}

HttpCredentialsGui::HttpCredentialsGui()
{
    setUpAskTimer();
}

HttpCredentialsGui::HttpCredentialsGui(const QString &user, const QString &password, const QByteArray &clientCertBundle,
    const QByteArray &clientCertPassword)
    : HttpCredentials(user, password, clientCertBundle, clientCertPassword)
{
    setUpAskTimer();
}

void HttpCredentialsGui::setUpAskTimer()
{
    // Lets the caller return before the probe and the dialog start; a timer, so that stopAsking can take it back.
    _askTimer.setSingleShot(true);
    _askTimer.setInterval(0);
    connect(&_askTimer, &QTimer::timeout, this, &HttpCredentialsGui::askFromUserAsync);
}

HttpCredentialsGui::~HttpCredentialsGui()
{
    stopAsking();
}

void HttpCredentialsGui::askFromUser()
{
    // Repeated calls before the event loop turns restart the same timer and so lead to one
    // question.
    _askTimer.start();
}

void HttpCredentialsGui::stopAsking()
{
    _askTimer.stop();
    // The probe holds the account.
    delete _authTypeProbe.data();
    if (QInputDialog *dialog = _dialog.data()) {
        _dialog.clear();
        // Disconnected before hiding, so that nothing the dialog reports on its way out is taken
        // for an answer. asked() is not emitted for a question withdrawn this way.
        disconnect(dialog, nullptr, this, nullptr);
        dialog->hide();
        dialog->deleteLater();
    }
}

void HttpCredentialsGui::askFromUserAsync()
{
    // Nothing can be asked without an account, but a waiting caller still needs its answer.
    if (!_account) {
        emit asked();
        return;
    }
    // One question at a time.
    if (_authTypeProbe || _dialog)
        return;
    auto *job = new DetermineAuthTypeJob(_account->sharedFromThis(), this);
    _authTypeProbe = job;
    connect(job, &DetermineAuthTypeJob::authType, this, [this](DetermineAuthTypeJob::AuthType type) {
        // The probe deletes itself once it has told.
        _authTypeProbe.clear();
        if (type == DetermineAuthTypeJob::Basic) {
            showDialog();
        } else {
            qCWarning(lcHttpCredentialsGui) << "Bad http auth type:" << type;
            emit asked();
        }
    });
    job->start();
}

void HttpCredentialsGui::showDialog()
{
    auto *dialog = createPasswordDialog(_account, _user, _previousPassword, _fetchErrorString, _passwordRefused);
    _dialog = dialog;
    dialog->open();
    connect(dialog, &QDialog::finished, this, [this, dialog](int result) {
        // Cleared before asked() goes out, since a dialog still noted here would block a new
        // question. Cancelling leaves the password and the ready state as they were.
        _dialog.clear();
        if (result == QDialog::Accepted) {
            _password = dialog->textValue();
            _ready = true;
            _passwordRefused = false;
            persist();
        }
        emit asked();
    });
}

QInputDialog *HttpCredentialsGui::createPasswordDialog(Account *account, const QString &user,
    const QString &previousPassword, const QString &keychainError, bool refused)
{
    // The message is shown as rich text, so the names and the keychain error are escaped. The hint
    // goes in as it is, because it is a finished link.
    QString msg;
    if (refused)
        msg = QLatin1String("<b>") + tr("The server refused the user name or password.")
            + QLatin1String("</b><br><br>");
    msg += tr("Please enter %1 password:<br><br>Username: %2<br>Account: %3<br>")
               .arg(Utility::escape(Theme::instance()->appNameGUI()), Utility::escape(user),
                   Utility::escape(account ? account->displayName() : QString()));

    const QString hint = appPasswordHintText(account);
    if (!hint.isEmpty())
        msg += QLatin1String("<br>") + hint + QLatin1String("<br>");

    if (!keychainError.isEmpty()) {
        msg += QLatin1String("<br>")
            + tr("Reading from keychain failed with error: \"%1\"").arg(Utility::escape(keychainError))
            + QLatin1String("<br>");
    }

    auto *dialog = new QInputDialog;
    dialog->setAttribute(Qt::WA_DeleteOnClose, true);
    dialog->setWindowTitle(tr("Enter Password"));
    dialog->setLabelText(msg);
    dialog->setTextValue(previousPassword);
    dialog->setTextEchoMode(QLineEdit::Password);
    // QInputDialog creates its label and field on demand, so they are looked up only after the
    // setters above have made them.
    if (auto *dialogLabel = dialog->findChild<QLabel *>()) {
        dialogLabel->setOpenExternalLinks(true);
        dialogLabel->setTextFormat(Qt::RichText);
    }
    // The field would be named after its label's markup; a screen reader reads the label's plain lines as
    // the field's description.
    if (auto *passwordField = dialog->findChild<QLineEdit *>()) {
        QTextDocument label;
        label.setHtml(msg);
        passwordField->setAccessibleName(tr("Password"));
        passwordField->setAccessibleDescription(label.toPlainText().trimmed());
    }
    return dialog;
}

QString HttpCredentialsGui::appPasswordHintText(Account *account)
{
    if (!account)
        return {};
    // The ranges are tested from the newest down, so the first match decides: a 12.0.4 server
    // fails the test for 13 and takes the path for 12. Reordering them would give newer servers an
    // older path.
    const int version = account->serverVersionInt();
    QString path;
    if (version >= Account::makeServerVersion(13, 0, 0))
        path = QStringLiteral("/index.php/settings/user/security");
    else if (version >= Account::makeServerVersion(12, 0, 0))
        path = QStringLiteral("/index.php/settings/personal#security");
    else if (version >= Account::makeServerVersion(11, 0, 0))
        path = QStringLiteral("/index.php/settings/user/security#security");
    else
        return {};

    // The paths start with a slash, so one at the end of the base is dropped: "/cloud/" becomes
    // "/cloud" and no double slash appears.
    QString url = account->url().toString();
    if (url.endsWith(QLatin1Char('/')))
        url.chop(1);
    // The URL comes from the server set-up; keep it from being read as markup.
    return tr("<a href=\"%1\">Click here</a> to request an app password from the web interface.")
        .arg(Utility::escape(url + path));
}

} // namespace Kiv
