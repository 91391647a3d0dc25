#pragma once

#include "account/account.h"
#include "engine/caseclashconflictsolver.h"

#include <QDialog>
#include <QString>

#include <memory>

class QLabel;
class QToolButton;

namespace Kiv {

namespace Ui {
class CaseClashFilenameDialog;
}

class Folder;

/// Lets the user give a server file whose name clashes by letter case with a local file a new name.
/// Shows the existing local file and the clashing file side by side and checks the new name as it is
/// typed; the rename itself is the CaseClashConflictSolver's.
class CaseClashFilenameDialog : public QDialog {
    Q_OBJECT

public:
    CaseClashFilenameDialog(AccountPtr account, Folder *folder, const QString &conflictFilePath,
        const QString &conflictTaggedPath, QWidget *parent = nullptr);
    ~CaseClashFilenameDialog() override;

    /// Starts the rename; the dialog closes once the solver reports success.
    void accept() override;

    /// The first entry below the directory of filePath whose name equals filePath's name except
    /// for letter case; empty when there is none.
    static QString caseClashConflictFile(const QString &filePath);

signals:
    void successfulRename(const QString &filePath);

private slots:
    void updateFileWidgetGroup(const QString &filePath, const QString &linkText, QLabel *filenameLabel,
        QLabel *linkLabel, QLabel *mtimeLabel, QLabel *sizeLabel, QToolButton *button) const;

private:
    void checkNewFilename(const QString &text);
    void onAllowedToRenameChanged();
    void removeNoButton();
    void onRenamed();

    std::unique_ptr<Ui::CaseClashFilenameDialog> _ui;
    CaseClashConflictSolver _conflictSolver;
    AccountPtr _account;
    Folder *_folder;
    QString _filePath;
    QString _relativeDirectory;
    QString _relativeFilePath;
    QString _newFilename;
};

} // namespace Kiv
