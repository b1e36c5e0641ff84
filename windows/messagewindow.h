#pragma once

#include "control/screens.h"

#include <QElapsedTimer>
#include <QList>
#include <QPointer>
#include <QWidget>

class QPlainTextEdit;

// One message from the server in a window of its own; closing it frees it.
class MessageWindow : public QWidget
{
    Q_OBJECT

public:
    // Fills the window from the server's text: the first line names the
    // sender in the title, the rest is the body.
    explicit MessageWindow(const QByteArray &text, Look look = Look::Classic);

    // A further message shown below what the window holds, under its own
    // "Message from: " line (when too many windows are open already).
    void appendMessage(const QByteArray &text);

    // The text area keeps this many lines at the most, and this much text
    // (as Qt holds it, two bytes a character), dropping the oldest lines.
    static constexpr int MaxLines = 10000;
    static constexpr qsizetype MaxTextBytes = 1024 * 1024;

    // What the window shows below its title.
    QString text() const;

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

    QPlainTextEdit *m_textArea;
    QElapsedTimer m_lastBeep;
};

// The message windows that are open, in the order they came.
class MessageBoard : public MessageScreens
{
public:
    // How far each further open window is set off from the one before.
    static constexpr int CascadeStep = 24;
    static constexpr int CascadeSteps = 8;

    MessageBoard() = default;
    ~MessageBoard() override;
    MessageBoard(const MessageBoard &) = delete;
    MessageBoard &operator=(const MessageBoard &) = delete;

    int openCount() const override;
    void openMessage(const QByteArray &text) override;
    void addToNewest(const QByteArray &text) override;
    void closeAll() override;
    void setLook(Look look) override { m_look = look; }

    QList<MessageWindow *> windows() const;

private:
    QList<QPointer<MessageWindow>> m_windows;
    Look m_look = Look::Classic;
};
