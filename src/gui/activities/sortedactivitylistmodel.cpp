#include "sortedactivitylistmodel.h"

#include "activitydata.h"
#include "activitylistmodel.h"

#include <array>

namespace Kiv {

namespace {

// The first match of each link's verb among POST, REPLY, WEB and DELETE sets that flag.
std::array<bool, 4> linkVerbFlags(const Activity &activity)
{
    static const std::array<QByteArray, 4> verbs{"POST", "REPLY", "WEB", "DELETE"};
    std::array<bool, 4> flags{false, false, false, false};
    for (const ActivityLink &link : activity.links) {
        for (std::size_t i = 0; i < verbs.size(); ++i) {
            if (link.verb == verbs[i]) {
                flags[i] = true;
                break;
            }
        }
    }
    return flags;
}

bool isFailedSyncResult(const Activity &activity)
{
    // SyncResult::Problem, Error and SetupError.
    return activity.syncResultStatus == 6 || activity.syncResultStatus == 7 || activity.syncResultStatus == 8;
}

bool isFailedSyncItem(const Activity &activity)
{
    // SyncFileItem::NoStatus and Success are the only outcomes that are not failures.
    return activity.syncFileItemStatus != 0 && activity.syncFileItemStatus != 13;
}

bool activityLessThan(const Activity &left, const Activity &right)
{
    // "When exactly one of the two has it, the one having it comes first" (or last).
    auto decides = [](bool leftHas, bool rightHas) { return leftHas != rightHas; };

    const bool leftFetching = left.type == Activity::DummyFetchingActivityType;
    const bool rightFetching = right.type == Activity::DummyFetchingActivityType;
    if (decides(leftFetching, rightFetching))
        return leftFetching;
    const bool leftMore = left.type == Activity::DummyMoreActivitiesAvailableType;
    const bool rightMore = right.type == Activity::DummyMoreActivitiesAvailableType;
    if (decides(leftMore, rightMore))
        return rightMore;

    const auto leftFlags = linkVerbFlags(left);
    const auto rightFlags = linkVerbFlags(right);
    for (std::size_t i = 0; i < leftFlags.size(); ++i) {
        if (decides(leftFlags[i], rightFlags[i]))
            return leftFlags[i];
    }

    const bool leftSecurity = left.fileAction == QLatin1String("security");
    const bool rightSecurity = right.fileAction == QLatin1String("security");
    if (decides(leftSecurity, rightSecurity))
        return leftSecurity;

    if (decides(isFailedSyncResult(left), isFailedSyncResult(right)))
        return isFailedSyncResult(left);
    if (decides(isFailedSyncItem(left), isFailedSyncItem(right)))
        return isFailedSyncItem(left);

    if (left.type != right.type)
        return left.type < right.type;
    // The row that sums up older sync results comes after the sync results it stands for.
    const bool leftSummary = left.id == ActivityListModel::olderSyncFileItemsId;
    const bool rightSummary = right.id == ActivityListModel::olderSyncFileItemsId;
    if (decides(leftSummary, rightSummary))
        return rightSummary;
    if (left.syncResultStatus != right.syncResultStatus)
        return left.syncResultStatus < right.syncResultStatus;
    if (left.syncFileItemStatus != right.syncFileItemStatus)
        return left.syncFileItemStatus < right.syncFileItemStatus;
    return left.dateTime > right.dateTime;
}

} // namespace

SortedActivityListModel::SortedActivityListModel(QObject *parent)
    : QSortFilterProxyModel(parent)
{
    sort(0, Qt::AscendingOrder);
}

bool SortedActivityListModel::lessThan(const QModelIndex &sourceLeft, const QModelIndex &sourceRight) const
{
    if (!sourceLeft.isValid() || !sourceRight.isValid())
        return false;
    // The activity list's rows are compared where they are; other models hand out copies.
    if (const auto *activities = qobject_cast<const ActivityListModel *>(sourceLeft.model())) {
        const ActivityList &rows = activities->activityList();
        if (sourceLeft.row() >= rows.size() || sourceRight.row() >= rows.size())
            return false;
        return activityLessThan(rows.at(sourceLeft.row()), rows.at(sourceRight.row()));
    }
    return activityLessThan(sourceLeft.data(ActivityListModel::ActivityRole).value<Activity>(),
        sourceRight.data(ActivityListModel::ActivityRole).value<Activity>());
}

} // namespace Kiv
