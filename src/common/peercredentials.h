#pragma once

#include <QtGlobal>

namespace Kiv {

/// True when the process at the other end of the connected local socket descriptor runs as this
/// process's effective user. The local servers of the program act on the caller's behalf (open files,
/// create shares), so they serve only their own user.
bool peerIsSameUser(qintptr socketDescriptor);

} // namespace Kiv
