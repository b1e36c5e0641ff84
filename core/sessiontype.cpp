#include "core/sessiontype.h"

bool isWaylandSession(const QByteArray &sessionType, const QByteArray &waylandDisplay)
{
    // A compositor's socket means Wayland clients can run, whatever the
    // session calls itself; the lock window is then one X client among them.
    return sessionType.compare("wayland", Qt::CaseInsensitive) == 0 || !waylandDisplay.isEmpty();
}
