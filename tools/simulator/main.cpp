// orbin-simulator: plays the café server for Orbin workstations, to try Orbin
// without a server and for the end-to-end tests.
//
// Usage
// -----
//   orbin-simulator [--bind ADDRESS] [--port N] [--script FILE] [--no-discovery]
//                   [-v] [--clock RATE]
//
//   --bind ADDRESS   address to listen on; default 0.0.0.0, every IPv4 address
//                    (broadcasts from clients only arrive there)
//   --port N         UDP and TCP port, default 57577
//   --script FILE    read the commands from FILE instead of standard input
//   --no-discovery   do not bind the UDP port, so "*" goes unanswered and a
//                    client on this machine (with SERVER=127.0.0.1) can have it
//   -v, --verbose    log the clients' keep-alive lines ("ECHO") too
//   --clock RATE     start with the clock running at RATE (as ".clock RATE")
//   --clock-minute-ms N   for tests: the clock's minute lasts N ms; not shown
//                    by --help
//   -h, --help       the options, every command with its meaning, the
//                    directives; exit status 0
//
// Discovery: each datagram of exactly "*" is answered with "@" sent to the
// address and port it came from; any other datagram is logged and ignored.
//
// TCP: any number of PCs at once (up to 250), each on its own connection with
// its own keys. A PC is known by the name from its "NAME" line, and by its
// address until it sent one. A new connection from the address of a linked PC
// is that PC started again: it replaces (closes) the old connection. Both
// directions start with the key "Tova" on every connection. Client lines are
// decoded with "Tova" until the client's own XHKEY line, then with the key it
// announced. Our lines are encoded with that PC's send key, which a sent
// "XHKEY KEY" command switches to KEY for the lines after it, and ".key" sets
// directly. A client line longer than 1 MiB drops the connection.
//
// Commands
// --------
// One per line, from standard input or the script. A line is the text of a
// command to send, encoded: `PAY`, `TIME 01:30`, `MESSAGE Desk\r\nHello`; the
// escapes \r \n \t \\ \xHH are decoded first. Its word, up to the first blank,
// must be one the client acts on (upper case, see --help), as the client
// matches it: otherwise the line is not sent and "... unknown command, not
// sent: WORD (see --help...)" is logged. Empty lines and lines starting with "#"
// are skipped. Lines starting with "." are directives (to send a text starting
// with "." or "#", write \x2E or \x23).
//
// Which PC: a command or a directive goes to the selected PC, by default the
// most recently connected one; ".to NAME" selects a PC by its name (any case)
// or address (with or without ":port"), ".to all" every linked PC, ".to"
// alone the most recently connected again. "@NAME LINE" runs LINE (command or
// directive) for that PC alone, whatever is selected; "@all LINE" for every
// PC. A PC that is not linked, or a name that two linked PCs share, is logged
// ("... no PC NAME linked: TEXT", "... 2 PCs answer to NAME ...") and the line
// dropped; with no PC linked at all, "... not connected: TEXT".
//
// Directives:
//   .sleep SECONDS          pause the commands (fractions allowed); the network
//                           is served meanwhile
//   .wait PREFIX [SECONDS]  pause until a decoded line starting with PREFIX
//                           (escapes decoded) arrives from the PC(s) addressed;
//                           after 30 s or SECONDS log
//                           "... wait timed out: PREFIX" and go on
//   .waitconnect [SECONDS]  pause until a client is connected (at once if one
//                           is; 30 s by default); addressed or selected by
//                           name, until a PC of that name or address is
//   .raw TEXT               send TEXT (escapes decoded) and CR LF, not encoded
//   .rawnocrlf TEXT         the same without CR LF
//   .long N                 send N characters "A" and CR LF, not encoded
//   .send TEXT              send TEXT encoded, its word not checked: for tests
//                           of the client with odd command texts
//   .close                  close the PC's connection from this side
//   .key KEY                set the PC's send key (escapes decoded), sending
//                           nothing
//   .to [NAME | all]        select where the next commands go (see above)
//   .list                   log the linked PCs: name, address, session
//   .clock RATE | off       count the open sessions at RATE per hour (a price
//                           such as 2.50), or stop counting
//   .quit                   close every connection and exit with status 0
// .sleep, .to, .list, .clock and .quit take no "@NAME".
//
// A .wait is satisfied by the first matching client line received since the
// previous command or directive began; when that was a .wait, since the line
// that satisfied it. So "PAY" then ".wait LOGOUT" also catches a LOGOUT that
// arrived right after PAY went out, and two ".wait ECHO" need two ECHO lines.
// Waiting is on the lines received, logged or not (ECHO without -v). Without a
// selection, a line counts when its PC was the most recently connected one
// when it arrived.
//
// Sessions and the clock: a PC's session opens when it is sent LOGIN and ends
// when it is sent LOGOUT or its connection ends (LOGIN during a session changes
// nothing). While the clock runs, each open session gets "TIME hh:mm" (its
// elapsed time) and "PRICE x.xx" (elapsed minutes × RATE / 60, half a cent
// rounded up) when it opens and at every full minute from then on; the price
// is always reckoned at the rate in force. A minute the commands held up is
// not sent late; the next tick sends the time it is then. Turned on during a
// session, the clock sends the current values at once.
//
// End of commands: when standard input ends, the commands still queued run,
// then the simulator exits with status 0 after 0.2 s. When a script ends, the
// simulator serves on until killed (standard input is not read with --script);
// end a script with .quit to exit.
//
// Log
// ---
// Standard output, one line per event, flushed at once. Every line is the
// local time "HH:MM:SS.mmm", a blank, then one of:
//   < TEXT                    a client line, decoded (ECHO only with -v)
//   > TEXT                    a command sent, before encoding
//   >> BYTES                  bytes sent as they are (.raw, .rawnocrlf, .long)
//   ? ...                     a client line that could not be decoded (odd
//                             length, not hex, empty key), or an unfinished
//                             line at close
//   udp * from A:P -> answered @
//   udp ignored from A:P: BYTES
//   tcp connected A:P         (+ " (replaces A:P, which is closed)")
//                             (+ " (N PCs linked)" when there are several)
//   tcp refused A:P: 250 PCs linked already
//   tcp closed by client | tcp closed by simulator | tcp connection lost: ERROR
//   tcp line longer than 1048576 characters from client; connection dropped
//   ... NOTE                  the simulator's own notes: listening, waiting,
//                             timeouts, not connected, refused commands, bad
//                             directives, the clock, .list, quit
// While two or more PCs are linked, the events of one PC (<, >, >>, ?, tcp
// closed, its notes) start with its name in brackets: "[pc-07] < ECHO ".
// TEXT and BYTES use the command escapes (\r \n \t \\ \xHH; bytes from 0x80 are
// kept when the text is valid UTF-8), so every event is one line; past 16 KiB
// the rest is given as " [+N more bytes]".
//
// Exit status: 0 after .quit, the end of standard input or --help; 1 on bad
// options, when a port cannot be had or the script cannot be opened.

#include "commandrunner.h"
#include "pclinks.h"
#include "sessionclock.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <csignal>
#include <cstdio>

namespace {
// What --help adds after the options, before and after the directives (which
// the command runner lists); at most 79 columns.
const char CommandReference[] = R"(
Commands, one per line (the word in upper case; escapes \r \n \t \\ \xHH):
  PAY                  offer the Start button on the lock screen
  LOGIN                open the session: unlock, show the session window
  LOGOUT               end the session: lock the PC again
  TIME 00:12           show this time in the session window
  PRICE 0.50           show this price in the session window
  LIMIT 1:00           show this time limit in the session window
  MESSAGE Desk\r\nHi   open a message window: sender, \r\n, then the text
  PASSWORD secret      the attendant's password for Ctrl+Alt+F4 (none: empty)
  ONLOGIN              run the PC's configured ONLOGIN command line
  ONLOGOUT             run the PC's configured ONLOGOUT command line
  ONUNDO               run the PC's configured ONUNDO command line
  ONPAY                run the PC's configured ONPAY command line
  XHKEY 5A17           encode the lines after this one with this key
  KILL                 end Orbin on the PC
  REBOOT               restart the PC
  SHUTDOWN             power the PC off
Any other word is refused, not sent.

)";
const char LogReference[] = R"(Lines starting with # are comments. Each event is one line on standard output:
< from the PC, > to the PC, ... notes; with several PCs, [NAME] before it.
)";
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("orbin-simulator"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Plays the café server for Orbin workstations: answers their search, links\n"
        "them, logs their lines and sends them the commands you type or --script\n"
        "holds, one per line."));
    const QCommandLineOption helpOption(QStringList{QStringLiteral("h"), QStringLiteral("help")},
                                        QStringLiteral("Show this help: options, commands, directives."));
    const QCommandLineOption bindOption(QStringLiteral("bind"),
                                        QStringLiteral("Address to listen on (default 0.0.0.0)."),
                                        QStringLiteral("address"), QStringLiteral("0.0.0.0"));
    const QCommandLineOption portOption(QStringLiteral("port"),
                                        QStringLiteral("UDP and TCP port (default %1).").arg(LinkPort),
                                        QStringLiteral("n"), QString::number(LinkPort));
    const QCommandLineOption scriptOption(QStringLiteral("script"),
                                          QStringLiteral("Read the commands from this file."),
                                          QStringLiteral("file"));
    const QCommandLineOption noDiscoveryOption(QStringLiteral("no-discovery"),
                                               QStringLiteral("Leave the UDP port alone; do not answer \"*\"."));
    const QCommandLineOption verboseOption(QStringList{QStringLiteral("v"), QStringLiteral("verbose")},
                                           QStringLiteral("Log the PCs' keep-alive lines (ECHO) too."));
    const QCommandLineOption clockOption(QStringLiteral("clock"),
                                         QStringLiteral("Run the clock at this price per hour (see .clock)."),
                                         QStringLiteral("rate"));
    // Lets a test see several minutes of a session go by quickly.
    QCommandLineOption clockMinuteOption(QStringLiteral("clock-minute-ms"),
                                         QStringLiteral("For tests: the clock's minute, in ms."), QStringLiteral("n"));
    clockMinuteOption.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOptions({helpOption, bindOption, portOption, scriptOption, noDiscoveryOption, verboseOption,
                       clockOption, clockMinuteOption});

    const auto fail = [](const QString &message) {
        std::fprintf(stderr, "orbin-simulator: %s\n", qPrintable(message));
        return 1;
    };
    if (!parser.parse(QCoreApplication::arguments()))
        return fail(parser.errorText() + QStringLiteral(" (see --help)"));
    if (parser.isSet(helpOption)) {
        const QByteArray help =
            parser.helpText().toUtf8() + CommandReference + CommandRunner::directiveHelp() + LogReference;
        std::fwrite(help.constData(), 1, size_t(help.size()), stdout);
        return 0;
    }
    if (!parser.positionalArguments().isEmpty())
        return fail(QStringLiteral("unexpected argument: %1").arg(parser.positionalArguments().first()));

    SimulatorOptions options;
    if (!options.bindAddress.setAddress(parser.value(bindOption)))
        return fail(QStringLiteral("not an address: %1").arg(parser.value(bindOption)));
    bool ok = false;
    const uint port = parser.value(portOption).toUInt(&ok);
    if (!ok || port == 0 || port > 65535)
        return fail(QStringLiteral("not a port from 1 to 65535: %1").arg(parser.value(portOption)));
    options.port = quint16(port);
    options.script = parser.value(scriptOption);
    if (parser.isSet(scriptOption) && options.script.isEmpty())
        return fail(QStringLiteral("--script needs a file name"));
    options.discovery = !parser.isSet(noDiscoveryOption);
    options.verbose = parser.isSet(verboseOption);
    if (parser.isSet(clockOption) && !parseClockRate(parser.value(clockOption).toLatin1(), options.clockRate))
        return fail(QStringLiteral("not a price per hour such as 2.50: %1").arg(parser.value(clockOption)));
    if (parser.isSet(clockMinuteOption)) {
        const int minute = parser.value(clockMinuteOption).toInt(&ok);
        if (!ok || minute < 1)
            return fail(QStringLiteral("not a number of milliseconds: %1").arg(parser.value(clockMinuteOption)));
        options.clockMinuteMs = minute;
    }

    // A client gone mid-write or a closed log pipe is an event, not the end.
    std::signal(SIGPIPE, SIG_IGN);

    PcLinks links(options);
    SessionClock clock(links, options.clockMinuteMs);
    CommandRunner runner(options, links, clock);
    QObject::connect(&runner, &CommandRunner::finished, &app, &QCoreApplication::exit);
    QString error;
    if (!runner.start(error))
        return fail(error);
    return app.exec();
}
