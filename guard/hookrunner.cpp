/*
 * All three methods are empty: no hook runs and no child is ever claimed.
 */
#include "guard/hookrunner.h"

void HookRunner::run(const DesktopSession &, const GuardProtocol::Message &) {}

bool HookRunner::childExited(pid_t, int)
{
    return false;
}

void HookRunner::sessionGone(const std::string &) {}
