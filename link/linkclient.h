#pragma once

#include <QByteArray>

// What the server link does to the workstation's windows: the server's
// commands, and the link's own state on the lock window. The lock window
// implements it; tests put a recorder in its place.
class LinkClient
{
public:
    virtual ~LinkClient() = default;

    virtual void UnlockWorkstation() = 0;                       // LOGIN
    virtual void LockWorkstation() = 0;                         // LOGOUT
    virtual void OfferStart() = 0;                              // PAY
    virtual void SetTime(const QByteArray &text) = 0;           // TIME
    virtual void SetPrice(const QByteArray &text) = 0;          // PRICE
    virtual void ShowLimit(const QByteArray &text) = 0;         // LIMIT
    virtual void ShowMessageWindow(const QByteArray &text) = 0; // MESSAGE
    virtual void CloseProgram() = 0;                            // KILL

    virtual void ShowStatus(const QByteArray &text) = 0;
    virtual void HideWaitPanel() = 0;
    virtual void HideStartButton() = 0;
};
