#include "core/cafestate.h"

QByteArray ProgramPath;
QByteArray ServerHost;
QByteArray ExitPassword;
QByteArray OnLoginCommand;
QByteArray OnLogoutCommand;
QByteArray OnUndoCommand;
QByteArray OnPayCommand;
bool LoginEnabled = true;

void ResetCafeState()
{
    ServerHost.clear();
    ExitPassword.clear();
    OnLoginCommand.clear();
    OnLogoutCommand.clear();
    OnUndoCommand.clear();
    OnPayCommand.clear();
    LoginEnabled = true;
}
