#pragma once

#include <QDialog>
#include <QString>

#include <memory>

namespace Kiv {

namespace Ui {
class VfsDownloadErrorDialog;
}

/// Tells the user that the on-demand download of a placeholder file failed; the technical error
/// stays behind a "> More details" button.
class VfsDownloadErrorDialog : public QDialog {
    Q_OBJECT

public:
    VfsDownloadErrorDialog(const QString &fileName, const QString &errorMessage, QWidget *parent = nullptr);
    ~VfsDownloadErrorDialog() override;

private:
    std::unique_ptr<Ui::VfsDownloadErrorDialog> _ui;
};

} // namespace Kiv
