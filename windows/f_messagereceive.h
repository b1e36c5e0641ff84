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

    QPlainTextEdit *mmessage;

protected:
    void showEvent(QShowEvent *event) override;
};
