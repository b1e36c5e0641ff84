/*
 * Reads command lines from a script file or standard input without blocking the event loop: a
 * socket notifier calls read() when bytes are ready, read() splits them at LF into a queue, and
 * arrived() tells the consumer, who drains it with takeLine(). Once the queue holds
 * MaxWaitingLines the notifier is switched off until the consumer calls readOn(). End of input or
 * a read error ends the input, keeping a last line that had no LF.
 */
#include "commandinput.h"

#include "eventlog.h"

#include <QFile>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {
constexpr qsizetype MaxInputLine = 16 * 1024 * 1024; // one command line
constexpr size_t MaxWaitingLines = 1000;             // read ahead no further
} // namespace

CommandInput::CommandInput(QObject *parent) : QObject(parent) {}

CommandInput::~CommandInput()
{
    // Standard input is left open; only a script opened here is closed.
    if (m_ownsFd && m_fd >= 0)
        ::close(m_fd);
}

bool CommandInput::open(const QString &script, QString &error)
{
    if (script.isEmpty()) {
        m_fd = STDIN_FILENO;
        return true;
    }
    m_fd = ::open(QFile::encodeName(script).constData(), O_RDONLY | O_CLOEXEC);
    if (m_fd < 0) {
        error = QStringLiteral("cannot open script %1: %2").arg(script, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    m_ownsFd = true;
    return true;
}

void CommandInput::start()
{
    // F_GETFD fails when the descriptor is not open, as when the process starts with standard
    // input closed.
    if (::fcntl(m_fd, F_GETFD) < 0) {
        end(); // standard input closed altogether: no commands at all
        return;
    }
    m_notifier = new QSocketNotifier(qintptr(m_fd), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &CommandInput::read);
}

bool CommandInput::takeLine(QByteArray &line)
{
    if (m_lines.empty())
        return false;
    line = std::move(m_lines.front());
    m_lines.pop_front();
    return true;
}

void CommandInput::readOn()
{
    if (!m_ended && m_notifier && !m_notifier->isEnabled())
        m_notifier->setEnabled(true);
}

void CommandInput::stop()
{
    if (m_notifier)
        m_notifier->setEnabled(false);
}

void CommandInput::end()
{
    m_ended = true;
    stop();
}

void CommandInput::read()
{
    char buffer[64 * 1024];
    const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
    // An interrupted or empty non-blocking read waits for the next notification.
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
        return;
    if (n <= 0) {
        if (n < 0)
            logEvent("... cannot read commands: " + QByteArray(std::strerror(errno)));
        // A last line without LF still counts, unless it was already being dropped as too long.
        if (!m_discardingLine && !m_partial.isEmpty())
            m_lines.push_back(m_partial);
        m_partial.clear();
        end();
        emit arrived();
        return;
    }

    const char *p = buffer;
    const char *const bufferEnd = buffer + n;
    while (p < bufferEnd) {
        const char *newline = static_cast<const char *>(std::memchr(p, '\n', size_t(bufferEnd - p)));
        const char *const pieceEnd = newline ? newline : bufferEnd;
        if (!m_discardingLine)
            m_partial.append(p, pieceEnd - p);
        // Checked after appending, so a line is dropped once it passes 16 MiB even across many
        // reads; the rest of it up to its LF is skipped.
        if (m_partial.size() > MaxInputLine) {
            logEvent("... command line longer than " + QByteArray::number(MaxInputLine) + " bytes ignored");
            m_partial.clear();
            m_discardingLine = true;
        }
        if (newline) {
            if (!m_discardingLine)
                m_lines.push_back(m_partial);
            m_partial.clear();
            // The LF ends any discarding, so the next line is read normally.
            m_discardingLine = false;
        }
        p = newline ? newline + 1 : bufferEnd;
    }
    // Checked only after the whole buffer is split, so the queue can pass 1000 by the lines of one
    // read.
    if (m_lines.size() >= MaxWaitingLines)
        m_notifier->setEnabled(false); // readOn() enables it again
    emit arrived();
}
