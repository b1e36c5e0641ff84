// The least a Qt Widgets program can be that holds a lock-like window: one
// black, frameless, stay-on-top window over the primary screen, raised on a
// timer. Orbin's own start-up time, memory and idle CPU are read against it.
//
//     orbin_floor [--text]
//
// With --text the window also shows one line of text in the middle, as any
// lock screen that tells something must: what drawing text costs (the font
// configuration, shaping and rasterising) is then in the floor too.
#include <QApplication>
#include <QLabel>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <cstring>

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
    if (argc > 1 && std::strcmp(argv[1], "--text") == 0) {
        auto *line = new QLabel(QStringLiteral("Initialization ..."), &window);
        QFont bold = line->font();
        bold.setBold(true);
        line->setFont(bold);
        line->setAutoFillBackground(true); // the desktop's colours, not the black window's
        line->setPalette(QApplication::palette());
        line->adjustSize();
        line->move((window.width() - line->width()) / 2, (window.height() - line->height()) / 2);
    }
    window.show();

    QTimer raiser;
    QObject::connect(&raiser, &QTimer::timeout, &window, &QWidget::raise);
    raiser.start(600);

    return application.exec();
}
