#include "system/viewprotocol.h"

#include <QTest>

using namespace ViewProtocol;

class ViewProtocolTest : public QObject
{
    Q_OBJECT

private slots:
    void events_data();
    void events();
    void updates_data();
    void updates();
    void everyUpdateEncodesAndParsesBack();
    void argumentsAreBounded();
};

void ViewProtocolTest::events_data()
{
    QTest::addColumn<QByteArray>("packet");
    QTest::addColumn<bool>("taken");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("argument");

    QTest::newRow("start") << QByteArray("START") << true << int(Event::Start) << QByteArray();
    QTest::newRow("password key") << QByteArray("PASSWORDKEY") << true << int(Event::PasswordKey) << QByteArray();
    QTest::newRow("password with a space") << QByteArray("PASSWORD a b") << true << int(Event::Password) << QByteArray("a b");
    QTest::newRow("empty password") << QByteArray("PASSWORD ") << true << int(Event::Password) << QByteArray();
    QTest::newRow("logout") << QByteArray("LOGOUT") << true << int(Event::Logout) << QByteArray();
    QTest::newRow("web link") << QByteArray("OPEN www.example.com") << true << int(Event::Open) << QByteArray("www.example.com");

    QTest::newRow("argument to a bare word") << QByteArray("LOGOUT now") << false << 0 << QByteArray();
    QTest::newRow("trailing space") << QByteArray("START ") << false << 0 << QByteArray();
    QTest::newRow("password without its space") << QByteArray("PASSWORD") << false << 0 << QByteArray();
    QTest::newRow("empty link") << QByteArray("OPEN ") << false << 0 << QByteArray();
    QTest::newRow("lower case") << QByteArray("start") << false << 0 << QByteArray();
    QTest::newRow("a daemon's word") << QByteArray("LOCKED") << false << 0 << QByteArray();
    QTest::newRow("empty") << QByteArray() << false << 0 << QByteArray();
    QTest::newRow("NUL after the word") << QByteArray("START\0", 6) << false << 0 << QByteArray();
}

void ViewProtocolTest::events()
{
    QFETCH(QByteArray, packet);
    QFETCH(bool, taken);
    const auto message = parseEvent(packet);
    QCOMPARE(bool(message), taken);
    if (!taken)
        return;
    QFETCH(int, kind);
    QFETCH(QByteArray, argument);
    QCOMPARE(int(message->kind), kind);
    QCOMPARE(message->argument, argument);
}

void ViewProtocolTest::updates_data()
{
    QTest::addColumn<QByteArray>("packet");
    QTest::addColumn<bool>("taken");

    QTest::newRow("locked") << QByteArray("LOCKED") << true;
    QTest::newRow("host") << QByteArray("HOST pc07") << true;
    QTest::newRow("start offered") << QByteArray("START 1") << true;
    QTest::newRow("panel rejects") << QByteArray("PASSWORD reject") << true;
    QTest::newRow("pause seconds") << QByteArray("PAUSE 30") << true;
    QTest::newRow("pause end") << QByteArray("PAUSE end") << true;
    QTest::newRow("rows") << QByteArray("ROWS 101") << true;
    QTest::newRow("empty time") << QByteArray("TIME ") << true;
    QTest::newRow("message lines") << QByteArray("MESSAGE Desk\r\nWelcome!") << true;
    QTest::newRow("message with NUL") << QByteArray("MESSAGE a\0b", 11) << true;
    QTest::newRow("server offline") << QByteArray("SERVER offline") << true;
    QTest::newRow("run a line") << QByteArray("RUN echo 'a b' >/tmp/x") << true;
    QTest::newRow("released") << QByteArray("RELEASED") << true;

    QTest::newRow("start 2") << QByteArray("START 2") << false;
    QTest::newRow("panel step unknown") << QByteArray("PASSWORD secret") << false;
    QTest::newRow("pause negative") << QByteArray("PAUSE -1") << false;
    QTest::newRow("pause too long") << QByteArray("PAUSE 1234567") << false;
    QTest::newRow("rows too few") << QByteArray("ROWS 10") << false;
    QTest::newRow("rows not flags") << QByteArray("ROWS 1x1") << false;
    QTest::newRow("empty host") << QByteArray("HOST ") << false;
    QTest::newRow("a view's word") << QByteArray("LOGOUT") << false;
    QTest::newRow("run nothing") << QByteArray("RUN ") << false;
    QTest::newRow("reboot with an argument") << QByteArray("REBOOT now") << false;
}

void ViewProtocolTest::updates()
{
    QFETCH(QByteArray, packet);
    QFETCH(bool, taken);
    QCOMPARE(bool(parseUpdate(packet)), taken);
}

// Every word the daemon sends, with an argument it takes, comes back as it
// went: a view understands all that the daemon can say.
void ViewProtocolTest::everyUpdateEncodesAndParsesBack()
{
    for (int kind = int(Update::Locked); kind <= int(Update::Released); ++kind) {
        const Update update = Update(kind);
        std::optional<QByteArray> packet;
        for (const QByteArray &argument : {QByteArray(), QByteArray("1"), QByteArray("101"), QByteArray("open"),
                                          QByteArray("online"), QByteArray("end"), QByteArray("text"),
                                          QByteArray("modern")}) {
            if ((packet = encode(update, argument)))
                break;
        }
        QVERIFY2(packet, qPrintable(QString::number(kind)));
        const auto message = parseUpdate(*packet);
        QVERIFY2(message, packet->constData());
        QCOMPARE(int(message->kind), kind);
        QCOMPARE(encode(message->kind, message->argument), packet);
    }
}

void ViewProtocolTest::argumentsAreBounded()
{
    const QByteArray longest(MaxArgumentSize, 'x');
    QVERIFY(encode(Update::Message, longest));
    QVERIFY(parseUpdate("MESSAGE " + longest));
    QVERIFY(!encode(Update::Message, longest + 'x'));
    QVERIFY(!parseUpdate("MESSAGE " + longest + 'x'));
    QVERIFY(!parseEvent("PASSWORD " + QByteArray(MaxPacketSize, 'x')));
    QVERIFY(!encode(Event::Start, "x"));
}

QTEST_GUILESS_MAIN(ViewProtocolTest)
#include "tst_viewprotocol.moc"
