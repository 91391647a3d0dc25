/*
 * Joins the server namespace and a property name with a colon.
 */
#include "network/davnamespace.h"

namespace Kiv {

QByteArray Dav::serverProperty(const char *name)
{
    return QByteArray(serverNamespace) + ':' + name;
}

} // namespace Kiv
