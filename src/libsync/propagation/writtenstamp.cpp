/*
 * Turns a stat result into a stamp, with mtime in nanoseconds.
 */
#include "propagation/writtenstamp.h"

namespace Kiv {

WrittenStamp WrittenStamp::of(const struct stat &st)
{
    return {true, qint64(st.st_size), quint64(st.st_ino), qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

} // namespace Kiv
