#pragma once

#include <QDialog>

#include <memory>

class QAbstractButton;

namespace Kiv {

namespace Ui {
class IgnoreListEditor;
}

class FolderMan;
class IgnoreListTableWidget;

/// The global "Ignored Files Editor": the user's exclude file below three built-in patterns that
/// cannot be changed, the "Sync hidden files" switch and Restore Defaults (the system's list).
/// OK writes the user's file and the hidden-files flag of all folders of `folderMan` (may be null);
/// Cancel writes nothing.
class IgnoreListEditor : public QDialog {
    Q_OBJECT

public:
    explicit IgnoreListEditor(FolderMan *folderMan, QWidget *parent = nullptr);
    ~IgnoreListEditor() override;

    IgnoreListTableWidget *ignoreTableWidget() const;

private slots:
    void slotRestoreDefaults(QAbstractButton *button);

private:
    void addBuiltInPatterns();

    std::unique_ptr<Ui::IgnoreListEditor> _ui;
};

} // namespace Kiv
