#include "windows/guidance.h"

#include <QCoreApplication>

Guidance guidanceFor(const LockState &state)
{
    // What stops a session comes first: a PC out of order opens none.
    if (state.outOfOrder)
        return Guidance::OutOfOrder;
    if (state.sessionStarting)
        return Guidance::SessionStarting;
    if (!state.linked)
        return Guidance::NoLink;
    return state.startOffered ? Guidance::PressStart : Guidance::AskAtCounter;
}

QString guidanceText(Guidance guidance, const QString &startCaption)
{
    switch (guidance) {
    case Guidance::NoLink:
        //: Lock screen, centred in its lower third: the PC cannot reach the café's server.
        return QCoreApplication::translate("Guidance", "No connection to the counter. Please ask at the counter.");
    case Guidance::AskAtCounter:
        //: Lock screen, centred in its lower third: the staff at the counter open sessions.
        return QCoreApplication::translate("Guidance", "To use this PC, please ask at the counter.");
    case Guidance::PressStart:
        //: Lock screen, centred in its lower third; %1 is the Start button's caption.
        return QCoreApplication::translate("Guidance", "Press %1 to begin your session.").arg(startCaption);
    case Guidance::SessionStarting:
        //: Lock screen, centred in its lower third: the customer's desktop is on its way.
        return QCoreApplication::translate("Guidance", "Your session is starting. Please wait.");
    case Guidance::OutOfOrder:
        //: Lock screen, centred in its lower third: no session can start on this PC.
        return QCoreApplication::translate("Guidance", "This PC is out of order. Please ask at the counter.");
    }
    return {};
}
