#include "settings/ignorelisteditor.h"

#include "configfile.h"
#include "folders/folderman.h"
#include "settings/ignorelisttablewidget.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace Kiv {

struct IgnoreListEditor::Form
{
    QGroupBox *groupBox = nullptr;
    QCheckBox *syncHiddenFilesCheckBox = nullptr;
    QGroupBox *groupBox_2 = nullptr;
    IgnoreListTableWidget *ignoreTableWidget = nullptr;
    QDialogButtonBox *buttonBox = nullptr;

    void setupUi(QDialog *dialog)
    {
        if (dialog->objectName().isEmpty())
            dialog->setObjectName(QStringLiteral("Kiv__IgnoreListEditor"));
        dialog->resize(441, 516);
        auto *layout = new QVBoxLayout(dialog);
        layout->setObjectName(QStringLiteral("verticalLayout"));

        groupBox = new QGroupBox(dialog);
        groupBox->setObjectName(QStringLiteral("groupBox"));
        auto *globalLayout = new QVBoxLayout(groupBox);
        syncHiddenFilesCheckBox = new QCheckBox(groupBox);
        syncHiddenFilesCheckBox->setObjectName(QStringLiteral("syncHiddenFilesCheckBox"));
        globalLayout->addWidget(syncHiddenFilesCheckBox);
        layout->addWidget(groupBox);

        groupBox_2 = new QGroupBox(dialog);
        groupBox_2->setObjectName(QStringLiteral("groupBox_2"));
        auto *patternLayout = new QVBoxLayout(groupBox_2);
        ignoreTableWidget = new IgnoreListTableWidget(groupBox_2);
        ignoreTableWidget->setObjectName(QStringLiteral("ignoreTableWidget"));
        patternLayout->addWidget(ignoreTableWidget);
        layout->addWidget(groupBox_2);

        buttonBox = new QDialogButtonBox(dialog);
        buttonBox->setObjectName(QStringLiteral("buttonBox"));
        buttonBox->setOrientation(Qt::Horizontal);
        buttonBox->setStandardButtons(
            QDialogButtonBox::Cancel | QDialogButtonBox::Ok | QDialogButtonBox::RestoreDefaults);
        layout->addWidget(buttonBox);

        dialog->setWindowTitle(IgnoreListEditor::tr("Ignored Files Editor"));
        groupBox->setTitle(IgnoreListEditor::tr("Global Ignore Settings"));
        syncHiddenFilesCheckBox->setText(IgnoreListEditor::tr("Sync hidden files"));
        groupBox_2->setTitle(IgnoreListEditor::tr("Files Ignored by Patterns"));

        QObject::connect(buttonBox, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
        QObject::connect(buttonBox, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    }
};

IgnoreListEditor::IgnoreListEditor(QWidget *parent)
    : QDialog(parent)
    , _ui(std::make_unique<Form>())
{
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    _ui->setupUi(this);

    addBuiltInPatterns();

    const QString userExclude = ConfigFile().excludeFile(ConfigFile::UserScope);
    _ui->ignoreTableWidget->readPatternFile(userExclude, false);

    connect(this, &QDialog::accepted, this, [this, userExclude] {
        _ui->ignoreTableWidget->slotWriteIgnoreFile(userExclude);
        if (FolderMan *folderMan = FolderMan::instance())
            folderMan->setIgnoreHiddenFiles(!_ui->syncHiddenFilesCheckBox->isChecked());
    });
    connect(_ui->buttonBox, &QDialogButtonBox::clicked, this, &IgnoreListEditor::slotRestoreDefaults);

    FolderMan *folderMan = FolderMan::instance();
    _ui->syncHiddenFilesCheckBox->setChecked(!(folderMan && folderMan->ignoreHiddenFiles()));
}

IgnoreListEditor::~IgnoreListEditor() = default;

IgnoreListTableWidget *IgnoreListEditor::ignoreTableWidget() const
{
    return _ui->ignoreTableWidget;
}

void IgnoreListEditor::addBuiltInPatterns()
{
    for (const QString &pattern : {QStringLiteral(".tarrow_journal.db*"), QStringLiteral("._sync_*.db*"),
             QStringLiteral(".sync_*.db*")}) {
        _ui->ignoreTableWidget->appendPatternRow(pattern, false, true);
    }
}

void IgnoreListEditor::slotRestoreDefaults(QAbstractButton *button)
{
    if (_ui->buttonBox->buttonRole(button) != QDialogButtonBox::ResetRole)
        return;
    _ui->ignoreTableWidget->slotRemoveAllItems();
    addBuiltInPatterns();
    _ui->ignoreTableWidget->readPatternFile(ConfigFile().excludeFile(ConfigFile::SystemScope), false);
}

} // namespace Kiv
