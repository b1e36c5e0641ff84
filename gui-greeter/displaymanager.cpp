/*
 * Wraps a LightDM greeter: it connects to the daemon, cancels the daemon's autologin timer and
 * starts the autologin user's session itself on request. startCustomerSession starts autologin
 * authentication. The authentication-complete signal, delivered from the GLib loop to the static
 * callback, then starts the session and emits sessionStarted. Every failure goes through fail(),
 * which emits sessionFailed; m_starting blocks a second start and ignores completions not asked
 * for here.
 */
#include "gui-greeter/displaymanager.h"

#include <lightdm.h>

// The callback gets this as its data, and the destructor disconnects by that same data before the
// unref.
DisplayManager::DisplayManager(QObject *parent) : QObject(parent), m_greeter(lightdm_greeter_new())
{
    g_signal_connect(m_greeter, LIGHTDM_GREETER_SIGNAL_AUTHENTICATION_COMPLETE,
                     G_CALLBACK(&DisplayManager::authenticationComplete), this);
}

DisplayManager::~DisplayManager()
{
    g_signal_handlers_disconnect_by_data(m_greeter, this);
    g_object_unref(m_greeter);
}

bool DisplayManager::connectToDisplayManager(QByteArray &error)
{
    GError *failure = nullptr;
    if (!lightdm_greeter_connect_to_daemon_sync(m_greeter, &failure)) {
        error = failure ? QByteArray(failure->message) : QByteArrayLiteral("no display manager");
        g_clear_error(&failure);
        return false;
    }
    // The display manager's own timer never logs in: only a paid session
    // starts one.
    lightdm_greeter_cancel_autologin(m_greeter);
    return true;
}

bool DisplayManager::isLockRequest() const
{
    return lightdm_greeter_get_lock_hint(m_greeter);
}

// Empty when the daemon has no autologin user, which startCustomerSession refuses.
QByteArray DisplayManager::customerAccount() const
{
    return QByteArray(lightdm_greeter_get_autologin_user_hint(m_greeter));
}

QByteArray DisplayManager::sessionName() const
{
    return QByteArray(lightdm_greeter_get_autologin_session_hint(m_greeter));
}

void DisplayManager::startCustomerSession()
{
    // m_starting stays set until the completion callback or fail() clears it.
    if (m_starting)
        return;
    if (customerAccount().isEmpty()) {
        fail("no customer account: the display manager has no autologin-user");
        return;
    }
    m_starting = true;
    GError *failure = nullptr;
    if (!lightdm_greeter_authenticate_autologin(m_greeter, &failure)) {
        const QByteArray reason = failure ? QByteArray(failure->message) : QByteArray("refused");
        g_clear_error(&failure);
        fail("automatic login of " + customerAccount() + " failed: " + reason);
    }
    // authentication-complete follows, from the event loop.
}

void DisplayManager::authenticationComplete(LightDMGreeter *greeter, DisplayManager *self)
{
    if (!self->m_starting)
        return;
    // When the session hint is empty, nullptr is passed, so LightDM starts its default session.
    if (!lightdm_greeter_get_is_authenticated(greeter)) {
        self->fail("the display manager did not authenticate " + self->customerAccount());
        return;
    }
    const QByteArray session = self->sessionName();
    GError *failure = nullptr;
    if (!lightdm_greeter_start_session_sync(greeter, session.isEmpty() ? nullptr : session.constData(), &failure)) {
        const QByteArray reason = failure ? QByteArray(failure->message) : QByteArray("refused");
        g_clear_error(&failure);
        self->fail("the session " + session + " of " + self->customerAccount() + " did not start: " + reason);
        return;
    }
    self->m_starting = false;
    Q_EMIT self->sessionStarted();
}

void DisplayManager::fail(const QByteArray &reason)
{
    // Clearing the flag lets a later call try again.
    m_starting = false;
    Q_EMIT sessionFailed(reason);
}
