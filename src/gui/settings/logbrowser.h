#pragma once

#include <QDialog>

class QCloseEvent;

namespace Kiv {

/// "Log Output": switches logging to a temporary folder on or off and opens that folder. Closing only
/// hides it; its geometry is kept in the configuration.
class LogBrowser : public QDialog {
    Q_OBJECT

public:
    explicit LogBrowser(QWidget *parent = nullptr);
    ~LogBrowser() override;

protected:
    void closeEvent(QCloseEvent *event) override;

protected slots:
    void togglePermanentLogging(bool enabled);

private:
    void openLogFolder();
};

} // namespace Kiv
