#pragma once

#include <QDialog>

#include <memory>

namespace Kiv {

namespace Ui {
class FolderCreationDialog;
}

/// Asks for the name of a new folder and creates it inside a destination folder on the local disk.
/// Proposes a free name ("New folder", "New folder (2)", ...), warns while the typed name exists.
class FolderCreationDialog : public QDialog {
    Q_OBJECT

public:
    /// destination: the folder to create the new one in, without a trailing "/".
    explicit FolderCreationDialog(const QString &destination, QWidget *parent = nullptr);
    ~FolderCreationDialog() override;

signals:
    void folderCreated(const QString &fullFolderPath);

public slots:
    void accept() override;

private slots:
    void slotNewFolderNameEditTextEdited();

private:
    QString fullPathFor(const QString &name) const;

    std::unique_ptr<Ui::FolderCreationDialog> _ui;
    QString _destination;
};

} // namespace Kiv
