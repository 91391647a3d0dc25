/*
 * Asks the kernel who runs the peer of a local socket and compares that user with this process's
 * own.
 */
#include "peercredentials.h"

#include <sys/socket.h>
#include <unistd.h>

namespace Kiv {

bool peerIsSameUser(qintptr socketDescriptor)
{
    if (socketDescriptor < 0)
        return false;
    struct ucred cred { };
    socklen_t length = sizeof(cred);
    // A failed query counts as a different user.
    if (::getsockopt(static_cast<int>(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0)
        return false;
    return cred.uid == ::geteuid();
}

} // namespace Kiv
