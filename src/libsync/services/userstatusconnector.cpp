/*
 * Passes the parent to QObject and defines the abstract connector's destructor.
 */
#include "services/userstatusconnector.h"

namespace Kiv {

UserStatusConnector::UserStatusConnector(QObject *parent)
    : QObject(parent)
{
}

UserStatusConnector::~UserStatusConnector() = default;

} // namespace Kiv
