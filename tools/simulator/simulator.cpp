/*
 * Drives the linked workstations from command lines read from standard input or a script file.
 * Incoming TCP links, UDP discovery and each PC's framing work as in a plain listener; each Pc
 * also carries its session-clock state. readInput splits input into lines in m_queue. runCommands
 * executes them one by one until .sleep, .wait or .waitconnect sets m_pause. Socket events or
 * m_pauseTimer then call resume, which schedules runCommands again on the event loop. Client lines
 * that arrive between steps are kept in m_unclaimed, so a later .wait can match a line that came
 * early. start must be called first; quit closes every link and emits finished.
 */
#include "simulator.h"

#include "core/texthelpers.h"
#include "link/coding.h"
#include "link/dispatcher.h"
#include "textescapes.h"

#include <QFile>
#include <QNetworkDatagram>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTime>
#include <QUdpSocket>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {
constexpr qsizetype MaxClientLine = 1024 * 1024;      // hex characters, CR LF not counted
constexpr qint64 ClientReadBuffer = 256 * 1024;       // Qt's own buffer per socket
constexpr size_t MaxPcs = 250;                        // linked at once
constexpr qsizetype MaxPcName = 255;                  // bytes of a NAME kept
// Past this length the line is dropped, up to its newline.
constexpr qsizetype MaxInputLine = 16 * 1024 * 1024;  // one command line
// At this many queued lines readInput stops the input notifier, which holds back further reads.
// runCommands turns it on again once the queue is empty.
constexpr size_t MaxQueuedCommands = 1000;            // read ahead no further
// m_unclaimed is trimmed from its oldest end whenever this line limit or the byte limit below is
// exceeded.
constexpr size_t MaxUnclaimedLines = 1000;
constexpr qsizetype MaxUnclaimedBytes = 4 * 1024 * 1024;
// The most A characters one .long may send.
constexpr qint64 MaxLongLine = 64 * 1024 * 1024;
// Caps any pause at one week, so the milliseconds fit an int: 604,800 s × 1000 = 604,800,000,
// below 2,147,483,647.
constexpr double MaxPauseSeconds = 7 * 24 * 3600;
constexpr double DefaultWaitSeconds = 30;
// The delay between the end of standard input and the quit.
constexpr int EndOfInputGraceMs = 200;
constexpr int CloseTimeoutMs = 10000;
constexpr int QuitFlushTimeoutMs = 5000;
// How many characters of a bad line the log shows.
constexpr qsizetype ShownGarbage = 200;
constexpr qint64 RateUnit = 10000;                    // a clock rate counts ten-thousandths
// 100000 per hour, which is 1,000,000,000 in ten-thousandths.
constexpr qint64 MaxRate = 100000 * RateUnit;

// Used only for the hint in sendCommand. executeDirective matches directive names itself.
const QByteArrayList Directives{".sleep", ".wait",  ".waitconnect", ".raw", ".rawnocrlf", ".long", ".send",
                                ".close", ".key",   ".to",          ".list", ".clock",    ".quit"};

QHostAddress plainAddress(const QHostAddress &address)
{
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    return mapped ? QHostAddress(v4) : address;
}

QByteArray peerName(const QHostAddress &address, quint16 port)
{
    return plainAddress(address).toString().toLatin1() + ':' + QByteArray::number(port);
}

bool isHexLine(const QByteArray &line)
{
    for (const char c : line) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// Six significant digits, for example 1.5 → "1.5 s" and 30 → "30 s".
QByteArray seconds(double value)
{
    return QByteArray::number(value, 'g', 6) + " s";
}

// Reads "SECONDS" for .sleep and the timeouts; false on anything else.
bool parseSeconds(const QByteArray &text, double &value)
{
    bool ok = false;
    value = text.toDouble(&ok);
    return ok && std::isfinite(value) && value >= 0;
}

QByteArray commandWord(const QByteArray &text)
{
    QByteArray word;
    QByteArray argument;
    splitCommand(text, word, argument);
    return word;
}

// The words the client acts on, matched as it matches them: exactly, case
// included. XHKEY is the line's own key change, which the link handles
// before the dispatcher sees a line.
bool isServerCommand(const QByteArray &word)
{
    // A word counts as a command when it is XHKEY or when dispatchCommand returns a value for it.
    return word == "XHKEY" || dispatchCommand(word).has_value();
}

// "hh:mm", the hours as long as they need to be.
QByteArray clockTime(qint64 minutes)
{
    // For example 125 → "02:05" and 6000 → "100:00".
    return QByteArray::number(minutes / 60).rightJustified(2, '0') + ':'
           + QByteArray::number(minutes % 60).rightJustified(2, '0');
}

// Hundredths (or ten-thousandths) as a decimal with two places at least.
QByteArray decimal(qint64 value, qint64 unit)
{
    // Trailing zeros are cut but two places are kept, for example decimal(25000, 10000) → "2.50",
    // decimal(25, 10000) → "0.0025", decimal(5, 100) → "0.05".
    QByteArray fraction = QByteArray::number(value % unit).rightJustified(unit == 100 ? 2 : 4, '0');
    while (fraction.size() > 2 && fraction.endsWith('0'))
        fraction.chop(1);
    return QByteArray::number(value / unit) + '.' + fraction;
}

// Minutes at `rate` per hour, in cents, half a cent rounded up.
qint64 priceInCents(qint64 minutes, qint64 rate)
{
    // cents = minutes × rate / RateUnit × 100 / 60
    return (2 * minutes * rate + 6000) / 12000;
}
} // namespace

// Parses a rate into ten-thousandths: for example "2.5" → 2 × 10000 + 5000 = 25000. "2." and ".5"
// are rejected. "100000" gives exactly MaxRate and passes; "100000.0001" fails the final check.
bool parseClockRate(const QByteArray &text, qint64 &rate)
{
    const qsizetype point = text.indexOf('.');
    const QByteArray whole = point < 0 ? text : text.left(point);
    const QByteArray fraction = point < 0 ? QByteArray() : text.mid(point + 1);
    const auto digits = [](const QByteArray &part) {
        return std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    // Six whole digits let through values up to 999999, and the check against MaxRate then rejects
    // those that are too large.
    if (whole.isEmpty() || whole.size() > 6 || fraction.size() > 4 || (point >= 0 && fraction.isEmpty())
        || !digits(whole) || !digits(fraction))
        return false;
    // leftJustified pads the fraction on the right, so ".5" becomes "5000", not "0005".
    rate = whole.toLongLong() * RateUnit + fraction.leftJustified(4, '0').toLongLong();
    return rate <= MaxRate;
}

Simulator::Simulator(const SimulatorOptions &options, QObject *parent)
    : QObject(parent), m_options(options)
{
    // Single-shot and precise, because each pause arms the timer once, with the exact remaining
    // milliseconds.
    m_pauseTimer.setSingleShot(true);
    m_pauseTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_pauseTimer, &QTimer::timeout, this, &Simulator::pauseTimedOut);
}

Simulator::~Simulator()
{
    // Closes only a script file that start opened, never standard input.
    if (m_ownsInputFd && m_inputFd >= 0)
        ::close(m_inputFd);
}

void Simulator::log(const QByteArray &event)
{
    // Each line gets a wall-clock stamp such as "14:03:27.105". stdout is flushed per line, so a
    // reader sees each event at once.
    const QByteArray line =
        QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz")).toLatin1() + ' ' + event + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}

void Simulator::log(const Pc &pc, const QByteArray &event)
{
    // One PC needs no name, and the log reads as it always has.
    if (m_pcs.size() < 2)
        log(event);
    else
        log('[' + showText(shownName(pc), MaxPcName) + "] " + event);
}

bool Simulator::start(QString &error)
{
    m_server = new QTcpServer(this);
    if (!m_server->listen(m_options.bindAddress, m_options.port)) {
        error = QStringLiteral("cannot listen on TCP %1 port %2: %3")
                    .arg(m_options.bindAddress.toString())
                    .arg(m_options.port)
                    .arg(m_server->errorString());
        return false;
    }
    connect(m_server, &QTcpServer::newConnection, this, &Simulator::acceptConnections);

    // Without discovery the UDP port stays free, so a client on this machine
    // can have it.
    if (m_options.discovery) {
        m_udp = new QUdpSocket(this);
        if (!m_udp->bind(m_options.bindAddress, m_options.port, QAbstractSocket::DontShareAddress)) {
            error = QStringLiteral("cannot bind UDP %1 port %2: %3")
                        .arg(m_options.bindAddress.toString())
                        .arg(m_options.port)
                        .arg(m_udp->errorString());
            return false;
        }
        connect(m_udp, &QUdpSocket::readyRead, this, &Simulator::readDatagrams);
    }

    // An empty script path means commands come from standard input.
    if (m_options.script.isEmpty()) {
        m_inputFd = STDIN_FILENO;
    } else {
        m_inputFd = ::open(QFile::encodeName(m_options.script).constData(), O_RDONLY | O_CLOEXEC);
        if (m_inputFd < 0) {
            error = QStringLiteral("cannot open script %1: %2")
                        .arg(m_options.script, QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        m_ownsInputFd = true;
    }

    log("... listening on " + m_options.bindAddress.toString().toLatin1() + " port "
        + QByteArray::number(m_options.port)
        + (m_options.discovery ? " (tcp, udp discovery)" : " (tcp; discovery off)") + "; commands from "
        + (m_options.script.isEmpty() ? QByteArray("standard input") : QFile::encodeName(m_options.script)));
    // The option is reset to -1 before setClock, so setClock sees a stopped clock and logs the
    // starting rate.
    const qint64 rate = m_options.clockRate;
    m_options.clockRate = -1;
    if (rate >= 0)
        setClock(rate);

    // F_GETFD fails when the descriptor is closed altogether, for example when the process started
    // with stdin closed.
    if (::fcntl(m_inputFd, F_GETFD) < 0) {
        // Standard input closed altogether: no commands at all.
        endOfInput();
    } else {
        // The notifier fires when the descriptor is readable; readInput does the actual read.
        m_inputNotifier = new QSocketNotifier(qintptr(m_inputFd), QSocketNotifier::Read, this);
        connect(m_inputNotifier, &QSocketNotifier::activated, this, &Simulator::readInput);
    }
    return true;
}

// ---- UDP discovery ---------------------------------------------------------

void Simulator::readDatagrams()
{
    while (m_udp->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = m_udp->receiveDatagram();
        if (!datagram.isValid())
            break; // e.g. an ICMP error reported on the socket
        // A "*" datagram is answered with "@" sent to its sender; any other payload is logged, up
        // to 64 characters, and ignored.
        const QByteArray from = peerName(datagram.senderAddress(), quint16(datagram.senderPort()));
        if (datagram.data() != "*") {
            log("udp ignored from " + from + ": " + showText(datagram.data(), 64));
            continue;
        }
        const qint64 sent =
            m_udp->writeDatagram("@", 1, datagram.senderAddress(), quint16(datagram.senderPort()));
        if (sent == 1)
            log("udp * from " + from + " -> answered @");
        else
            log("udp * from " + from + " -> answer failed: " + m_udp->errorString().toLocal8Bit());
    }
}

// ---- TCP links -------------------------------------------------------------

void Simulator::acceptConnections()
{
    QList<QTcpSocket *> accepted;
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        const QHostAddress ip = plainAddress(socket->peerAddress());
        const QByteArray address = peerName(socket->peerAddress(), socket->peerPort());
        // A PC has one link: a new one from the same address is that PC
        // started again, and the old link is dead or about to be.
        const auto same = std::find_if(m_pcs.begin(), m_pcs.end(), [&](const auto &pc) { return pc->ip == ip; });
        QByteArray replaced;
        if (same != m_pcs.end()) {
            replaced = (*same)->address;
            closeClient(same->get(), true);
        } else if (m_pcs.size() >= MaxPcs) {
            log("tcp refused " + address + ": " + QByteArray::number(qulonglong(MaxPcs)) + " PCs linked already");
            socket->abort();
            socket->deleteLater();
            continue;
        }

        auto pc = std::make_unique<Pc>(MaxClientLine + 1); // the client's CR is not counted
        pc->socket = socket;
        pc->ip = ip;
        pc->address = address;
        pc->clockTimer.setSingleShot(true);
        pc->clockTimer.setTimerType(Qt::PreciseTimer);
        Pc *const added = pc.get();
        // The lambda holds a raw Pc pointer. This is sound because the timer is a member of that
        // Pc and is destroyed with it.
        connect(&pc->clockTimer, &QTimer::timeout, this, [this, added] { clockTick(*added); });
        m_pcs.push_back(std::move(pc));
        socket->setParent(this);
        socket->setReadBufferSize(ClientReadBuffer);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readClient(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { clientDisconnected(socket); });

        QByteArray event = "tcp connected " + address;
        if (!replaced.isEmpty())
            event += " (replaces " + replaced + ", which is closed)";
        if (m_pcs.size() > 1)
            event += " (" + QByteArray::number(qulonglong(m_pcs.size())) + " PCs linked)";
        log(event);
        accepted.append(socket);
        // A new link can end a .waitconnect at once. The later NAME line covers a wait for a PC by
        // name.
        if (m_pause == Pause::WaitConnect && connectWaitOver())
            resume();
    }
    // Bytes that came in before readyRead was connected raise no signal, so each new socket is
    // read once here.
    for (QTcpSocket *socket : accepted)
        readClient(socket);
}

void Simulator::readClient(QTcpSocket *socket)
{
    // Looked up again on every pass: a line that resumes the commands does not run them at once,
    // but closeClient may still have removed the Pc.
    while (Pc *const pc = pcOf(socket)) {
        QByteArray text;
        QByteArray line;
        const LinkProtocol::Next next = pc->protocol.next(text, &line);
        if (next == LinkProtocol::Next::TooLong) {
            log(*pc, "tcp line longer than " + QByteArray::number(MaxClientLine)
                         + " characters from client; connection dropped");
            closeClient(pc, true);
            return;
        }
        if (next == LinkProtocol::Next::NeedMore) {
            if (socket->bytesAvailable() <= 0)
                return;
            pc->protocol.append(socket->read(64 * 1024));
            continue;
        }
        handleClientLine(*pc, line, next, std::move(text));
    }
}

void Simulator::handleClientLine(Pc &pc, const QByteArray &line, LinkProtocol::Next next, QByteArray text)
{
    // Odd-length, non-hex and undecodable lines are logged and skipped, never stored for a .wait.
    if (line.size() % 2 != 0) {
        log(pc, "? odd-length line from client (" + QByteArray::number(line.size())
                    + " characters): " + showText(line, ShownGarbage));
        return;
    }
    if (!isHexLine(line)) {
        log(pc, "? line with non-hex characters from client: " + showText(line, ShownGarbage));
        return;
    }
    if (next == LinkProtocol::Next::EmptyKey) {
        log(pc, "? line from client not decoded, the client's key is empty: " + showText(line, ShownGarbage));
        return;
    }

    QByteArray word;
    QByteArray argument;
    splitCommand(text, word, argument);
    if (word == "NAME")
        pc.name = argument.left(MaxPcName);
    // The keep-alive comes every 5 s and says nothing.
    if (word != "ECHO" || m_options.verbose)
        log(pc, "< " + showText(text));

    // Checked again on each line, because a wait for a named PC can only succeed after the NAME
    // line has set pc.name.
    if (m_pause == Pause::WaitConnect && connectWaitOver()) {
        resume(); // a PC waited for by name has given it
    } else if (m_pause == Pause::WaitLine && text.startsWith(m_waitPrefix) && targets(m_waitTarget, pc)) {
        resume();
        return;
    }
    m_unclaimedBytes += text.size();
    // The name, address and newest flag are copied at arrival, because the Pc may be gone by the
    // time a .wait scans the list.
    m_unclaimed.push_back({std::move(text), pc.name, pc.address, &pc == newestPc()});
    while (!m_unclaimed.empty()
           && (m_unclaimed.size() > MaxUnclaimedLines || m_unclaimedBytes > MaxUnclaimedBytes)) {
        m_unclaimedBytes -= m_unclaimed.front().text.size();
        m_unclaimed.pop_front();
    }
}

void Simulator::clientDisconnected(QTcpSocket *socket)
{
    readClient(socket); // lines that came in just before the close
    Pc *const pc = pcOf(socket);
    if (!pc)
        return;
    // Counts both the bytes held in the protocol and the bytes still in the socket.
    if (pc->protocol.buffered() > 0 || socket->bytesAvailable() > 0)
        log(*pc, "? unfinished line from client dropped ("
                     + QByteArray::number(pc->protocol.buffered() + socket->bytesAvailable()) + " bytes)");
    const QAbstractSocket::SocketError error = socket->error();
    // error() reports UnknownSocketError when nothing failed, so that case also counts as an
    // orderly close.
    if (error == QAbstractSocket::RemoteHostClosedError || error == QAbstractSocket::UnknownSocketError)
        log(*pc, "tcp closed by client");
    else
        log(*pc, "tcp connection lost: " + socket->errorString().toLocal8Bit());
    closeClient(pc, false);
}

void Simulator::closeClient(Pc *pc, bool abort)
{
    const auto it = std::find_if(m_pcs.begin(), m_pcs.end(), [&](const auto &p) { return p.get() == pc; });
    if (it == m_pcs.end())
        return;
    // The Pc is destroyed when `gone` leaves scope. Its clockTimer goes with it, so a closed link
    // sends no more TIME or PRICE.
    std::unique_ptr<Pc> gone = std::move(*it);
    m_pcs.erase(it);
    QTcpSocket *const socket = gone->socket;
    // Removes the readyRead and disconnected lambdas, so a closed Pc never comes back through
    // clientDisconnected.
    socket->disconnect(this);
    if (abort || socket->state() == QAbstractSocket::UnconnectedState) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    // A graceful close sends what is still queued first; a client that reads
    // nothing more is cut off after a while.
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    QTimer::singleShot(CloseTimeoutMs, socket, [socket] { socket->abort(); });
    socket->disconnectFromHost();
}

// ---- The PCs ---------------------------------------------------------------

Simulator::Pc *Simulator::pcOf(const QTcpSocket *socket) const
{
    for (const auto &pc : m_pcs) {
        if (pc->socket == socket)
            return pc.get();
    }
    return nullptr;
}

Simulator::Pc *Simulator::newestPc() const
{
    return m_pcs.empty() ? nullptr : m_pcs.back().get();
}

QByteArray Simulator::shownName(const Pc &pc)
{
    return pc.name.isEmpty() ? pc.address : pc.name;
}

Simulator::Target Simulator::Target::named(const QByteArray &name)
{
    if (name.isEmpty())
        return {};
    // "all" in any case means every PC, before any name is tried.
    return {name.compare("all", Qt::CaseInsensitive) == 0 ? Kind::All : Kind::Named, name};
}

bool Simulator::matches(const Target &target, const QByteArray &name, const QByteArray &address, bool newest)
{
    switch (target.kind) {
    case Target::Kind::Newest:
        return newest;
    case Target::Kind::All:
        return true;
    case Target::Kind::Named:
        // A NAME matches regardless of case. An address must match exactly, with or without its
        // port.
        if (!name.isEmpty() && name.compare(target.name, Qt::CaseInsensitive) == 0)
            return true;
        // "address:port" or the address alone
        return address == target.name || address.left(address.lastIndexOf(':')) == target.name;
    }
    return false;
}

bool Simulator::targets(const Target &target, const Pc &pc) const
{
    return matches(target, pc.name, pc.address, &pc == newestPc());
}

// Returns the PCs to act on and logs why there are none. Two or more PCs matching a name give an
// empty list, so nothing is sent to the wrong one. All never hits this check.
QList<Simulator::Pc *> Simulator::resolve(const Target &target, const QByteArray &what)
{
    QList<Pc *> found;
    for (const auto &pc : m_pcs) {
        if (targets(target, *pc))
            found.append(pc.get());
    }
    if (m_pcs.empty()) {
        log("... not connected: " + what);
    } else if (found.isEmpty()) {
        log("... no PC " + showText(target.name, MaxPcName) + " linked: " + what);
    } else if (target.kind == Target::Kind::Named && found.size() > 1) {
        // Two PCs of the same name (one system image on both): the address
        // tells them apart.
        QByteArrayList addresses;
        for (const Pc *pc : std::as_const(found))
            addresses.append(pc->address);
        log("... " + QByteArray::number(found.size()) + " PCs answer to " + showText(target.name, MaxPcName)
            + ", name one by its address (" + addresses.join(", ") + "): " + what);
        found.clear();
    }
    return found;
}

QByteArray Simulator::describe(const Target &target) const
{
    switch (target.kind) {
    case Target::Kind::Newest: {
        const Pc *const pc = newestPc();
        return "the newest PC" + (pc ? " (" + showText(shownName(*pc), MaxPcName) + ')' : QByteArray());
    }
    case Target::Kind::All:
        return "every linked PC";
    case Target::Kind::Named:
        return showText(target.name, MaxPcName);
    }
    return {};
}

bool Simulator::connectWaitOver() const
{
    return std::any_of(m_pcs.begin(), m_pcs.end(), [this](const auto &pc) {
        // A wait for the newest PC or for all of them is over as soon as any PC is linked. A named
        // wait needs a PC that matches.
        return m_waitTarget.kind != Target::Kind::Named || targets(m_waitTarget, *pc);
    });
}

// ---- The session clock -----------------------------------------------------

void Simulator::openSession(Pc &pc)
{
    // A repeated LOGIN leaves sessionTime and the minute count alone.
    if (pc.sessionOpen)
        return; // LOGIN again: the same session goes on
    pc.sessionOpen = true;
    pc.sessionTime.start();
    // The -1 makes the first tick send minute 0, that is "TIME 00:00" and "PRICE 0.00".
    pc.lastClockMinute = -1;
    if (m_options.clockRate >= 0)
        clockTick(pc);
}

void Simulator::endSession(Pc &pc)
{
    pc.sessionOpen = false;
    pc.clockTimer.stop();
}

// For example, with minuteMs 60000, elapsed 125,300 ms and rate 25000 (2.50 per hour): minutes =
// 2, so "TIME 00:02" is sent, and price (2·2·25000 + 6000) / 12000 = 8, so "PRICE 0.08" is sent.
// The next tick is armed for 3·60000 − 125,300 = 54,700 ms.
void Simulator::clockTick(Pc &pc)
{
    if (!pc.sessionOpen || m_options.clockRate < 0)
        return;
    const qint64 minuteMs = m_options.clockMinuteMs;
    const qint64 elapsed = pc.sessionTime.elapsed();
    const qint64 minutes = elapsed / minuteMs;
    // A minute missed while the commands held the loop is not sent late: the
    // time sent is always the session's time now.
    if (minutes > pc.lastClockMinute) {
        pc.lastClockMinute = minutes;
        const qint64 cents = priceInCents(minutes, m_options.clockRate);
        sendTo(pc, "TIME " + clockTime(minutes));
        sendTo(pc, "PRICE " + decimal(cents, 100));
    }
    // The floor of 1 ms keeps the timer from being started with zero or a negative delay.
    pc.clockTimer.start(int(qMax<qint64>(1, (pc.lastClockMinute + 1) * minuteMs - elapsed)));
}

void Simulator::setClock(qint64 rate)
{
    // Changing the rate on a running clock touches no timer; sessions stay open and their timers
    // keep running.
    const bool wasRunning = m_options.clockRate >= 0;
    m_options.clockRate = rate;
    if (rate < 0) {
        log("... clock off");
        // Stopping the clock only stops the timers, so sessionOpen survives.
        for (const auto &pc : m_pcs)
            pc->clockTimer.stop();
        return;
    }
    log("... clock at " + decimal(rate, RateUnit) + " per hour: TIME and PRICE every "
        + (m_options.clockMinuteMs == 60000 ? QByteArray("minute")
                                             : QByteArray::number(m_options.clockMinuteMs) + " ms")
        + " of an open session");
    if (wasRunning)
        return; // the next minute counts at the new rate
    // A clock that starts again resets each PC's minute count, so every open session is sent its
    // current minute at once. clockTick skips PCs that have no open session.
    for (const auto &pc : m_pcs) {
        pc->lastClockMinute = -1;
        clockTick(*pc);
    }
}

// ---- Commands --------------------------------------------------------------

void Simulator::readInput()
{
    char buffer[64 * 1024];
    const ssize_t n = ::read(m_inputFd, buffer, sizeof buffer);
    // Transient failures return, and the notifier fires again when there is more to read.
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
        return;
    if (n <= 0) {
        if (n < 0)
            log("... cannot read commands: " + QByteArray(std::strerror(errno)));
        // A last line with no newline is still executed, unless it was being discarded for its
        // length.
        if (!m_discardingInputLine && !m_inputPartial.isEmpty())
            m_queue.push_back(m_inputPartial);
        m_inputPartial.clear();
        endOfInput();
        runCommands();
        return;
    }

    const char *p = buffer;
    const char *const stop = buffer + n;
    while (p < stop) {
        const char *newline = static_cast<const char *>(std::memchr(p, '\n', size_t(stop - p)));
        const char *const pieceEnd = newline ? newline : stop;
        if (!m_discardingInputLine)
            m_inputPartial.append(p, pieceEnd - p);
        // A line over the limit is logged once and then skipped up to its newline. While the flag
        // is set, m_inputPartial stays empty, so the message is not repeated.
        if (m_inputPartial.size() > MaxInputLine) {
            log("... command line longer than " + QByteArray::number(MaxInputLine) + " bytes ignored");
            m_inputPartial.clear();
            m_discardingInputLine = true;
        }
        if (newline) {
            if (!m_discardingInputLine)
                m_queue.push_back(m_inputPartial);
            m_inputPartial.clear();
            m_discardingInputLine = false;
        }
        p = newline ? newline + 1 : stop;
    }
    // Back-pressure on the input: the notifier stays off until runCommands has emptied the queue.
    if (m_queue.size() >= MaxQueuedCommands)
        m_inputNotifier->setEnabled(false); // runCommands() reads on when the queue drains
    runCommands();
}

void Simulator::endOfInput()
{
    m_inputEnded = true;
    if (m_inputNotifier)
        m_inputNotifier->setEnabled(false);
}

void Simulator::runCommands()
{
    // A call made while the loop below is still running returns at once, so lines run strictly one
    // after another.
    if (m_running)
        return;
    m_running = true;
    while (m_pause == Pause::None && !m_queue.empty()) {
        const QByteArray line = m_queue.front();
        m_queue.pop_front();
        execute(line);
    }
    m_running = false;

    // A pause, or lines still waiting, means the commands resume later through resume.
    if (m_pause != Pause::None || !m_queue.empty())
        return;
    if (!m_inputEnded) {
        if (m_inputNotifier && !m_inputNotifier->isEnabled())
            m_inputNotifier->setEnabled(true);
        return;
    }
    if (m_endAnnounced)
        return;
    m_endAnnounced = true;
    // The end of a script leaves the simulator serving. Only the end of standard input quits.
    if (!m_options.script.isEmpty()) {
        log("... end of script; serving on until stopped");
        return;
    }
    log("... end of input; quitting");
    // Quitting keeps resume from restarting the commands during the grace delay.
    m_pause = Pause::Quitting;
    QTimer::singleShot(EndOfInputGraceMs, this, [this] { quit(0); });
}

void Simulator::execute(const QByteArray &rawLine)
{
    QByteArray line = rawLine;
    // Without this, a trailing CR would become part of commands and arguments.
    if (line.endsWith('\r'))
        line.chop(1); // script written with CR LF
    if (line.trimmed().isEmpty() || line.startsWith('#'))
        return;

    // "@NAME LINE": LINE for that PC alone.
    Target target = m_selected;
    // For example "@kiosk3 LOGIN x" gives target "kiosk3" and line "LOGIN x". Extra blanks after
    // the name are skipped.
    const bool addressed = line.startsWith('@');
    if (addressed) {
        const qsizetype blank = line.indexOf(' ');
        const QByteArray name = unescapeText(line.mid(1, blank < 0 ? -1 : blank - 1));
        QByteArray rest = blank < 0 ? QByteArray() : line.mid(blank + 1);
        while (rest.startsWith(' '))
            rest.remove(0, 1);
        if (name.isEmpty() || rest.isEmpty()) {
            log("... nothing sent, write @NAME and then the command: " + showText(line, ShownGarbage));
            return;
        }
        target = Target::named(name);
        line = rest;
    }

    // Every step except .wait starts a new span of client lines for the next
    // .wait to look at.
    if (!line.startsWith(".wait ") && line != ".wait") {
        // Clearing here means a .wait only matches lines that came in since the step just before
        // it.
        m_unclaimed.clear();
        m_unclaimedBytes = 0;
    }
    if (line.startsWith('.'))
        executeDirective(line, target, addressed);
    else
        sendCommand(unescapeText(line), target);
}

void Simulator::executeDirective(const QByteArray &line, const Target &target, bool addressed)
{
    const qsizetype blank = line.indexOf(' ');
    const QByteArray name = blank < 0 ? line : line.left(blank);
    const QByteArray rest = blank < 0 ? QByteArray() : line.mid(blank + 1);
    // args comes from the simplified rest. rest itself keeps its blanks for .raw, .rawnocrlf,
    // .send and .key.
    const QList<QByteArray> args = rest.simplified().isEmpty() ? QList<QByteArray>()
                                                               : rest.simplified().split(' ');
    const auto bad = [&] { log("... bad directive ignored: " + showText(line, ShownGarbage)); };

    // Directives that concern no single PC take no address.
    if (addressed && (name == ".sleep" || name == ".to" || name == ".list" || name == ".clock" || name == ".quit")) {
        log("... " + name + " is not for one PC, ignored: @" + showText(target.name, MaxPcName) + ' '
            + showText(line, ShownGarbage));
        return;
    }

    if (name == ".sleep") {
        double value = 0;
        if (args.size() != 1 || !parseSeconds(args.at(0), value))
            return bad();
        log("... sleeping " + seconds(value));
        pause(Pause::Sleep, value);
    } else if (name == ".wait") {
        double timeout = DefaultWaitSeconds;
        // One prefix, plus an optional timeout in seconds that defaults to 30.
        if (args.isEmpty() || args.size() > 2 || (args.size() == 2 && !parseSeconds(args.at(1), timeout)))
            return bad();
        m_waitPrefix = unescapeText(args.at(0));
        m_waitTarget = target;
        // Scans the stored lines oldest first. A hit also discards every older line, so nothing
        // before it can satisfy a later .wait.
        for (auto it = m_unclaimed.begin(); it != m_unclaimed.end(); ++it) {
            if (matches(target, it->name, it->address, it->fromNewest) && it->text.startsWith(m_waitPrefix)) {
                log("... already received: " + showText(it->text));
                for (auto drop = m_unclaimed.begin(); drop != it + 1; ++drop)
                    m_unclaimedBytes -= drop->text.size();
                m_unclaimed.erase(m_unclaimed.begin(), it + 1);
                return;
            }
        }
        const QByteArray from = target.kind == Target::Kind::Newest ? QByteArray() : " from " + describe(target);
        log("... waiting for " + showText(m_waitPrefix) + from + " (" + seconds(timeout) + ")");
        pause(Pause::WaitLine, timeout);
    } else if (name == ".waitconnect") {
        double timeout = DefaultWaitSeconds;
        // Returns without pausing when a suitable PC is already linked.
        if (args.size() > 1 || (args.size() == 1 && !parseSeconds(args.at(0), timeout)))
            return bad();
        m_waitTarget = target;
        if (connectWaitOver())
            return;
        log("... waiting for " + (target.kind == Target::Kind::Named ? describe(target) : QByteArray("a client"))
            + " to connect (" + seconds(timeout) + ")");
        pause(Pause::WaitConnect, timeout);
    } else if (name == ".raw" || name == ".rawnocrlf") {
        // .raw appends CR LF; .rawnocrlf sends the bytes exactly as unescaped.
        const QByteArray bytes = unescapeText(rest) + (name == ".raw" ? "\r\n" : "");
        sendRaw(bytes, showText(bytes, ShownGarbage), line, target);
    } else if (name == ".long") {
        bool ok = false;
        // For example ".long 5" sends "AAAAA\r\n", and ".long 0" sends only CR LF.
        const qint64 count = args.size() == 1 ? args.at(0).toLongLong(&ok) : -1;
        if (!ok || count < 0 || count > MaxLongLine)
            return bad();
        sendRaw(QByteArray(count, 'A') + "\r\n", QByteArray::number(count) + " x A + \\r\\n", line, target);
    } else if (name == ".send") {
        // Coded like a command but not checked: for tests of the client.
        sendText(unescapeText(rest), target);
    } else if (name == ".close") {
        if (!args.isEmpty())
            return bad();
        for (Pc *pc : resolve(target, ".close")) {
            log(*pc, "tcp closed by simulator");
            closeClient(pc, false);
        }
    } else if (name == ".key") {
        for (Pc *pc : resolve(target, showText(line, ShownGarbage))) {
            // The key is whatever follows ".key ", unescaped, blanks included.
            pc->protocol.setSendKey(unescapeText(rest));
            log(*pc, "... send key set to " + showText(pc->protocol.sendKey()));
        }
    } else if (name == ".to") {
        if (args.size() > 1)
            return bad();
        // With no argument the selection goes back to the default target.
        m_selected = Target::named(args.isEmpty() ? QByteArray() : unescapeText(args.at(0)));
        const bool linked = std::any_of(m_pcs.begin(), m_pcs.end(), [&](const auto &pc) { return targets(m_selected, *pc); });
        log("... commands go to " + describe(m_selected)
            + (m_selected.kind == Target::Kind::Named && !linked ? " (not linked now)" : ""));
    } else if (name == ".list") {
        if (!args.isEmpty())
            return bad();
        listPcs();
    } else if (name == ".clock") {
        qint64 rate = -1;
        // "off" leaves rate at -1, so setClock stops the clock. With no argument the rate in force
        // is reported.
        if (args.size() > 1 || (args.size() == 1 && args.at(0) != "off" && !parseClockRate(args.at(0), rate)))
            return bad();
        if (args.isEmpty())
            log(m_options.clockRate < 0 ? QByteArray("... clock off")
                                        : "... clock at " + decimal(m_options.clockRate, RateUnit) + " per hour");
        else
            setClock(rate);
    } else if (name == ".quit") {
        if (!args.isEmpty())
            return bad();
        log("... quit");
        quit(0);
    } else {
        log("... unknown directive ignored: " + showText(line, ShownGarbage) + " (see --help)");
    }
}

void Simulator::sendCommand(const QByteArray &text, const Target &target)
{
    const QByteArray word = commandWord(text);
    // A word the client acts on is sent. Anything else is logged with a hint, for example that a
    // word like "sleep" would be the directive ".sleep".
    if (isServerCommand(word)) {
        sendText(text, target);
        return;
    }
    // The client would ignore it: say so instead of sending it.
    QByteArray hint;
    // An empty word comes from a line that starts with a blank.
    if (word.isEmpty())
        hint = "; the line starts with a blank";
    else if (isServerCommand(word.toUpper()))
        hint = "; commands are upper case: " + word.toUpper();
    else if (Directives.contains('.' + word.toLower()))
        hint = "; directives start with a dot: ." + word.toLower();
    log("... unknown command, not sent: " + showText(word.isEmpty() ? text : word, ShownGarbage) + " (see --help"
        + hint + ')');
}

void Simulator::sendText(const QByteArray &text, const Target &target)
{
    for (Pc *pc : resolve(target, showText(text)))
        sendTo(*pc, text);
}

void Simulator::sendTo(Pc &pc, const QByteArray &text)
{
    QByteArray coded;
    // When encode throws, nothing is written and the session state stays as it was.
    try {
        coded = pc.protocol.encode(text); // an XHKEY of ours switches the key after it
    } catch (const EmptyKeyError &) {
        log(pc, "... not sent, the send key is empty: " + showText(text));
        return;
    }
    pc.socket->write(coded);
    log(pc, "> " + showText(text));

    // What the client does with it: LOGIN opens the session, LOGOUT ends it.
    const QByteArray word = commandWord(text);
    if (word == "LOGIN")
        openSession(pc);
    else if (word == "LOGOUT")
        endSession(pc);
}

void Simulator::sendRaw(const QByteArray &bytes, const QByteArray &shown, const QByteArray &line,
                        const Target &target)
{
    // Raw bytes go out unencoded and leave sessions alone, even when they spell LOGIN.
    for (Pc *pc : resolve(target, showText(line, ShownGarbage))) {
        pc->socket->write(bytes);
        log(*pc, ">> " + shown);
    }
}

void Simulator::listPcs()
{
    if (m_pcs.empty()) {
        log("... no PC linked");
        return;
    }
    log("... " + QByteArray::number(qulonglong(m_pcs.size())) + (m_pcs.size() == 1 ? " PC" : " PCs")
        + " linked, commands go to " + describe(m_selected) + ':');
    for (const auto &pc : m_pcs) {
        // Session time is shown in clock minutes, so with a short clockMinuteMs it runs faster
        // than the wall clock.
        const QByteArray session = pc->sessionOpen
                                       ? "session open for " + clockTime(pc->sessionTime.elapsed() / m_options.clockMinuteMs)
                                       : QByteArray("no session");
        const QByteArray name = pc->name.isEmpty() ? QByteArray("(no name yet)") : showText(pc->name, MaxPcName);
        log("...   " + name + ' ' + pc->address + ", " + session);
    }
}

void Simulator::pause(Pause what, double secondsToPause)
{
    m_pause = what;
    // The pause is rounded to whole milliseconds, for example 0.0004 s → 0 ms, which fires on the
    // next pass of the event loop.
    m_pauseTimer.start(int(std::lround(qMin(secondsToPause, MaxPauseSeconds) * 1000)));
}

void Simulator::resume()
{
    // Once quitting, no wait or timer may restart the commands.
    if (m_pause == Pause::Quitting)
        return;
    m_pause = Pause::None;
    m_pauseTimer.stop();
    // Later, not from inside a socket's signal.
    QMetaObject::invokeMethod(this, &Simulator::runCommands, Qt::QueuedConnection);
}

void Simulator::pauseTimedOut()
{
    if (m_pause == Pause::WaitLine) {
        log("... wait timed out: " + showText(m_waitPrefix));
        // A timed-out wait also forgets the lines from its span, so they cannot satisfy the next
        // .wait.
        m_unclaimed.clear();
        m_unclaimedBytes = 0;
    } else if (m_pause == Pause::WaitConnect) {
        log("... waitconnect timed out");
    }
    resume();
}

void Simulator::quit(int exitCode)
{
    // Quitting blocks resume. The pause timer and the input notifier are stopped as well, so no
    // further command runs.
    m_pause = Pause::Quitting;
    m_pauseTimer.stop();
    if (m_inputNotifier)
        m_inputNotifier->setEnabled(false);
    // Let what is queued reach every client before the process ends.
    std::vector<std::unique_ptr<Pc>> pcs = std::move(m_pcs);
    m_pcs.clear();
    for (const auto &pc : pcs) {
        // Clock timers are stopped first, so no TIME or PRICE goes out while the links flush.
        pc->clockTimer.stop();
        pc->socket->disconnect(this);
        pc->socket->disconnectFromHost();
    }
    // Every close was started above, so the flushes overlap. Each socket then gets up to
    // QuitFlushTimeoutMs.
    for (const auto &pc : pcs) {
        if (pc->socket->state() != QAbstractSocket::UnconnectedState)
            pc->socket->waitForDisconnected(QuitFlushTimeoutMs);
        log((pcs.size() < 2 ? QByteArray() : '[' + showText(shownName(*pc), MaxPcName) + "] ")
            + "tcp closed by simulator");
    }
    // Emitted only after every socket has closed or timed out.
    emit finished(exitCode);
}
