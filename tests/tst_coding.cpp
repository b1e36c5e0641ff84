/*
 * Checks the link's coding: a message is XORed with a byte stream built from the key, the message
 * length and each byte's position, and then written as uppercase hex, while decoding reads hex
 * back and undoes the XOR. The rows pin known answers, hex reading and writing on their own, round
 * trips on random data, how a changed length changes the stream, refusal of an empty key, and that
 * a new LinkProtocol starts both directions with InitialKey.
 */
#include "link/coding.h"
#include "link/linkprotocol.h"

#include <QRandomGenerator>
#include <QTest>

class TestCoding : public QObject
{
    Q_OBJECT

private slots:
    void knownAnswers_data();
    void knownAnswers();
    void textWrittenAsHex_data();
    void textWrittenAsHex();
    void hexReadAsText_data();
    void hexReadAsText();
    void roundTripRandomTextsAndKeys();
    void streamDependsOnTotalLength();
    void emptyKey();
    void keysStartWithInitialKey();
};

// Worked out by hand from s(i) = (k[(i-1) mod m] + n + m + i) mod 256.
void TestCoding::knownAnswers_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("line");

    // 'T'=84: 84+1+4+1=90=0x5A, 0x41^0x5A=0x1B
    QTest::newRow("one byte") << QByteArray("A") << QByteArray("Tova") << QByteArray("1B");
    // 84+2+4+1=91=0x5B, 0x41^0x5B=0x1A; 'o'=111: 111+2+4+2=119=0x77, 0x42^0x77=0x35
    QTest::newRow("two bytes") << QByteArray("AB") << QByteArray("Tova") << QByteArray("1A35");
    // 255+1+1+1 = 258 -> 2
    QTest::newRow("sum wraps") << QByteArray(1, '\0') << QByteArray("\xff") << QByteArray("02");
    // key cycles: n=3, m=2: 'a'(97)+3+2+1=103=0x67, 'b'(98)+3+2+2=105=0x69,
    // 'a'+3+2+3=105=0x69; 'x'=0x78 -> 0x1F 0x11 0x11
    QTest::newRow("key cycles") << QByteArray("xxx") << QByteArray("ab") << QByteArray("1F1111");
    // n = 256 enters as 0: s(i) = 1+0+1+i; bytes 1, 254 and 256 give 3, 0 and 2.
    QByteArray stream;
    for (int i = 1; i <= 256; ++i)
        stream += char((i + 2) % 256);
    // The text is all zeros, so the encoded line is just the stream itself in hex; this row relies
    // on textToHex, which is checked on its own below.
    const QByteArray expected = textToHex(stream);
    QByteArray zeros(256, '\0');
    QTest::newRow("length 256") << zeros << QByteArray("\x01") << expected;
}

void TestCoding::knownAnswers()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, line);
    QCOMPARE(encodeMessage(text, key), line);
    QCOMPARE(decodeMessage(line, key), text);
}

void TestCoding::textWrittenAsHex_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("hex");
    QTest::newRow("empty") << QByteArray() << QByteArray();
    QTest::newRow("0 and 255") << QByteArray("\x00\xff", 2) << QByteArray("00FF");
    QTest::newRow("ten") << QByteArray("\n") << QByteArray("0A");
    QTest::newRow("crlf nul") << QByteArray("\r\n\0", 3) << QByteArray("0D0A00");
}

void TestCoding::textWrittenAsHex()
{
    QFETCH(QByteArray, text);
    QTEST(textToHex(text), "hex");
}

void TestCoding::hexReadAsText_data()
{
    QTest::addColumn<QByteArray>("hex");
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("lower") << QByteArray("0a") << QByteArray("\n");
    QTest::newRow("upper") << QByteArray("0A") << QByteArray("\n");
    // A character that is not a hex digit counts as 0, so "G1" reads as the single byte 0x01.
    QTest::newRow("non-digit is 0") << QByteArray("G1") << QByteArray("\x01");
    // Four characters that are all not hex digits give two zero bytes.
    QTest::newRow("all garbage") << QByteArray("zz\x80\xff") << QByteArray(2, '\0');
    // A line of odd length gives nothing at all, not a shortened result.
    QTest::newRow("odd length") << QByteArray("ABC") << QByteArray();
    QTest::newRow("empty") << QByteArray() << QByteArray();
    QTest::newRow("mixed case") << QByteArray("fFaB") << QByteArray("\xff\xab");
}

void TestCoding::hexReadAsText()
{
    QFETCH(QByteArray, hex);
    QTEST(hexToText(hex), "text");
    // Whatever the key, an odd line decodes to nothing.
    if (hex.size() % 2)
        QCOMPARE(decodeMessage(hex, "anykey"), QByteArray());
}

void TestCoding::roundTripRandomTextsAndKeys()
{
    // A fixed seed makes every failure repeat exactly on the next run.
    QRandomGenerator random(20261212);
    // The lengths sit on both sides of 256 and 512, where the length wraps in the stream's sum.
    const QList<int> lengths = {0, 1, 2, 13, 255, 256, 257, 511, 1000, 16384};
    for (int length : lengths) {
        for (int round = 0; round < 20; ++round) {
            QByteArray text(length, Qt::Uninitialized);
            for (char &c : text)
                c = char(random.bounded(256));
            // NUL, CR and LF are put at the front so the round trip has to carry bytes that text
            // handling might alter.
            if (length > 3)
                text.replace(0, 3, QByteArray("\0\r\n", 3));
            // Keys run from 1 to 300 bytes, so some are longer than the text and some longer than
            // 256.
            QByteArray key(1 + random.bounded(300), Qt::Uninitialized);
            for (char &c : key)
                c = char(random.bounded(256));

            const QByteArray line = encodeMessage(text, key);
            // Two hex digits per byte, and only the uppercase digits listed below.
            QCOMPARE(line.size(), 2 * length);
            for (char c : line)
                QVERIFY(QByteArrayView("0123456789ABCDEF").contains(c));
            QCOMPARE(decodeMessage(line, key), text);
            // Decoding also accepts lowercase hex.
            QCOMPARE(decodeMessage(line.toLower(), key), text);
        }
    }
}

void TestCoding::streamDependsOnTotalLength()
{
    QByteArray two = "ab";
    QByteArray three = "abc";
    scrambleBuffer(two.data(), two.size(), "Tova");
    scrambleBuffer(three.data(), three.size(), "Tova");
    // The stream depends on the length, so the first two bytes of "ab" and "abc" scramble
    // differently.
    QVERIFY(two != three.left(2));

    // Scrambling only a prefix of a buffer uses the prefix's length.
    QByteArray partial = "abc";
    // Passing 2 as the length scrambles "ab" exactly as the two-byte buffer did and leaves 'c'
    // untouched.
    scrambleBuffer(partial.data(), 2, "Tova");
    QCOMPARE(partial, two + "c");
}

void TestCoding::emptyKey()
{
    // With an empty text the empty key does not throw; there is no byte to scramble.
    QCOMPARE(encodeMessage(QByteArray(), QByteArray()), QByteArray());
    QCOMPARE(decodeMessage(QByteArray(), QByteArray()), QByteArray());

    QByteArray one = "x";
    QVERIFY_THROWS_EXCEPTION(EmptyKeyError, scrambleBuffer(one.data(), one.size(), QByteArray()));
    // The buffer is left as it was when the empty key is refused.
    QCOMPARE(one, QByteArray("x"));
    QVERIFY_THROWS_EXCEPTION(EmptyKeyError, encodeMessage("x", QByteArray()));
    QVERIFY_THROWS_EXCEPTION(EmptyKeyError, decodeMessage("00", QByteArray()));
}

void TestCoding::keysStartWithInitialKey()
{
    QCOMPARE(InitialKey, QByteArray("Tova"));
    // A LinkProtocol that has just been made uses InitialKey for both sending and receiving.
    const LinkProtocol connection;
    QCOMPARE(connection.sendKey(), InitialKey);
    QCOMPARE(connection.receiveKey(), InitialKey);
}

QTEST_GUILESS_MAIN(TestCoding)
#include "tst_coding.moc"
