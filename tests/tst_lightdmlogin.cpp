// LightDM's part of the customer account: its drop-in.

#include "root-guard/lightdmlogin.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

class TestLightdmLogin : public QObject
{
    Q_OBJECT

private slots:
    void lightdmDropInFollowsTheSetting();
};

// LightDM's part of CUSTOMER: written whole, left alone while right, never
// through a link planted in its place, removed when the setting goes.
void TestLightdmLogin::lightdmDropInFollowsTheSetting()
{
    // The fresh temporary folder has no conf.d yet, so this first write succeeding means write
    // makes that subfolder itself.
    QTemporaryDir folder;
    const std::string path = folder.filePath(QStringLiteral("conf.d/60-orbin-customer.conf")).toStdString();
    // Reads the drop-in back, or gives "(none)" when it cannot be opened, so a removed file
    // compares against that marker.
    const auto text = [&path] {
        QFile file(QString::fromStdString(path));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(none)");
    };
    std::string error;
    QVERIFY2(LightdmLogin::write(path, "customer", "xfce", error), error.c_str());
    QCOMPARE(text(), QByteArray::fromStdString(LightdmLogin::text("customer", "xfce")));
    QVERIFY(text().contains("\n[Seat:*]\nautologin-user=customer\nautologin-user-timeout=86400\n"
                            "autologin-session=xfce\n"));
    // The written file must not be writable by others.
    QCOMPARE(QFileInfo(QString::fromStdString(path)).permissions() & QFile::WriteOther, QFile::Permissions());

    // A replaced file would get a new inode, so an unchanged inode after the second write shows
    // the file was kept in place.
    struct stat before, after;
    QVERIFY(::stat(path.c_str(), &before) == 0);
    QVERIFY(LightdmLogin::write(path, "customer", "xfce", error));
    QVERIFY(::stat(path.c_str(), &after) == 0);
    QCOMPARE(after.st_ino, before.st_ino); // right already: not written again

    const std::string target = folder.filePath(QStringLiteral("elsewhere")).toStdString();
    QVERIFY(QFile(QString::fromStdString(target)).open(QIODevice::WriteOnly));
    // Plants a symlink to a separate empty file where the drop-in was; write must put a real file
    // there and leave the target at size 0.
    QVERIFY(::unlink(path.c_str()) == 0 && ::symlink(target.c_str(), path.c_str()) == 0);
    // An empty session argument leaves out the autologin-session line.
    QVERIFY(LightdmLogin::write(path, "customer", {}, error));
    QVERIFY(!QFileInfo(QString::fromStdString(path)).isSymLink());
    QVERIFY(!text().contains("autologin-session"));
    QCOMPARE(QFileInfo(QString::fromStdString(target)).size(), 0);

    QVERIFY(LightdmLogin::remove(path, error));
    QCOMPARE(text(), QByteArray("(none)"));
    QVERIFY(LightdmLogin::remove(path, error)); // none: nothing to do
}

QTEST_GUILESS_MAIN(TestLightdmLogin)
#include "tst_lightdmlogin.moc"
