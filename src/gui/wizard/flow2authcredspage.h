#pragma once

#include "creds/flow2auth.h"
#include "wizard/abstractcredswizardpage.h"

class QPushButton;

namespace Kiv {

class Flow2AuthWidget;

/// Page 3 of the setup wizard: login flow v2 in the system browser. A successful login hands the
/// login name and app password to the controller (connectToFWUrl, then getCredentials).
class Flow2AuthCredsPage : public AbstractCredentialsWizardPage {
    Q_OBJECT

public:
    explicit Flow2AuthCredsPage(SetupWizardContext *context);

    AbstractCredentials *getCredentials() const override;
    void initializePage() override;
    void cleanupPage() override;
    bool isComplete() const override;
    int nextId() const override;
    void setConnected();

    Flow2AuthWidget *flow2AuthWidget() const { return _flow2AuthWidget; }

signals:
    void connectToFWUrl(const QString &url);
    void pollNow();
    void styleChanged();

public slots:
    void slotFlow2AuthResult(Kiv::Flow2Auth::Result result, const QString &errorString, const QString &user,
        const QString &appPassword);
    void slotPollNow();
    void slotStyleChanged();

private:
    void useBasicCredentials();

    Flow2AuthWidget *_flow2AuthWidget;
    QPushButton *_basicCredentialsButton;
    bool _useBasicCredentials = false;
    QString _user;
    QString _appPassword;
};

} // namespace Kiv
