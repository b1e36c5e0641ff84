/*
 * Runs the simulator's command lines against the linked PCs: CommandInput delivers lines,
 * runCommands executes them one by one until a directive pauses the run, and a PC link's signal or
 * the pause timer resumes it. A plain line is sent only when its word is one the client acts on; a
 * line starting with a dot is looked up in the Directives table, which also yields the help text.
 * Lines from the PCs that no .wait took are kept as unclaimed, so a later .wait can find one that
 * came first. m_pause is the state all these paths share, and Quitting is never left.
 */
#include "commandrunner.h"

#include "core/texthelpers.h"
#include "eventlog.h"
#include "link/dispatcher.h"
#include "pclinks.h"
#include "sessionclock.h"
#include "textescapes.h"

#include <QFile>

#include <algorithm>
#include <cmath>

namespace {
// Unclaimed lines from the PCs are capped at 1000 lines and 4 MiB; the oldest go first.
constexpr size_t MaxUnclaimedLines = 1000;
constexpr qsizetype MaxUnclaimedBytes = 4 * 1024 * 1024;
// Longest line .long sends, in letters.
constexpr qint64 MaxLongLine = 64 * 1024 * 1024;
// Pauses are cut to one week, which also keeps the milliseconds, 604800000, within an int.
constexpr double MaxPauseSeconds = 7 * 24 * 3600;
constexpr double DefaultWaitSeconds = 30;
constexpr int EndOfInputGraceMs = 200;

// Six significant digits: 2.5 gives "2.5 s", 1234567 gives "1.23457e+06 s".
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
    return word == "XHKEY" || dispatchCommand(word).has_value();
}

// "  WORD ARGUMENTS     meaning", the meaning in a column of its own and
// going on in it, as the commands are listed above the directives.
QByteArray helpEntry(const QByteArray &synopsis, const QByteArray &meaning)
{
    // Two spaces, the synopsis padded to 20 characters and a blank put the meaning in column 23;
    // each LF in the meaning is followed by 23 spaces so continuation lines stay in that column. A
    // synopsis longer than 20 is not cut and pushes its meaning right.
    constexpr qsizetype MeaningColumn = 23;
    const QByteArray indent(MeaningColumn, ' ');
    return "  " + synopsis.leftJustified(MeaningColumn - 3) + ' ' + QByteArray(meaning).replace("\n", '\n' + indent)
           + '\n';
}
} // namespace

// Each entry gives the name with its dot, whether @NAME may aim it at one PC, the member that runs
// it, and the arguments and meaning shown in help; entries marked Use::ClientTests are listed
// under their own heading.
const CommandRunner::Directive CommandRunner::Directives[] = {
    {".sleep", Scope::WholeRun, &CommandRunner::sleepFor, "S", "pause the commands for S seconds"},
    {".wait", Scope::Pcs, &CommandRunner::waitForLine, "PREFIX [S]",
     "pause until a line starting with PREFIX comes from the\nPC (30 s at most, or S)"},
    {".waitconnect", Scope::Pcs, &CommandRunner::waitForConnect, "[S]",
     "pause until a PC is linked (30 s at most, or S)"},
    {".to", Scope::WholeRun, &CommandRunner::selectTarget, "NAME | all",
     "send to this PC (name or address) or to every PC;\n.to alone: to the newest PC again (the default)"},
    {".list", Scope::WholeRun, &CommandRunner::listPcs, "", "list the linked PCs and their sessions"},
    {".clock", Scope::WholeRun, &CommandRunner::setClock, "RATE | off",
     "send TIME and PRICE every minute of an open session,\nat RATE per hour (2.50, say), or stop"},
    {".close", Scope::Pcs, &CommandRunner::closeLinks, "", "close the PC's connection"},
    {".key", Scope::Pcs, &CommandRunner::setSendKey, "KEY", "set the PC's send key, sending nothing"},
    {".quit", Scope::WholeRun, &CommandRunner::quitOnRequest, "", "close every connection and exit"},
    {".raw", Scope::Pcs, &CommandRunner::sendRawLine, "TEXT", "TEXT and CR LF, not encoded", Use::ClientTests},
    {".rawnocrlf", Scope::Pcs, &CommandRunner::sendRawBytes, "TEXT", "TEXT alone, not encoded", Use::ClientTests},
    {".long", Scope::Pcs, &CommandRunner::sendLongLine, "N", "N letters A and CR LF, not encoded", Use::ClientTests},
    {".send", Scope::Pcs, &CommandRunner::sendUnchecked, "TEXT", "TEXT encoded, its word not checked",
     Use::ClientTests},
};

// Exact, case-sensitive match on the whole word, dot included; null when no entry has that name.
const CommandRunner::Directive *CommandRunner::findDirective(const QByteArray &name)
{
    const auto found = std::find_if(std::begin(Directives), std::end(Directives),
                                    [&](const Directive &directive) { return name == directive.name; });
    return found == std::end(Directives) ? nullptr : found;
}

// Walks the table twice, first the operator entries and then the client-test ones, keeping table
// order within each.
QByteArray CommandRunner::directiveHelp()
{
    QByteArray help = "Directives:\n";
    for (const Use use : {Use::Operator, Use::ClientTests}) {
        if (use == Use::ClientTests)
            help += "For tests of the client, sent to the PC as they stand:\n";
        for (const Directive &directive : Directives) {
            if (directive.use != use)
                continue;
            const QByteArray arguments(directive.arguments);
            help += helpEntry(directive.name + (arguments.isEmpty() ? QByteArray() : ' ' + arguments),
                              directive.meaning);
            // The other way to say where a line goes.
            if (directive.run == &CommandRunner::selectTarget)
                help += helpEntry("@NAME LINE", "run LINE (a command or directive) for this PC alone");
        }
    }
    return help;
}

CommandRunner::CommandRunner(const SimulatorOptions &options, PcLinks &links, SessionClock &clock,
                             QObject *parent)
    : QObject(parent), m_options(options), m_links(links), m_clock(clock)
{
    m_pauseTimer.setSingleShot(true);
    m_pauseTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_pauseTimer, &QTimer::timeout, this, &CommandRunner::pauseTimedOut);
    // New input lines run the loop; a linked PC or a received line can end a pause.
    connect(&m_input, &CommandInput::arrived, this, &CommandRunner::runCommands);
    connect(&links, &PcLinks::linked, this, &CommandRunner::pcLinked);
    connect(&links, &PcLinks::lineReceived, this, &CommandRunner::lineReceived);
}

bool CommandRunner::start(QString &error)
{
    // Short-circuits: when listening fails the script is never opened.
    if (!m_links.listen(error) || !m_input.open(m_options.script, error))
        return false;
    logEvent("... listening on " + m_options.bindAddress.toString().toLatin1() + " port "
             + QByteArray::number(m_options.port)
             + (m_options.discovery ? " (tcp, udp discovery)" : " (tcp; discovery off)") + "; commands from "
             + (m_options.script.isEmpty() ? QByteArray("standard input") : QFile::encodeName(m_options.script)));
    if (m_options.clockRate >= 0)
        m_clock.setRate(m_options.clockRate);
    // Reading starts last, after any clock rate from the options is set.
    m_input.start();
    return true;
}

// ---- What the PCs do -------------------------------------------------------

void CommandRunner::pcLinked()
{
    if (m_pause == Pause::WaitConnect && connectWaitOver())
        resume();
}

void CommandRunner::lineReceived(LinkedPc *pc, const QByteArray &text)
{
    // While waiting for a connection, any line can end the wait, as a named PC may give its name
    // only with a line; the line is still kept as unclaimed. A line matching a pending .wait is
    // consumed and not kept.
    if (m_pause == Pause::WaitConnect && connectWaitOver()) {
        resume(); // a PC waited for by name has given it
    } else if (m_pause == Pause::WaitLine && text.startsWith(m_waitPrefix) && m_waitTarget.takesIn(m_links, *pc)) {
        resume();
        return;
    }
    // fromNewest records whether the line came from the newest PC at that moment, so a later .wait
    // aimed at the newest PC can match it.
    m_unclaimedBytes += text.size();
    m_unclaimed.push_back({text, pc->name, pc->address, pc == m_links.newest()});
    while (!m_unclaimed.empty()
           && (m_unclaimed.size() > MaxUnclaimedLines || m_unclaimedBytes > MaxUnclaimedBytes)) {
        m_unclaimedBytes -= m_unclaimed.front().text.size();
        m_unclaimed.pop_front();
    }
}

bool CommandRunner::connectWaitOver() const
{
    // For a target not by name any linked PC ends the wait, for a named one only a PC the target
    // takes in; with no PCs linked the answer is false.
    return std::any_of(m_links.pcs().begin(), m_links.pcs().end(), [this](const auto &pc) {
        return m_waitTarget.kind != Target::Kind::Named || m_waitTarget.takesIn(m_links, *pc);
    });
}

void CommandRunner::forgetUnclaimed()
{
    m_unclaimed.clear();
    m_unclaimedBytes = 0;
}

// ---- Running the lines -----------------------------------------------------

void CommandRunner::runCommands()
{
    // A call while the loop runs returns at once; the running loop takes any new lines itself.
    if (m_running)
        return;
    m_running = true;
    QByteArray line;
    while (m_pause == Pause::None && m_input.takeLine(line))
        execute(line);
    m_running = false;

    // While paused, resume() queues this again; lines left behind a pause run then.
    if (m_pause != Pause::None || m_input.hasLines())
        return;
    if (!m_input.ended()) {
        // Reading resumes only when the queue is empty, matching CommandInput's hold at 1000
        // waiting lines.
        m_input.readOn();
        return;
    }
    // Announced once, though this keeps running after the input ends.
    if (m_endAnnounced)
        return;
    m_endAnnounced = true;
    // A script's end keeps the simulator serving; the end of standard input quits after 200 ms,
    // and Quitting keeps resume() from running anything meanwhile.
    if (!m_options.script.isEmpty()) {
        logEvent("... end of script; serving on until stopped");
        return;
    }
    logEvent("... end of input; quitting");
    m_pause = Pause::Quitting;
    QTimer::singleShot(EndOfInputGraceMs, this, [this] { quit(0); });
}

void CommandRunner::execute(const QByteArray &rawLine)
{
    QByteArray line = rawLine;
    if (line.endsWith('\r'))
        line.chop(1); // script written with CR LF
    // Blank lines and lines starting with # are skipped.
    if (line.trimmed().isEmpty() || line.startsWith('#'))
        return;

    // "@NAME LINE": LINE for that PC alone.
    Target target = m_selected;
    const bool addressed = line.startsWith('@');
    if (addressed) {
        // "@pc-07 .close" gives blank 6, name "pc-07" and rest ".close"; with no blank the whole
        // line becomes the name and rest is empty, which is refused.
        const qsizetype blank = line.indexOf(' ');
        const QByteArray name = unescapeText(line.mid(1, blank < 0 ? -1 : blank - 1));
        QByteArray rest = blank < 0 ? QByteArray() : line.mid(blank + 1);
        while (rest.startsWith(' '))
            rest.remove(0, 1);
        if (name.isEmpty() || rest.isEmpty()) {
            logEvent("... nothing sent, write @NAME and then the command: " + showText(line, ShownGarbage));
            return;
        }
        target = Target::named(name);
        line = rest;
    }

    if (!line.startsWith('.')) {
        // A sent command clears the unclaimed lines, so a following .wait sees only what came
        // after it.
        forgetUnclaimed();
        sendCommand(unescapeText(line), target);
        return;
    }

    const qsizetype blank = line.indexOf(' ');
    // The name is the text up to the first space, so ".wait OK 5" looks up ".wait".
    const QByteArray name = blank < 0 ? line : line.left(blank);
    const Directive *const directive = findDirective(name);
    // Every step except .wait starts a new span of client lines for the next
    // .wait to look at.
    if (!directive || directive->run != &CommandRunner::waitForLine)
        forgetUnclaimed();
    if (!directive) {
        logEvent("... unknown directive ignored: " + showText(line, ShownGarbage) + " (see --help)");
        return;
    }
    // Directives that concern no single PC take no address.
    if (addressed && directive->scope != Scope::Pcs) {
        logEvent("... " + name + " is not for one PC, ignored: @" + showText(target.name, MaxPcName) + ' '
                 + showText(line, ShownGarbage));
        return;
    }
    const QByteArray rest = blank < 0 ? QByteArray() : line.mid(blank + 1);
    // simplified collapses runs of blanks, so ".wait  OK   5" gives args "OK" and "5"; rest keeps
    // the text as written for .raw, .send and .key.
    const QByteArrayList args = rest.simplified().isEmpty() ? QByteArrayList() : rest.simplified().split(' ');
    (this->*directive->run)({line, name, rest, args, target});
}

void CommandRunner::sendCommand(const QByteArray &text, const Target &target)
{
    const QByteArray word = commandWord(text);
    if (isServerCommand(word)) {
        sendText(text, target);
        return;
    }
    // The client would ignore it: say so instead of sending it.
    QByteArray hint;
    // Hints are tried in order: a leading blank, the word in upper case being a command, then the
    // word in lower case with a dot being a directive.
    if (word.isEmpty())
        hint = "; the line starts with a blank";
    else if (isServerCommand(word.toUpper()))
        hint = "; commands are upper case: " + word.toUpper();
    else if (findDirective('.' + word.toLower()))
        hint = "; directives start with a dot: ." + word.toLower();
    logEvent("... unknown command, not sent: " + showText(word.isEmpty() ? text : word, ShownGarbage)
             + " (see --help" + hint + ')');
}

void CommandRunner::sendText(const QByteArray &text, const Target &target)
{
    for (LinkedPc *pc : target.resolve(m_links, showText(text)))
        m_links.send(*pc, text);
}

void CommandRunner::sendRaw(const QByteArray &bytes, const QByteArray &shown, const DirectiveLine &directive)
{
    for (LinkedPc *pc : directive.target.resolve(m_links, showText(directive.line, ShownGarbage)))
        m_links.sendRaw(*pc, bytes, shown);
}

void CommandRunner::pause(Pause what, double secondsToPause)
{
    m_pause = what;
    // Rounded to whole milliseconds: 1.5 s starts a 1500 ms timer.
    m_pauseTimer.start(int(std::lround(qMin(secondsToPause, MaxPauseSeconds) * 1000)));
}

void CommandRunner::resume()
{
    // Once quitting, no more lines run.
    if (m_pause == Pause::Quitting)
        return;
    m_pause = Pause::None;
    m_pauseTimer.stop();
    // Later, not from inside a socket's signal.
    QMetaObject::invokeMethod(this, &CommandRunner::runCommands, Qt::QueuedConnection);
}

void CommandRunner::pauseTimedOut()
{
    if (m_pause == Pause::WaitLine) {
        logEvent("... wait timed out: " + showText(m_waitPrefix));
        // A timed-out .wait clears the unclaimed lines so the next one cannot match a line from
        // before it; either way the run goes on.
        forgetUnclaimed();
    } else if (m_pause == Pause::WaitConnect) {
        logEvent("... waitconnect timed out");
    }
    resume();
}

void CommandRunner::quit(int exitCode)
{
    // Set first so that resume() and runCommands run nothing more.
    m_pause = Pause::Quitting;
    m_pauseTimer.stop();
    m_input.stop();
    // Let what is queued reach every client before the process ends.
    m_links.closeAll();
    emit finished(exitCode);
}

// ---- The directives --------------------------------------------------------

void CommandRunner::badDirective(const DirectiveLine &directive)
{
    logEvent("... bad directive ignored: " + showText(directive.line, ShownGarbage));
}

void CommandRunner::sleepFor(const DirectiveLine &directive)
{
    double value = 0;
    // Exactly one argument: ".sleep 2.5" pauses, ".sleep" and ".sleep 1 2" are refused.
    if (directive.args.size() != 1 || !parseSeconds(directive.args.at(0), value))
        return badDirective(directive);
    logEvent("... sleeping " + seconds(value));
    pause(Pause::Sleep, value);
}

void CommandRunner::waitForLine(const DirectiveLine &directive)
{
    const QByteArrayList &args = directive.args;
    const Target &target = directive.target;
    double timeout = DefaultWaitSeconds;
    // One or two arguments: ".wait OK" waits 30 s at most, ".wait OK 5" 5 s.
    if (args.isEmpty() || args.size() > 2 || (args.size() == 2 && !parseSeconds(args.at(1), timeout)))
        return badDirective(directive);
    m_waitPrefix = unescapeText(args.at(0));
    m_waitTarget = target;
    // Searches oldest first; the first line from the target with the prefix and every older line
    // are dropped, and the run goes on without a pause. With A, B matching and C, only C stays.
    for (auto it = m_unclaimed.begin(); it != m_unclaimed.end(); ++it) {
        if (target.matches(it->name, it->address, it->fromNewest) && it->text.startsWith(m_waitPrefix)) {
            logEvent("... already received: " + showText(it->text));
            for (auto drop = m_unclaimed.begin(); drop != it + 1; ++drop)
                m_unclaimedBytes -= drop->text.size();
            m_unclaimed.erase(m_unclaimed.begin(), it + 1);
            return;
        }
    }
    const QByteArray from = target.kind == Target::Kind::Newest ? QByteArray() : " from " + target.describe(m_links);
    logEvent("... waiting for " + showText(m_waitPrefix) + from + " (" + seconds(timeout) + ")");
    pause(Pause::WaitLine, timeout);
}

void CommandRunner::waitForConnect(const DirectiveLine &directive)
{
    const QByteArrayList &args = directive.args;
    double timeout = DefaultWaitSeconds;
    if (args.size() > 1 || (args.size() == 1 && !parseSeconds(args.at(0), timeout)))
        return badDirective(directive);
    // Set before the check because connectWaitOver reads m_waitTarget.
    m_waitTarget = directive.target;
    // A PC the target takes in is already linked, so no pause.
    if (connectWaitOver())
        return;
    logEvent("... waiting for "
             + (m_waitTarget.kind == Target::Kind::Named ? m_waitTarget.describe(m_links) : QByteArray("a client"))
             + " to connect (" + seconds(timeout) + ")");
    pause(Pause::WaitConnect, timeout);
}

void CommandRunner::sendRawLine(const DirectiveLine &directive)
{
    // CR LF is appended after unescaping, so it is never itself unescaped.
    const QByteArray bytes = unescapeText(directive.rest) + "\r\n";
    sendRaw(bytes, showText(bytes, ShownGarbage), directive);
}

void CommandRunner::sendRawBytes(const DirectiveLine &directive)
{
    const QByteArray bytes = unescapeText(directive.rest);
    sendRaw(bytes, showText(bytes, ShownGarbage), directive);
}

void CommandRunner::sendLongLine(const DirectiveLine &directive)
{
    bool ok = false;
    // Exactly one count from 0 to 64 Mi: ".long 5" sends "AAAAA" and CR LF, and the log shows "5 x
    // A + \r\n" instead of the bytes.
    const qint64 count = directive.args.size() == 1 ? directive.args.at(0).toLongLong(&ok) : -1;
    if (!ok || count < 0 || count > MaxLongLine)
        return badDirective(directive);
    sendRaw(QByteArray(count, 'A') + "\r\n", QByteArray::number(count) + " x A + \\r\\n", directive);
}

void CommandRunner::sendUnchecked(const DirectiveLine &directive)
{
    // Coded like a command but not checked: for tests of the client.
    sendText(unescapeText(directive.rest), directive.target);
}

void CommandRunner::closeLinks(const DirectiveLine &directive)
{
    if (!directive.args.isEmpty())
        return badDirective(directive);
    for (LinkedPc *pc : directive.target.resolve(m_links, directive.name))
        m_links.close(pc);
}

void CommandRunner::setSendKey(const DirectiveLine &directive)
{
    for (LinkedPc *pc : directive.target.resolve(m_links, showText(directive.line, ShownGarbage))) {
        // Changes only the key the PC's protocol uses; nothing is sent.
        pc->protocol.setSendKey(unescapeText(directive.rest));
        m_links.log(*pc, "... send key set to " + showText(pc->protocol.sendKey()));
    }
}

void CommandRunner::selectTarget(const DirectiveLine &directive)
{
    if (directive.args.size() > 1)
        return badDirective(directive);
    // Chosen even when no linked PC matches it now; the log then adds "(not linked now)".
    m_selected = Target::named(directive.args.isEmpty() ? QByteArray() : unescapeText(directive.args.at(0)));
    const bool linked = std::any_of(m_links.pcs().begin(), m_links.pcs().end(),
                                    [&](const auto &pc) { return m_selected.takesIn(m_links, *pc); });
    logEvent("... commands go to " + m_selected.describe(m_links)
             + (m_selected.kind == Target::Kind::Named && !linked ? " (not linked now)" : ""));
}

void CommandRunner::listPcs(const DirectiveLine &directive)
{
    if (!directive.args.isEmpty())
        return badDirective(directive);
    const auto &pcs = m_links.pcs();
    if (pcs.empty()) {
        logEvent("... no PC linked");
        return;
    }
    logEvent("... " + QByteArray::number(qulonglong(pcs.size())) + (pcs.size() == 1 ? " PC" : " PCs")
             + " linked, commands go to " + m_selected.describe(m_links) + ':');
    for (const auto &pc : pcs) {
        // A PC that has not given a name yet is listed as "(no name yet)".
        const QByteArray name = pc->name.isEmpty() ? QByteArray("(no name yet)") : showText(pc->name, MaxPcName);
        logEvent("...   " + name + ' ' + pc->address + ", " + m_clock.describeSession(*pc));
    }
}

void CommandRunner::setClock(const DirectiveLine &directive)
{
    const QByteArrayList &args = directive.args;
    qint64 rate = -1;
    // No argument logs the rate, "off" sets it to -1, anything else must pass parseClockRate.
    if (args.size() > 1 || (args.size() == 1 && args.at(0) != "off" && !parseClockRate(args.at(0), rate)))
        return badDirective(directive);
    if (args.isEmpty())
        m_clock.logRate();
    else
        m_clock.setRate(rate);
}

void CommandRunner::quitOnRequest(const DirectiveLine &directive)
{
    if (!directive.args.isEmpty())
        return badDirective(directive);
    logEvent("... quit");
    quit(0);
}
