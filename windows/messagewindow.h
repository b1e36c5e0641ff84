#pragma once

#include <QElapsedTimer>
#include <QWidget>

class QPlainTextEdit;

// One message from the server in a window of its own; closing it frees it.
class MessageWindow : public QWidget
{
    Q_OBJECT

public:
    // Fills the window from the server's text: the first line names the
    // sender in the title, the rest is the body.
    explicit MessageWindow(const QByteArray &text);

    // A further message shown below what the window holds, under its own
    // "Message from: " line (when too many windows are open already).
    void appendMessage(const QByteArray &text);

    // The text area keeps this many lines at the most, and this much text
    // (as Qt holds it, two bytes a character), dropping the oldest lines.
    static constexpr int MaxLines = 10000;
    static constexpr qsizetype MaxTextBytes = 1024 * 1024;

    QPlainTextEdit *textArea;

signals:
    // The window beeped: as it showed, or for a further message, once a
    // second at the most.
    void beeped();

protected:
    void showEvent(QShowEvent *event) override;

private:
    static QString messageFrom();
    void dropOldestLines();
    void beep();

    QElapsedTimer m_lastBeep;
};
