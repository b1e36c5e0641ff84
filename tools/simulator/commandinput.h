#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <deque>

class QSocketNotifier;

// The command lines, from standard input or a script file, read as they come
// so that the network is served meanwhile. A line over the limit is dropped
// whole; reading holds off while many lines wait to be run, so a long script
// is not read into memory at once.
class CommandInput : public QObject
{
    Q_OBJECT

public:
    explicit CommandInput(QObject *parent = nullptr);
    ~CommandInput() override;

    // Opens the script, or takes standard input when `script` is empty. On
    // failure, returns false with the reason in `error`.
    bool open(const QString &script, QString &error);
    // Starts reading. A standard input closed altogether has ended at once,
    // without a word.
    void start();

    // Takes the next line, without its LF; false when none is waiting.
    bool takeLine(QByteArray &line);
    bool hasLines() const { return !m_lines.empty(); }
    // Whether the input has ended; lines may still be waiting.
    bool ended() const { return m_ended; }
    // Reads on once the waiting lines have run.
    void readOn();
    // Reads nothing more.
    void stop();

signals:
    // Lines have come, or the input has ended.
    void arrived();

private:
    void read();
    void end();

    int m_fd = -1;
    bool m_ownsFd = false;
    QSocketNotifier *m_notifier = nullptr;
    QByteArray m_partial;
    bool m_discardingLine = false;
    bool m_ended = false;
    std::deque<QByteArray> m_lines;
};
