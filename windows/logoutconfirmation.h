#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

// "Do you want to logout and pay?" - asked before the logout request goes out.
class LogoutConfirmation : public QDialog
{
    Q_OBJECT

public:
    // The dialog's results: "Yes", "No" (or Escape), and cancelled by the close
    // box or by the workstation being locked.
    enum Result { ResultCancel = 2, ResultYes = 3, ResultNo = 4 };

    LogoutConfirmation();

    void setVisible(bool visible) override;

public slots:
    void reject() override;

protected:
    void showEvent(QShowEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void build();

    // Made when the dialog is first shown: most sessions never ask, and the
    // lock window comes up sooner without them. Null until then.
    QLabel *m_question = nullptr;
    QLabel *m_icon = nullptr;
    QPushButton *m_yesButton = nullptr;
    QPushButton *m_noButton = nullptr;
};
