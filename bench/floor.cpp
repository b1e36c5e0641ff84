// The least a Qt Widgets program can be that holds a lock-like window: one
// black, frameless, stay-on-top window over the primary screen, raised on a
// timer. Orbin's own start-up time, memory and idle CPU are read against it.
#include <QApplication>
#include <QScreen>
#include <QTimer>
#include <QWidget>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);

    QWidget window(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint
                                | Qt::X11BypassWindowManagerHint);
    // A top-level widget is filled with its palette's window colour: no
    // painting code of its own is needed for black.
    QPalette black = window.palette();
    black.setColor(QPalette::Window, Qt::black);
    window.setPalette(black);
    if (const QScreen *primary = QGuiApplication::primaryScreen())
        window.setGeometry(primary->geometry());
    window.show();

    QTimer raiser;
    QObject::connect(&raiser, &QTimer::timeout, &window, &QWidget::raise);
    raiser.start(600);

    return application.exec();
}
