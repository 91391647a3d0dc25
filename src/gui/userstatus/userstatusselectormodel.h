#pragma once

#include "services/userstatusconnector.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>

namespace Kiv {

class DateTimeProvider;

/// The model behind the tray's user-status page: the status being edited (online state, message,
/// emoji, clear-at), the server's predefined statuses and the clear-at choices. Sends through the
/// user-status connector of the edited user's account.
class UserStatusSelectorModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(int userIndex READ userIndex WRITE setUserIndex NOTIFY userIndexChanged)
    Q_PROPERTY(QString userStatusMessage READ userStatusMessage WRITE setUserStatusMessage NOTIFY userStatusChanged)
    Q_PROPERTY(QString userStatusEmoji READ userStatusEmoji WRITE setUserStatusEmoji NOTIFY userStatusChanged)
    Q_PROPERTY(
        Kiv::UserStatus::OnlineStatus onlineStatus READ onlineStatus WRITE setOnlineStatus NOTIFY userStatusChanged)
    Q_PROPERTY(QList<Kiv::UserStatus> predefinedStatuses READ predefinedStatuses NOTIFY predefinedStatusesChanged)
    Q_PROPERTY(QVariantList clearStageTypes READ clearStageTypes CONSTANT)
    Q_PROPERTY(QString clearAtDisplayString READ clearAtDisplayString NOTIFY clearAtDisplayStringChanged)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)
    Q_PROPERTY(bool busyStatusSupported READ busyStatusSupported NOTIFY busyStatusSupportedChanged)
    Q_PROPERTY(QUrl onlineIcon READ onlineIcon CONSTANT)
    Q_PROPERTY(QUrl awayIcon READ awayIcon CONSTANT)
    Q_PROPERTY(QUrl dndIcon READ dndIcon CONSTANT)
    Q_PROPERTY(QUrl busyIcon READ busyIcon CONSTANT)
    Q_PROPERTY(QUrl invisibleIcon READ invisibleIcon CONSTANT)

public:
    enum class ClearStageType {
        DontClear = 0,
        HalfHour = 1,
        OneHour = 2,
        FourHour = 3,
        Today = 4,
        Week = 5,
    };
    Q_ENUM(ClearStageType)

    /// The user-status connector of the tray user in a row, or null for a row that does not exist.
    /// The tray's user model installs it; without one no row has a connector.
    using UserStatusConnectorSource = std::function<UserStatusConnector *(int row)>;
    static void setUserStatusConnectorSource(UserStatusConnectorSource source);

    explicit UserStatusSelectorModel(QObject *parent = nullptr);
    ~UserStatusSelectorModel() override;

    int userIndex() const { return _userIndex; }
    QString userStatusMessage() const { return _userStatus.message(); }
    QString userStatusEmoji() const { return _userStatus.icon(); }
    UserStatus::OnlineStatus onlineStatus() const { return _userStatus.state(); }
    /// The status being edited.
    UserStatus userStatus() const { return _userStatus; }
    QList<UserStatus> predefinedStatuses() const { return _predefinedStatuses; }
    QVariantList clearStageTypes() const;
    QString clearAtDisplayString() const;
    QString errorMessage() const { return _errorMessage; }
    bool busyStatusSupported() const;
    QUrl onlineIcon() const;
    QUrl awayIcon() const;
    QUrl dndIcon() const;
    QUrl busyIcon() const;
    QUrl invisibleIcon() const;

    void setUserStatusMessage(const QString &message);
    void setUserStatusEmoji(const QString &emoji);
    void setOnlineStatus(Kiv::UserStatus::OnlineStatus status);

    Q_INVOKABLE QString clearAtReadable(const Kiv::UserStatus &status) const;

    /// Seam for tests: the source of "now" for clear-at times given as a point in time.
    void setDateTimeProvider(std::unique_ptr<DateTimeProvider> provider);

signals:
    void userIndexChanged();
    void errorMessageChanged();
    void busyStatusSupportedChanged();
    void userStatusChanged();
    void clearAtDisplayStringChanged();
    void predefinedStatusesChanged();
    void finished();

public slots:
    void setUserIndex(int index);
    void setUserStatus();
    void clearUserStatus();
    void setClearAt(Kiv::UserStatusSelectorModel::ClearStageType stage);
    void setPredefinedStatus(const Kiv::UserStatus &status);

private:
    void init();
    void onUserStatusFetched(const Kiv::UserStatus &status);
    void onPredefinedStatusesFetched(const QList<Kiv::UserStatus> &statuses);
    void onUserStatusSet();
    void onError(Kiv::UserStatusConnector::Error error);
    void setError(const QString &message);
    void clearError();
    QString clearAtToString(const UserStatus &status) const;
    QString timeDifferenceToString(int seconds) const;
    QString clearStageTypeToString(ClearStageType stage) const;

    int _userIndex = -1;
    QPointer<UserStatusConnector> _userStatusConnector;
    QList<UserStatus> _predefinedStatuses;
    UserStatus _userStatus;
    std::unique_ptr<DateTimeProvider> _dateTimeProvider;
    QString _errorMessage;
    QList<ClearStageType> _clearStages;
};

} // namespace Kiv
