#pragma once

#include <QWidget>

class QPlainTextEdit;

// One message from the server in a window of its own; closing it frees it.
class Tfmessagereceive : public QWidget
{
    Q_OBJECT

public:
    // Fills the window from the server's text: the first line names the
    // sender in the title, the rest is the body.
    explicit Tfmessagereceive(const QByteArray &text);

    // A further message shown below what the window holds, under its own
    // "Message from: " line (when too many windows are open already).
    void AppendMessage(const QByteArray &text);

    // The text area keeps this many lines at the most, dropping the oldest.
    static constexpr int MaxLines = 10000;

    QPlainTextEdit *mmessage;

protected:
    void showEvent(QShowEvent *event) override;

private:
    static QString messageFrom();
};
