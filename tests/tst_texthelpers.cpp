/*
 * Unit tests pin down the byte-level text helpers and the key generator through table-driven Qt
 * Test slots: each _data slot lists input rows, and its namesake fetches them, calls the helper
 * and compares every output. cutField cuts text at the first separator, puts the trimmed part
 * before it into the field and leaves the untrimmed rest in the text. splitCommand splits at the
 * first space only, trimText strips bytes 0 to 32 from both ends, and integerToHex writes a sign
 * bit over the magnitude. The key tests check format, spread across many calls, and spread across
 * forked processes.
 */
#include "core/keys.h"
#include "core/texthelpers.h"

#include <QSet>
#include <QTest>

#include <sys/wait.h>
#include <unistd.h>

class TestTextHelpers : public QObject
{
    Q_OBJECT

private slots:
    void cuttingFields_data();
    void cuttingFields();
    void cutFieldWalksDatagramLines();
    void splittingCommands_data();
    void splittingCommands();
    void trimRemovesEveryControlByte();
    void integersInHex_data();
    void integersInHex();
    void makeKeyIsEightHexDigits();
    void keysOfClientsStartedTogetherDiffer();
};

void TestTextHelpers::cuttingFields_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("separator");
    QTest::addColumn<QByteArray>("field");
    QTest::addColumn<QByteArray>("rest");

    QTest::newRow("config line") << QByteArray(" server = 10.0.0.1 ") << QByteArray("=")
                                 << QByteArray("server") << QByteArray(" 10.0.0.1 ");
    QTest::newRow("first separator only") << QByteArray("a=b=c") << QByteArray("=")
                                          << QByteArray("a") << QByteArray("b=c");
    // Without a separator the text is consumed and the field comes back empty, instead of the
    // whole text becoming the field. Empty text and an empty separator give the same result.
    QTest::newRow("missing separator") << QByteArray("abc") << QByteArray("=")
                                       << QByteArray() << QByteArray();
    QTest::newRow("separator at end") << QByteArray(" abc \r\n") << QByteArray("\r\n")
                                      << QByteArray("abc") << QByteArray();
    QTest::newRow("separator first") << QByteArray("=value") << QByteArray("=")
                                     << QByteArray() << QByteArray("value");
    QTest::newRow("crlf removed whole") << QByteArray("one\r\ntwo\r\n") << QByteArray("\r\n")
                                        << QByteArray("one") << QByteArray("two\r\n");
    // Only the full separator matches, so a bare LF is not taken as CRLF and this row behaves like
    // a missing separator.
    QTest::newRow("lone lf is no crlf") << QByteArray("one\ntwo") << QByteArray("\r\n")
                                        << QByteArray() << QByteArray();
    QTest::newRow("empty text") << QByteArray() << QByteArray("=") << QByteArray() << QByteArray();
    QTest::newRow("empty separator") << QByteArray("a=b") << QByteArray() << QByteArray()
                                     << QByteArray();
    QTest::newRow("control bytes trimmed") << QByteArray("\x01\tkey\x1f\x7f=v", 9)
                                           << QByteArray("=") << QByteArray("key\x1f\x7f")
                                           << QByteArray("v");
}

void TestTextHelpers::cuttingFields()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, separator);
    // Presetting a non-empty value lets the empty-field rows prove that cutField clears the field
    // instead of leaving it untouched.
    QByteArray field = "stale";
    cutField(text, separator, field);
    QTEST(field, "field");
    QTEST(text, "rest");
}

void TestTextHelpers::cutFieldWalksDatagramLines()
{
    // A relay request is taken apart line by line; the unterminated tail is lost.
    QByteArray payload = "#\r\nhost-a\r\n  host-b \r\ntail";
    QList<QByteArray> fields;
    QByteArray field;
    do {
        // The loop ends only because cutField clears the payload once no CRLF is left. That same
        // final pass yields the empty last field.
        cutField(payload, "\r\n", field);
        fields << field;
    } while (!payload.isEmpty());
    QCOMPARE(fields, (QList<QByteArray>{"#", "host-a", "host-b", ""}));
}

void TestTextHelpers::splittingCommands_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QByteArray>("argument");

    QTest::newRow("word alone") << QByteArray("LOGIN") << QByteArray("LOGIN") << QByteArray();
    // Only a space splits. Tab and CR are neither split points nor trimmed from the command, while
    // the argument is trimmed.
    QTest::newRow("no blank keeps tab and cr") << QByteArray("\tLOGIN\r") << QByteArray("\tLOGIN\r")
                                               << QByteArray();
    QTest::newRow("word and argument") << QByteArray("TIME  01:15 ") << QByteArray("TIME")
                                       << QByteArray("01:15");
    QTest::newRow("inner blanks kept") << QByteArray("MESSAGE a  b\r\nc d ")
                                       << QByteArray("MESSAGE") << QByteArray("a  b\r\nc d");
    // A leading space puts the split at index 0, so the command is empty and the trimmed remainder
    // becomes the argument.
    QTest::newRow("leading blank") << QByteArray(" PAY now") << QByteArray()
                                   << QByteArray("PAY now");
    QTest::newRow("trailing blank") << QByteArray("KILL ") << QByteArray("KILL") << QByteArray();
    QTest::newRow("empty") << QByteArray() << QByteArray() << QByteArray();
}

void TestTextHelpers::splittingCommands()
{
    QFETCH(QByteArray, line);
    // Both outputs are preset so that the empty expectations prove splitCommand overwrites them.
    QByteArray command = "stale";
    QByteArray argument = "stale";
    splitCommand(line, command, argument);
    QTEST(command, "command");
    QTEST(argument, "argument");
}

void TestTextHelpers::trimRemovesEveryControlByte()
{
    QByteArray allControls;
    // Builds bytes 0 through 32, that is every control byte plus space, each of which must be
    // stripped from both ends while inner ones stay.
    for (int c = 0; c <= 32; ++c)
        allControls += char(c);
    QCOMPARE(trimText(allControls + "a \x01 b" + allControls), QByteArray("a \x01 b"));
    QCOMPARE(trimText(allControls), QByteArray());
    // Bytes 0x80 and above must survive, so the trim has to compare them as unsigned values rather
    // than as negative chars.
    QCOMPARE(trimText("\x80x\xff"), QByteArray("\x80x\xff"));
}

void TestTextHelpers::integersInHex_data()
{
    QTest::addColumn<qint32>("value");
    QTest::addColumn<QByteArray>("hex");

    QTest::newRow("zero") << 0 << QByteArray("00000000");
    QTest::newRow("small") << 0x1A << QByteArray("0000001A");
    QTest::newRow("byte order") << 0x12345678 << QByteArray("12345678");
    QTest::newRow("largest") << 2147483647 << QByteArray("7FFFFFFF");
    // Negatives are sign and magnitude, not two's complement: -1 has magnitude 1 plus the top bit,
    // giving 80000001 rather than FFFFFFFF.
    QTest::newRow("minus one") << -1 << QByteArray("80000001");
    QTest::newRow("minus 0x1234") << -0x1234 << QByteArray("80001234");
    // The magnitude here is 2^31, which is exactly the sign bit, so the result reads 80000000.
    QTest::newRow("smallest") << qint32(-2147483647 - 1) << QByteArray("80000000");
    // Magnitude 7FFFFFFF with the sign bit set gives FFFFFFFF, the largest possible output.
    QTest::newRow("minus largest") << -2147483647 << QByteArray("FFFFFFFF");
}

void TestTextHelpers::integersInHex()
{
    QFETCH(qint32, value);
    QTEST(integerToHex(value), "hex");
}

void TestTextHelpers::makeKeyIsEightHexDigits()
{
    QSet<QByteArray> seen;
    for (int i = 0; i < 2000; ++i) {
        const QByteArray key = makeKey();
        QCOMPARE(key.size(), 8);
        for (char c : key)
            QVERIFY2((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'), key.constData());
        seen.insert(key);
    }
    // Up to nine repeats among 2000 keys are tolerated, so a rare random collision passes while a
    // fixed key fails.
    QVERIFY(seen.size() > 1990);
}

// Two clients started in the same second (forked here, as alike as two
// processes can be) announce different keys: nothing of the clock, nor of a
// generator they share, goes into a key.
void TestTextHelpers::keysOfClientsStartedTogetherDiffer()
{
    QSet<QByteArray> keys;
    for (int i = 0; i < 8; ++i) {
        int pipe[2];
        QVERIFY(::pipe(pipe) == 0);
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            // _exit skips atexit handlers and stdio flushing, so the child neither runs the
            // parent's test teardown nor writes its buffered output a second time. Its exit code
            // records whether all eight bytes were written.
            const QByteArray key = makeKey();
            ::_exit(::write(pipe[1], key.constData(), size_t(key.size())) == key.size() ? 0 : 1);
        }
        ::close(pipe[1]);
        char key[8];
        // The parent's write end is closed first, so a child that dies without writing gives end
        // of file and a failed comparison instead of a blocked read.
        QCOMPARE(::read(pipe[0], key, sizeof key), ssize_t(sizeof key));
        ::close(pipe[0]);
        int status = 0;
        // Each child is reaped before the next fork. The status is not checked; only the key bytes
        // are.
        QCOMPARE(::waitpid(child, &status, 0), child);
        keys.insert(QByteArray(key, sizeof key));
    }
    QCOMPARE(keys.size(), 8);
}

// Creates a QCoreApplication without a GUI and runs the slots. The moc include after it is needed
// because the Q_OBJECT class is defined in this .cpp file.
QTEST_GUILESS_MAIN(TestTextHelpers)
#include "tst_texthelpers.moc"
