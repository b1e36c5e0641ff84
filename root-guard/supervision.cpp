#include "root-guard/supervision.h"

#include "account/desktoprenewal.h"
#include "account/guardsettings.h"
#include "posix/journal.h"
#include "root-guard/daemonline.h"
#include "root-guard/desktopsessions.h"
#include "root-guard/guard.h"
#include "root-guard/lightdmlogin.h"
#include "root-guard/logindbus.h"
#include "root-guard/statusreport.h"

#include <QCoreApplication>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <pwd.h>
#include <unistd.h>

namespace {
// A line on standard error, for what stops the guard before it runs.
int refuse(const std::string &why)
{
    std::fprintf(stderr, "orbin-guard: %s\n", why.c_str());
    return 2;
}

// The same, in the journal: the service's reader looks there.
int refuseInJournal(const std::string &why)
{
    journal(why);
    journalFlush();
    return 2;
}

// RENEW_DESKTOP, told to the owner: its account's sessions open on a renewed
// desktop (PAM renews it, with orbin-renew-desktop, as each session opens)
// when PAM runs the renewal and a desktop was saved.
void noteRenewedDesktop(const GuardSettings &settings)
{
    static constexpr const char *SessionStack = "/etc/pam.d/common-session";
    static constexpr const char *RenewalProgram = "/usr/lib/orbin/orbin-renew-desktop";
    std::string error;
    if (settings.renewDesktop.empty())
        return;
    DesktopRenewal::Account account;
    if (!DesktopRenewal::findAccount(settings.renewDesktop, account, error)) {
        journal("the desktop is not renewed: " + error);
        return;
    }
    // The renewal itself is PAM's: without its line in the session stack,
    // ending the sessions changes nothing of the home.
    std::ifstream stack(SessionStack);
    const std::string lines((std::istreambuf_iterator<char>(stack)), std::istreambuf_iterator<char>());
    if (lines.find(RenewalProgram) == std::string::npos)
        journal(std::string(SessionStack) + " does not run " + RenewalProgram + ": the sessions of " + account.name
                + " open on the home as it was (pam-auth-update enables it)");
    DesktopRenewal::SavedDesktop record;
    if (DesktopRenewal::readSavedDesktop(account.name, DesktopRenewal::Paths(), record, error))
        journal("the desktop of " + account.name + " is renewed for every customer: its sessions end at the "
                "server's logout, and the next opens on a copy of the saved desktop");
    else
        journal("the desktop of " + account.name + " has nothing to be renewed from (" + error
                + "): every session of it is refused until the owner saves one (orbin-guard --save-desktop "
                + account.name + ")");
}

// The customer the display manager logs in, from the same setting:
// LightDM's part written, or removed when there is none. Empty when none.
std::string customerFromSettings(const GuardSettings &settings)
{
    std::string customer = settings.customer;
    std::string error;
    const auto noCustomer = [&](const std::string &why) {
        journal(why + ": the lock screen starts no session");
        customer.clear();
        if (!LightdmLogin::remove(LightdmLogin::DefaultPath, error))
            journal(error);
    };
    if (customer.empty())
        noCustomer(std::string("no customer account is named (CUSTOMER in ") + GuardSettings::DefaultPath + ")");
    else if (!::getpwnam(customer.c_str()))
        noCustomer("CUSTOMER names no account: " + customer);
    else if (LightdmLogin::write(LightdmLogin::DefaultPath, customer, settings.customerSession, error))
        journal("LightDM's greeter logs " + customer + " in, into "
                + (settings.customerSession.empty() ? std::string("the default session")
                                                    : "the session " + settings.customerSession)
                + " (" + LightdmLogin::DefaultPath + ")");
    else
        journal(error + "; the lock screen cannot start the customer's session");
    return customer;
}

// The service's sessions: logind's, the settings file read for the
// renewed desktop and (unless given) the customer.
std::unique_ptr<SessionSource> serviceSessions(CommandLine &line, LogindBus &logind, Guard::Options &options)
{
    GuardSettings settings;
    std::vector<std::string> notes;
    std::string error;
    const bool read = readGuardSettings(GuardSettings::DefaultPath, settings, notes, error);
    for (const std::string &note : notes)
        journal(note);
    if (!read)
        journal(error + "; no desktop is renewed, no customer is named");
    noteRenewedDesktop(settings);
    options.statusFile = StatusReport::ServiceFile;
    if (line.customer.empty())
        line.customer = customerFromSettings(settings);
    journal("supervising logind's sessions on seat0: " + line.program);
    return std::make_unique<LogindSessions>(logind);
}

// The line to the daemon, its account and the customer's checked: neither
// root, nor one the other.
std::unique_ptr<DaemonLine> daemonLine(const CommandLine &line, Guard::Options &options, int &status)
{
    const passwd *daemonAccount = ::getpwnam(line.daemonUser.c_str());
    if (!daemonAccount || daemonAccount->pw_uid == 0) {
        status = refuseInJournal("the daemon's account " + line.daemonUser + " is "
                                 + (daemonAccount ? "root's" : "missing") + ": the guard does not start");
        return nullptr;
    }
    const uid_t daemonUid = daemonAccount->pw_uid;
    if (!line.customer.empty()) {
        const passwd *customerAccount = ::getpwnam(line.customer.c_str());
        if (!customerAccount) {
            status = refuse("no user " + line.customer);
            return nullptr;
        }
        if (customerAccount->pw_uid == 0 || customerAccount->pw_uid == daemonUid) {
            status = refuse("the customer is neither root nor the daemon's account");
            return nullptr;
        }
        options.customerUid = customerAccount->pw_uid;
        journal("the daemon decides; the sessions of " + line.customer + " get the session window");
    }
    return std::make_unique<DaemonLine>(QByteArray::fromStdString(line.daemonSocket), daemonUid);
}
} // namespace

int supervise(CommandLine line, int argc, char *argv[])
{
    if (::geteuid() != 0)
        return refuse("must run as root, to start the session window as the customer");

    QCoreApplication application(argc, argv);
    // Ended by the service manager: the session windows go with the guard
    // (they die with it), and a restarted guard starts new ones.
    if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR)
        journal(std::string("SIGPIPE cannot be ignored: ") + std::strerror(errno));

    Guard::Options options;
    options.program = line.program;
    options.powerActions = line.powerActions;
    // The guard's one connection to the system bus, made at its first call.
    LogindBus logind;
    const std::unique_ptr<SessionSource> sessions = serviceSessions(line, logind, options);
    int status = 0;
    const std::unique_ptr<DaemonLine> daemon = daemonLine(line, options, status);
    if (!daemon)
        return status;
    Guard::Dependencies dependencies;
    dependencies.logind = &logind;
    Guard guard(*sessions, options, dependencies);
    QObject::connect(daemon.get(), &DaemonLine::stateChanged, &guard, &Guard::setDaemonState);
    QObject::connect(daemon.get(), &DaemonLine::runForCustomer, &guard, &Guard::runForCustomer);
    QObject::connect(daemon.get(), &DaemonLine::powerOrdered, &guard, &Guard::powerOrdered);
    daemon->start();
    guard.start();
    return application.exec();
}
