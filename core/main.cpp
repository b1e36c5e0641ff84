#include "core/keys.h"
#include "core/logfile.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    // The log's name comes from argument 0 as the process received it, before
    // Qt resolves anything; the key generator is seeded once, here.
    StartLogModule(argc > 0 ? argv[0] : nullptr);
    SeedKeyGeneratorFromClock();

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Orbin"));
    const int status = application.exec();
    EndLogModule();
    return status;
}
