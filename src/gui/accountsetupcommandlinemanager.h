#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace Kiv {

class AccountManager;
class FolderMan;

/// Collects the account options of one command-line parse ("--serverurl", "--userid", "--apppassword",
/// "--localdirpath", "--remotedirpath", "--isvfsenabled") and, when they are complete, sets the account
/// up without any dialog. At start-up the set-up ends the program with exit code 0 or 1; for the options
/// of another start (setEndsProgram(false)) it only logs its outcome, and the running program goes on.
///
/// A singleton made by instance() on first use; destroy() drops it after each parse, so the options of
/// one parse never leak into the next.
class AccountSetupCommandLineManager : public QObject {
    Q_OBJECT

public:
    static AccountSetupCommandLineManager *instance();
    static void destroy();

    /// option stands at index in arguments. True when it is one of the six and its value was taken (index
    /// then stands on the value); false with errorMessage set when the value is missing or begins with
    /// "--" (or, for "--serverurl", is no http or https address); false with errorMessage untouched when the
    /// option is not one of the six.
    bool parseOption(const QString &option, const QStringList &arguments, qsizetype &index, QString &errorMessage);

    bool hasCompleteParameters() const;
    bool isVfsEnabled() const { return _isVfsEnabled; }
    /// Whether "--isvfsenabled" was given, so that a stored setting is only replaced on request.
    bool isVfsEnabledGiven() const { return _isVfsEnabledGiven; }
    /// Whether the set-up ends the program when done; true unless set otherwise.
    void setEndsProgram(bool endsProgram) { _endsProgram = endsProgram; }

    /// Sets the account up in accountManager, and its folder, if one was given, in folderMan.
    void setupAccountFromCommandLine(AccountManager *accountManager, FolderMan *folderMan);

private:
    AccountSetupCommandLineManager();

    QString _appPassword;
    QString _userId;
    QUrl _serverUrl;
    QString _remoteDirPath;
    QString _localDirPath;
    bool _isVfsEnabled = false;
    bool _isVfsEnabledGiven = false;
    bool _endsProgram = true;

    static AccountSetupCommandLineManager *_instance;
};

} // namespace Kiv
