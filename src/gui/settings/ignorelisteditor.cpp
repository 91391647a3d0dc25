/*
 * Sets up the dialog around an IgnoreListTableWidget, which holds the patterns and does the
 * reading and writing. Fixed patterns go in first as read-only rows, followed by the user's own
 * file as editable ones. Changes stay in the table until the dialog is accepted.
 */
#include "settings/ignorelisteditor.h"

#include "ui_ignorelisteditor.h"

#include "config/configfile.h"
#include "excludedfiles.h"
#include "folders/folderman.h"
#include "settings/ignorelisttablewidget.h"

#include <QDialogButtonBox>
#include <QPushButton>

namespace Kiv {

IgnoreListEditor::IgnoreListEditor(FolderMan *folderMan, QWidget *parent)
    : QDialog(parent)
    , _ui(std::make_unique<Ui::IgnoreListEditor>())
{
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    _ui->setupUi(this);
    _ui->ignoreTableWidget->setFolderMan(folderMan);

    addBuiltInPatterns();

    const QString userExclude = ConfigFile().excludeFile(ConfigFile::UserScope);
    _ui->ignoreTableWidget->readPatternFile(userExclude, false);

    // The checkbox says "sync" where the folder manager's flag says "ignore", so the value is
    // inverted here and when it is loaded below.
    connect(this, &QDialog::accepted, this, [this, userExclude, folderMan] {
        _ui->ignoreTableWidget->slotWriteIgnoreFile(userExclude);
        if (folderMan)
            folderMan->setIgnoreHiddenFiles(!_ui->syncHiddenFilesCheckBox->isChecked());
    });
    connect(_ui->buttonBox, &QDialogButtonBox::clicked, this, &IgnoreListEditor::slotRestoreDefaults);

    _ui->syncHiddenFilesCheckBox->setChecked(!(folderMan && folderMan->ignoreHiddenFiles()));
}

IgnoreListEditor::~IgnoreListEditor() = default;

IgnoreListTableWidget *IgnoreListEditor::ignoreTableWidget() const
{
    return _ui->ignoreTableWidget;
}

// Call this on an empty table, so that these rows come first. Being read-only, they are skipped by
// slotWriteIgnoreFile and do not end up in the user's file.
void IgnoreListEditor::addBuiltInPatterns()
{
    for (const QString &pattern :
        {QStringLiteral(".tarrow_journal.db*"), QStringLiteral("._sync_*.db*"), QStringLiteral(".sync_*.db*")}) {
        _ui->ignoreTableWidget->appendPatternRow(pattern, false, true);
    }
    // The default list applies to every folder whatever the user's list says: shown, not editable.
    _ui->ignoreTableWidget->readPatternFile(ExcludedFiles::systemExcludeFileResource(), true);
}

// The button box reports clicks on all its buttons, so others are filtered out by role. The file
// on disk keeps its content until OK.
void IgnoreListEditor::slotRestoreDefaults(QAbstractButton *button)
{
    if (_ui->buttonBox->buttonRole(button) != QDialogButtonBox::ResetRole)
        return;
    _ui->ignoreTableWidget->slotRemoveAllItems();
    addBuiltInPatterns();
    _ui->ignoreTableWidget->readPatternFile(ConfigFile().excludeFile(ConfigFile::SystemScope), false);
}

} // namespace Kiv
