#pragma once

#include <QDialog>
#include <QString>

#include <memory>

class QCheckBox;
class QDialogButtonBox;
class QLabel;
class QToolButton;

namespace Kiv {

namespace Ui {
class ConflictDialog;
}

class ConflictSolver;

/// Shows the local version (a conflict copy) and the server version (the base file) of one file side
/// by side and applies the user's choice through its ConflictSolver.
class ConflictDialog : public QDialog {
    Q_OBJECT

public:
    explicit ConflictDialog(QWidget *parent = nullptr);
    ~ConflictDialog() override;

    QString baseFilename() const { return _baseFilename; }
    ConflictSolver *solver() const { return _solver; }

public slots:
    void setBaseFilename(const QString &baseFilename);
    void setLocalVersionFilename(const QString &localVersionFilename);
    void setRemoteVersionFilename(const QString &remoteVersionFilename);
    void accept() override;

private:
    void refreshAcceptButton();
    void refreshVersionGroups();
    void fillVersionGroup(const QString &filePath, QLabel *linkLabel, const QString &linkText, QLabel *mtimeLabel,
        QLabel *sizeLabel, QToolButton *button) const;

    std::unique_ptr<Ui::ConflictDialog> _ui;
    QString _baseFilename;
    ConflictSolver *_solver;
};

} // namespace Kiv
