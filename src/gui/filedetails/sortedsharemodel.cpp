/*
 * Ranks the shares of a source model for display. QSortFilterProxyModel calls lessThan with pairs
 * of source indexes; lessThan reads the share behind each through ShareModel::ShareRole and
 * decides by type first, then by label or recipient. False in both directions leaves two rows
 * equal in rank.
 */
#include "sortedsharemodel.h"

#include "sharemodel.h"
#include "sharing/linkshare.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcSortedShareModel, "com.corvane.sortedsharemodel")

namespace Kiv {

SortedShareModel::SortedShareModel(QObject *parent)
    : QSortFilterProxyModel(parent)
{
    // The proxy keeps the source order until sort is called; from then on its dynamic sorting, on
    // by default, also places added and changed rows.
    sort(0, Qt::AscendingOrder);
}

bool SortedShareModel::lessThan(const QModelIndex &left, const QModelIndex &right) const
{
    if (!left.isValid() || !right.isValid() || !left.model() || !right.model())
        return false;
    const auto leftShare = left.data(ShareModel::ShareRole).value<SharePtr>();
    const auto rightShare = right.data(ShareModel::ShareRole).value<SharePtr>();
    if (!leftShare || !rightShare)
        return false;

    const int leftType = leftShare->getShareType();
    const int rightType = rightShare->getShareType();

    if (leftType == Share::TypePlaceholderLink)
        return true;
    if (leftType == Share::TypeInternalLink || rightType == Share::TypePlaceholderLink)
        return false;
    if (rightType == Share::TypeInternalLink)
        return true;

    if (leftType == Share::TypeLink) {
        if (rightType != Share::TypeLink)
            return true;
        const auto leftLink = leftShare.objectCast<LinkShare>();
        const auto rightLink = rightShare.objectCast<LinkShare>();
        if (!leftLink || !rightLink) {
            qCWarning(lcSortedShareModel) << "One of compared shares is a null pointer after conversion despite having "
                                             "same share type. Left link share is null:"
                                          << !leftLink << "Right link share is null: " << !rightLink;
            return false;
        }
        return leftLink->getLabel() < rightLink->getLabel();
    }
    if (rightType == Share::TypeLink)
        return false;

    if (leftType == rightType) {
        const auto leftSharee = leftShare->getShareWith();
        const auto rightSharee = rightShare->getShareWith();
        // A share without a recipient goes after those of its type that have one; two without
        // compare as equal.
        if (!leftSharee)
            return false;
        if (!rightSharee)
            return true;
        return leftSharee->format() < rightSharee->format();
    }
    // Only two different types, neither of them a link, get this far, so the numeric type values
    // set the order.
    return leftType < rightType;
}

} // namespace Kiv
