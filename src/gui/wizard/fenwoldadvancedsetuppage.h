#pragma once

#include <QStringList>
#include <QVariantMap>
#include <QWizardPage>

#include <memory>

class QAbstractButton;
class QNetworkReply;
class QProgressIndicator;

namespace Ui {
class FenwoldAdvancedSetupPage;
}

namespace Kiv {

class ElidedLabel;
class FolderMan;
class SetupWizardContext;

/// Page 6, the last page of the setup wizard: the local folder and how to sync it (everything,
/// selected folders, virtual files). Connect asks the controller to create the folders
/// (createLocalAndRemoteFolders) and waits for markFoldersCreated or an error. `folderMan` (not owned,
/// may be null) suggests and checks the local folder.
///
/// `Fenwold` is the older client this one continues; the set-up wizard's classes kept its name (the
/// README's code map lists the names that stayed).
class FenwoldAdvancedSetupPage : public QWizardPage {
    Q_OBJECT

public:
    FenwoldAdvancedSetupPage(SetupWizardContext *context, const FolderMan *folderMan);
    ~FenwoldAdvancedSetupPage() override;

    void initializePage() override;
    bool validatePage() override;
    bool isComplete() const override;
    int nextId() const override;

    QString localFolder() const;
    QStringList blackList() const;
    bool useVirtualFiles() const;
    bool confirmBigFolders() const;
    void setRemoteFolder(const QString &remoteFolder);
    void markFoldersCreated();

signals:
    void createLocalAndRemoteFolders(const QString &localFolder, const QString &remoteFolder);

public slots:
    void setErrorString(const QString &error);
    void slotStyleChanged();

private slots:
    void slotSelectFolder();
    void slotSyncEverythingClicked();
    void slotSelectiveSyncClicked();
    void slotVirtualFileSyncClicked();
    void slotQuotaRetrieved(const QVariantMap &result);
    void slotQuotaRetrievedWithError(QNetworkReply *reply);

private:
    void setRadioChecked(QAbstractButton *radio);
    void refreshStatus();
    void updateVirtualFilesOption(const QString &path);
    void applyStyle();
    void loadUserAvatar();
    void fillAccountLabels();
    void startSpinner();
    void stopSpinner();
    void forcedOverrideStep();
    QString freeSpaceMessage() const;
    qint64 freeLocalSpace() const;
    QUrl accountServerUrl() const;
    QString checkLocalPath(const QString &path);

    std::unique_ptr<::Ui::FenwoldAdvancedSetupPage> _ui;
    bool _creatingFolders = false;
    bool _foldersCreated = false;
    bool _localPathAccepted = false;
    QProgressIndicator *_spinner;
    QString _remotePath;
    QStringList _blackList;
    qint64 _remoteSize = -1;
    qint64 _selectedSize = -1;
    SetupWizardContext *_context;
    const FolderMan *_folderMan;
    ElidedLabel *_pathLabel;
};

} // namespace Kiv
