#pragma once

#include <QWidget>

#include <memory>

namespace Kiv {

class FolderMan;

namespace Ui {
class IgnoreListTableWidget;
}

/// A two-column table of ignore patterns ("Pattern", "Allow Deletion") with Add, Remove and
/// Remove all buttons; reads an ignore file into the table and writes the table back.
///
/// File format: one pattern per line (UTF-8, "\n" endings). "]" before a pattern marks it as
/// allowed to be deleted; "#" starts a comment, so an unmarked pattern that begins with "#" is
/// written with a leading "\". Read-only rows are shown greyed and never written.
class IgnoreListTableWidget : public QWidget {
    Q_OBJECT

public:
    explicit IgnoreListTableWidget(QWidget *parent = nullptr);
    ~IgnoreListTableWidget() override;

    /// The folders slotWriteIgnoreFile makes look again; not owned, null (the default): none.
    void setFolderMan(FolderMan *folderMan);

    /// Appends the patterns of the file; a missing or unreadable file adds nothing.
    void readPatternFile(const QString &filePath, bool readOnly);
    int appendPatternRow(const QString &pattern, bool deletable, bool readOnly);

public slots:
    void slotRemoveAllItems();
    /// Writes the editable rows, then makes every folder rediscover its remote tree on its next
    /// sync and schedules it (also when the file could not be written).
    void slotWriteIgnoreFile(const QString &file);

private slots:
    void slotItemSelectionChanged();
    void slotRemoveCurrentItem();
    void slotAddPattern();

private:
    std::unique_ptr<Ui::IgnoreListTableWidget> _ui;
    FolderMan *_folderMan = nullptr;
};

} // namespace Kiv
