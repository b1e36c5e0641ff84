// orbin-simulator: plays the café server for one Orbin workstation, to try
// Orbin without a server and for the end-to-end tests.
//
// Usage
// -----
//   orbin-simulator [--bind ADDRESS] [--port N] [--script FILE] [--no-discovery]
//
//   --bind ADDRESS   address to listen on; default 0.0.0.0, every IPv4 address
//                    (broadcasts from clients only arrive there)
//   --port N         UDP and TCP port, default 57577
//   --script FILE    read the commands from FILE instead of standard input
//   --no-discovery   do not bind the UDP port, so "*" goes unanswered and a
//                    client on this machine (with SERVER=127.0.0.1) can have it
//
// Discovery: each datagram of exactly "*" is answered with "@" sent to the
// address and port it came from; any other datagram is logged and ignored.
//
// TCP: one client at a time; a new connection replaces (closes) the current
// one. Both directions start with the key "Tova" on every connection. Client
// lines are decoded with "Tova" until the client's own XHKEY line, then with the
// key it announced. Our lines are encoded with the send key, which a sent
// "XHKEY KEY" command switches to KEY for the lines after it, and ".key" sets
// directly. A client line longer than 1 MiB drops the connection.
//
// Commands
// --------
// One per line, from standard input or the script. A line is the text of a
// command to send, encoded: `PAY`, `TIME 01:30`, `MESSAGE Desk\r\nHello`; the
// escapes \r \n \t \\ \xHH are decoded first. Empty lines and lines starting
// with "#" are skipped. Lines starting with "." are directives (to send a text
// starting with "." or "#", write \x2E or \x23):
//   .sleep SECONDS          pause the commands (fractions allowed); the network
//                           is served meanwhile
//   .wait PREFIX [SECONDS]  pause until a decoded client line starting with
//                           PREFIX (escapes decoded) arrives; after 30 s or
//                           SECONDS log "... wait timed out: PREFIX" and go on
//   .waitconnect [SECONDS]  pause until a client is connected (at once if one
//                           is; 30 s by default)
//   .raw TEXT               send TEXT (escapes decoded) and CR LF, not encoded
//   .rawnocrlf TEXT         the same without CR LF
//   .long N                 send N characters "A" and CR LF, not encoded
//   .close                  close the client connection from this side
//   .key KEY                set the send key (escapes decoded), sending nothing
//   .quit                   close the connection and exit with status 0
// Sending while no client is connected logs "... not connected: TEXT" and
// drops the line.
//
// A .wait is satisfied by the first matching client line received since the
// previous command or directive began; when that was a .wait, since the line
// that satisfied it. So "PAY" then ".wait LOGOUT" also catches a LOGOUT that
// arrived right after PAY went out, and two ".wait ECHO" need two ECHO lines.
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
//   < TEXT                    a client line, decoded
//   > TEXT                    a command sent, before encoding
//   >> BYTES                  bytes sent as they are (.raw, .rawnocrlf, .long)
//   ? ...                     a client line that could not be decoded (odd
//                             length, not hex, empty key), or an unfinished
//                             line at close
//   udp * from A:P -> answered @
//   udp ignored from A:P: BYTES
//   tcp connected A:P         (+ " (replaces A:P, which is closed)")
//   tcp closed by client | tcp closed by simulator | tcp connection lost: ERROR
//   tcp line longer than 1048576 characters from client; connection dropped
//   ... NOTE                  the simulator's own notes: listening, waiting,
//                             timeouts, not connected, bad directives, quit
// TEXT and BYTES use the command escapes (\r \n \t \\ \xHH; bytes from 0x80 are
// kept when the text is valid UTF-8), so every event is one line; past 16 KiB
// the rest is given as " [+N more bytes]".
//
// Exit status: 0 after .quit, the end of standard input or --help; 1 on bad
// options, when a port cannot be had or the script cannot be opened.

#include "simulator.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <csignal>
#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("orbin-simulator"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Plays the café server for one Orbin workstation.\n"
        "Commands, one per line from standard input or --script: the text of a command to send\n"
        "(escapes \\r \\n \\t \\\\ \\xHH), or a directive: .sleep S, .wait PREFIX [S],\n"
        ".waitconnect [S], .raw TEXT, .rawnocrlf TEXT, .long N, .close, .key KEY, .quit.\n"
        "Lines starting with # are comments. Each event is logged as one line on standard output."));
    parser.addHelpOption();
    const QCommandLineOption bindOption(QStringLiteral("bind"),
                                        QStringLiteral("Address to listen on (default 0.0.0.0)."),
                                        QStringLiteral("address"), QStringLiteral("0.0.0.0"));
    const QCommandLineOption portOption(QStringLiteral("port"),
                                        QStringLiteral("UDP and TCP port (default 57577)."),
                                        QStringLiteral("n"), QStringLiteral("57577"));
    const QCommandLineOption scriptOption(QStringLiteral("script"),
                                          QStringLiteral("Read the commands from this file."),
                                          QStringLiteral("file"));
    const QCommandLineOption noDiscoveryOption(QStringLiteral("no-discovery"),
                                               QStringLiteral("Leave the UDP port alone; do not answer \"*\"."));
    parser.addOptions({bindOption, portOption, scriptOption, noDiscoveryOption});
    parser.process(app);

    const auto fail = [](const QString &message) {
        std::fprintf(stderr, "orbin-simulator: %s\n", qPrintable(message));
        return 1;
    };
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

    // A client gone mid-write or a closed log pipe is an event, not the end.
    std::signal(SIGPIPE, SIG_IGN);

    Simulator simulator(options);
    QObject::connect(&simulator, &Simulator::finished, &app, &QCoreApplication::exit);
    QString error;
    if (!simulator.start(error))
        return fail(error);
    return app.exec();
}
