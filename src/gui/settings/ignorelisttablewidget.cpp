/*
 * Shows ignore patterns in a table with a tick box for "allow deletion" and converts between that
 * table and the text format of an ignore file. Both readPatternFile and slotAddPattern add their
 * rows through appendPatternRow. A read-only row is marked by its items lacking Qt::ItemIsEnabled,
 * and the selection and writing code test that same flag. Edits change the table alone;
 * slotWriteIgnoreFile stores them and then has the folders synchronized again.
 */
#include "settings/ignorelisttablewidget.h"

#include "ui_ignorelisttablewidget.h"

#include "folders/folder.h"
#include "folders/folderman.h"
#include "syncjournaldb.h"

#include <QFile>
#include <QHeaderView>
#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>

namespace Kiv {

namespace {
constexpr int patternCol = 0;
constexpr int deletableCol = 1;
/// The rows the global editor always shows first.
constexpr int builtInRowCount = 3;
} // namespace

IgnoreListTableWidget::IgnoreListTableWidget(QWidget *parent)
    : QWidget(parent)
    , _ui(std::make_unique<Ui::IgnoreListTableWidget>())
{
    _ui->setupUi(this);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

    _ui->descriptionLabel->setText(tr("Files or folders matching a pattern will not be synchronized.\n\n"
                                      "Items where deletion is allowed will be deleted if they prevent a "
                                      "directory from being removed. This is useful for meta data."));

    _ui->removePushButton->setEnabled(false);
    connect(_ui->tableWidget, &QTableWidget::itemSelectionChanged, this,
        &IgnoreListTableWidget::slotItemSelectionChanged);
    connect(_ui->removePushButton, &QAbstractButton::clicked, this, &IgnoreListTableWidget::slotRemoveCurrentItem);
    connect(_ui->addPushButton, &QAbstractButton::clicked, this, &IgnoreListTableWidget::slotAddPattern);
    connect(_ui->removeAllPushButton, &QAbstractButton::clicked, this, &IgnoreListTableWidget::slotRemoveAllItems);

    _ui->tableWidget->resizeColumnsToContents();
    _ui->tableWidget->horizontalHeader()->setSectionResizeMode(patternCol, QHeaderView::Stretch);
    _ui->tableWidget->verticalHeader()->setVisible(false);
}

IgnoreListTableWidget::~IgnoreListTableWidget() = default;

void IgnoreListTableWidget::setFolderMan(FolderMan *folderMan)
{
    _folderMan = folderMan;
}

// Allows removal for an enabled current item only, so a read-only row or an empty selection leaves
// the button off.
void IgnoreListTableWidget::slotItemSelectionChanged()
{
    QTableWidgetItem *item = _ui->tableWidget->currentItem();
    _ui->removePushButton->setEnabled(item && (item->flags() & Qt::ItemIsEnabled));
}

void IgnoreListTableWidget::slotRemoveCurrentItem()
{
    _ui->tableWidget->removeRow(_ui->tableWidget->currentRow());
    if (_ui->tableWidget->rowCount() == builtInRowCount)
        _ui->removeAllPushButton->setEnabled(false);
}

// Drops read-only rows as well. IgnoreListEditor::slotRestoreDefaults builds on this and adds them
// again afterwards.
void IgnoreListTableWidget::slotRemoveAllItems()
{
    _ui->tableWidget->setRowCount(0);
}

// Replaces the whole content of `file` with the editable rows, one pattern per line. If the file
// cannot be opened, the user gets a warning.
void IgnoreListTableWidget::slotWriteIgnoreFile(const QString &file)
{
    QFile ignores(file);
    if (ignores.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        for (int row = 0; row < _ui->tableWidget->rowCount(); ++row) {
            const QTableWidgetItem *patternItem = _ui->tableWidget->item(row, patternCol);
            const QTableWidgetItem *deletableItem = _ui->tableWidget->item(row, deletableCol);
            // Read-only rows come from elsewhere and must not be copied into this file.
            if (!patternItem || !(patternItem->flags() & Qt::ItemIsEnabled))
                continue;
            // A leading "]" marks a pattern whose matches may be deleted. An unticked pattern that
            // starts with "#" would be read back as a comment, so it gets a backslash: "#tmp"
            // becomes "\#tmp". Ticked, it becomes "]#tmp", which needs no backslash because the
            // line no longer starts with "#".
            QByteArray prepend;
            if (deletableItem && deletableItem->checkState() == Qt::Checked)
                prepend = "]";
            else if (patternItem->text().startsWith(QLatin1Char('#')))
                prepend = "\\";
            ignores.write(prepend + patternItem->text().toUtf8() + '\n');
        }
    } else {
        QMessageBox::warning(this, tr("Could not open file"), tr("Cannot write changes to \"%1\".").arg(file));
    }
    ignores.close();

    // The engine reads the ignore files itself; make every folder look at its whole tree again.
    if (_folderMan) {
        for (Folder *folder : _folderMan->folderMap()) {
            folder->journal()->forceRemoteDiscoveryNextSync();
            _folderMan->scheduler().scheduleFolder(folder);
        }
    }
}

void IgnoreListTableWidget::slotAddPattern()
{
    bool okClicked = false;
    const QString pattern = QInputDialog::getText(this, tr("Add Ignore Pattern"), tr("Add a new ignore pattern:"),
        QLineEdit::Normal, QString(), &okClicked);
    if (!okClicked || pattern.isEmpty())
        return;
    appendPatternRow(pattern, false, false);
    _ui->tableWidget->scrollToBottom();
}

// Appends the patterns of a file below the rows already there, so several files can be shown one
// after the other. A file that cannot be opened adds nothing and gives no message.
void IgnoreListTableWidget::readPatternFile(const QString &filePath, bool readOnly)
{
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly))
        return;
    while (!file.atEnd()) {
        QString line = QString::fromUtf8(file.readLine());
        if (line.endsWith(QLatin1Char('\n')))
            line.chop(1);
        // Tested before the "]" is taken off, so "]#tmp" counts as a pattern and not as a comment.
        if (line == QLatin1String("\\#*#") || line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        bool deletable = false;
        if (line.startsWith(QLatin1Char(']'))) {
            deletable = true;
            line = line.mid(1);
        }
        appendPatternRow(line, deletable, readOnly);
    }
}

// Adds one row at the end and returns its index. The table takes ownership of both items.
int IgnoreListTableWidget::appendPatternRow(const QString &pattern, bool deletable, bool readOnly)
{
    const int newRow = _ui->tableWidget->rowCount();
    // The row has to exist before setItem can fill it.
    _ui->tableWidget->setRowCount(newRow + 1);

    auto *patternItem = new QTableWidgetItem;
    patternItem->setText(pattern);
    _ui->tableWidget->setItem(newRow, patternCol, patternItem);

    auto *deletableItem = new QTableWidgetItem;
    // Leaves out Qt::ItemIsEditable, so this cell offers a tick box but no text editing.
    deletableItem->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
    deletableItem->setCheckState(deletable ? Qt::Checked : Qt::Unchecked);
    deletableItem->setData(Qt::AccessibleTextRole, tr("Allow Deletion"));
    _ui->tableWidget->setItem(newRow, deletableCol, deletableItem);

    // Clearing the flag greys the row out and also keeps it from being removed by the button or
    // written to the file.
    if (readOnly) {
        patternItem->setFlags(patternItem->flags() & ~Qt::ItemIsEnabled);
        deletableItem->setFlags(deletableItem->flags() & ~Qt::ItemIsEnabled);
    }

    _ui->removeAllPushButton->setEnabled(true);
    return newRow;
}

} // namespace Kiv
