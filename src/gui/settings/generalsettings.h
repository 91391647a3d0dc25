#pragma once

#include <QPointer>
#include <QWidget>

#include <memory>

namespace Kiv {

namespace Ui {
class GeneralSettings;
}

class AccountManager;
class FolderMan;
class IgnoreListEditor;

/// The "General" page of the settings window: program-wide options. Each change is written to the
/// configuration file at once; there is no Apply button. The managers are not owned; `folderMan`
/// may be null.
class GeneralSettings : public QWidget {
    Q_OBJECT

public:
    GeneralSettings(AccountManager *accountManager, FolderMan *folderMan, QWidget *parent = nullptr);
    ~GeneralSettings() override;

    QSize sizeHint() const override;

public slots:
    void slotStyleChanged();

private slots:
    void saveMiscSettings();
    void slotToggleLaunchOnStartup(bool enable);
    void slotToggleOptionalServerNotifications(bool enable);
    void slotToggleChatNotifications(bool enable);
    void slotToggleCallNotifications(bool enable);
    void slotToggleQuotaWarningNotifications(bool enable);
    void slotShowInExplorerNavigationPane(bool show);
    void slotIgnoreFilesEditor();
    void slotCreateDebugArchive();
    void loadMiscSettings();
    void slotShowLegalNotice();
    void slotRemotePollIntervalChanged(int seconds);
    void updatePollIntervalVisibility();

private:
    void applyPaletteColors();

    std::unique_ptr<Ui::GeneralSettings> _ui;
    AccountManager *_accountManager;
    FolderMan *_folderMan;
    QPointer<IgnoreListEditor> _ignoreEditor;
    bool _currentlyLoading = false;
};

} // namespace Kiv
