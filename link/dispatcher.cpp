#include "link/dispatcher.h"

#include "core/cafestate.h"
#include "core/texthelpers.h"
#include "link/coding.h"
#include "link/linkclient.h"
#include "system/machineactions.h"

void DispatchCommand(const QByteArray &line, LinkClient &client, MachineActions &machine)
{
    QByteArray word;
    QByteArray argument;
    SplitCommand(DecodeMessage(line, ReceiveKey), word, argument);

    // Words are compared exactly, case included; the argument of a command
    // that takes none is ignored.
    if (word == "XHKEY")
        ReceiveKey = argument; // from the next line on
    else if (word == "LOGIN")
        client.UnlockWorkstation();
    else if (word == "LOGOUT")
        client.LockWorkstation();
    else if (word == "PAY")
        client.OfferStart();
    else if (word == "ONLOGIN")
        machine.RunShellCommand(OnLoginCommand);
    else if (word == "ONLOGOUT")
        machine.RunShellCommand(OnLogoutCommand);
    else if (word == "ONUNDO")
        machine.RunShellCommand(OnUndoCommand);
    else if (word == "ONPAY")
        machine.RunShellCommand(OnPayCommand);
    else if (word == "TIME")
        client.SetTime(argument);
    else if (word == "LIMIT")
        client.ShowLimit(argument);
    else if (word == "PRICE")
        client.SetPrice(argument);
    else if (word == "REBOOT")
        machine.RebootMachine();
    else if (word == "SHUTDOWN")
        machine.PowerOffMachine();
    else if (word == "KILL")
        client.CloseProgram();
    else if (word == "MESSAGE")
        client.ShowMessageWindow(argument);
    else if (word == "PASSWORD")
        ExitPassword = argument;
}
