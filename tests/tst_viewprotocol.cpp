/*
 * Checks the packets that pass between daemon, guard and views: parseEvent reads what a view
 * sends, parseUpdate reads the guard's orders, and parseToView reads what a view receives. Each
 * packet these accept must come back byte for byte from encode, so each message has exactly one
 * spelling, and every refused row names one way the spelling can be broken. STATE records are
 * checked field by field against ViewRecord::table, each field at its bound and one past it.
 * encodeState must return nothing for any value it cannot write within a packet.
 */
#include "system/viewprotocol.h"

#include <QTest>

using namespace ViewProtocol;
using ViewRecord::Fields;

// Lets ViewState be a column in a data table, as recordsCarryTheirValues_data needs; rows are then
// compared with its operator==.
Q_DECLARE_METATYPE(ViewState)

namespace {

// A record of one field, parsed over a view that has the defaults.
std::optional<StateChange> recordOf(const QByteArray &packet)
{
    // Calls parseToView with no earlier state, so every field the packet leaves out keeps
    // ViewState's default; the expected states in the tests are built over the same defaults.
    const auto message = parseToView(packet);
    // A refused packet, or any message other than a state change, gives nullopt, which the callers
    // check before they read the record.
    if (!message || !std::holds_alternative<StateChange>(*message))
        return std::nullopt;
    return std::get<StateChange>(*message);
}

// The field's value at its longest and least like its default: every text
// byte one that is escaped, every count at its bound.
void setLongest(const ViewRecord::Field &field, ViewState &state)
{
    // The field's member is a variant of member pointers, so the lambda is built once for each
    // member type and if constexpr chooses the assignment for that type.
    std::visit(
        [&](auto member) {
            // The member pointer is applied to the given state, and value is a reference, so
            // assigning to it changes the caller's state.
            auto &value = state.*member;
            using Value = std::remove_cvref_t<decltype(value)>;
            // A flag has only two values, so flipping it is the farthest it can be from its
            // default.
            if constexpr (std::is_same_v<Value, bool>)
                value = !value;
            else if constexpr (std::is_same_v<Value, int>)
                value = field.bound;
            else if constexpr (std::is_same_v<Value, Look>)
                value = Look::ModernLight;
            else
                value = QByteArray(field.bound, ' ');
        },
        field.member);
}

} // namespace

// Each private slot is a Qt Test case. A slot named with _data fills the table for the slot of the
// same name, and that slot then runs once per row.
class ViewProtocolTest : public QObject
{
    Q_OBJECT

private slots:
    void events_data();
    void events();
    void orders_data();
    void orders();
    void toView_data();
    void toView();
    void recordsCarryTheirValues_data();
    void recordsCarryTheirValues();
    void everyFieldComesBackAtItsLongest();
    void valuesBeyondTheirBoundsAreNotSent();
};

// Columns: the packet, whether parseEvent takes it, and for taken rows the event's kind as an int
// and its argument. Refused rows give 0 and an empty argument, and these are never read.
void ViewProtocolTest::events_data()
{
    QTest::addColumn<QByteArray>("packet");
    QTest::addColumn<bool>("taken");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("argument");

    // Bare words carry no argument, not even a trailing space.
    QTest::newRow("start") << QByteArray("START") << true << int(Event::Start) << QByteArray();
    QTest::newRow("password key") << QByteArray("PASSWORDKEY") << true << int(Event::PasswordKey) << QByteArray();
    // Everything after the first space is the argument, inner spaces included.
    QTest::newRow("password with a space") << QByteArray("PASSWORD a b") << true << int(Event::Password) << QByteArray("a b");
    // PASSWORD keeps its space even when nothing follows, so an empty password is still a password
    // event, while an empty OPEN is refused.
    QTest::newRow("empty password") << QByteArray("PASSWORD ") << true << int(Event::Password) << QByteArray();
    QTest::newRow("logout") << QByteArray("LOGOUT") << true << int(Event::Logout) << QByteArray();
    QTest::newRow("web link") << QByteArray("OPEN www.example.com") << true << int(Event::Open) << QByteArray("www.example.com");

    // Refused: a bare word with something after it, a word missing its space, a change of case,
    // the words and records of other parties, and embedded NUL.
    QTest::newRow("argument to a bare word") << QByteArray("LOGOUT now") << false << 0 << QByteArray();
    QTest::newRow("trailing space") << QByteArray("START ") << false << 0 << QByteArray();
    QTest::newRow("password without its space") << QByteArray("PASSWORD") << false << 0 << QByteArray();
    QTest::newRow("empty link") << QByteArray("OPEN ") << false << 0 << QByteArray();
    QTest::newRow("lower case") << QByteArray("start") << false << 0 << QByteArray();
    QTest::newRow("a daemon's word") << QByteArray("LOCKED") << false << 0 << QByteArray();
    QTest::newRow("a daemon's record") << QByteArray("STATE start=1") << false << 0 << QByteArray();
    QTest::newRow("empty") << QByteArray() << false << 0 << QByteArray();
    // The explicit size of 6 keeps the NUL byte that a C string would end at.
    QTest::newRow("NUL after the word") << QByteArray("START\0", 6) << false << 0 << QByteArray();
    // "PASSWORD " plus MaxPacketSize bytes is nine bytes over the limit, however the argument is
    // counted.
    QTest::newRow("too long") << "PASSWORD " + QByteArray(MaxPacketSize, 'x') << false << 0 << QByteArray();
}

// A round trip: a taken packet must decode to the row's kind and argument, and encoding those must
// give back the same bytes.
void ViewProtocolTest::events()
{
    QFETCH(QByteArray, packet);
    QFETCH(bool, taken);
    const auto message = parseEvent(packet);
    QCOMPARE(bool(message), taken);
    // A refused packet has nothing more to check; kind and argument are fetched only for taken
    // rows.
    if (!taken)
        return;
    QFETCH(int, kind);
    QFETCH(QByteArray, argument);
    QCOMPARE(int(message->kind), kind);
    QCOMPARE(message->argument, argument);
    QCOMPARE(encode(message->kind, message->argument), packet);
}

// The guard's words, as its reader takes them.
void ViewProtocolTest::orders_data()
{
    QTest::addColumn<QByteArray>("packet");
    QTest::addColumn<bool>("taken");

    QTest::newRow("locked") << QByteArray("LOCKED") << true;
    QTest::newRow("unlocked") << QByteArray("UNLOCKED") << true;
    // The argument is passed on as it is: shell characters and percent escapes are left alone by
    // the parser.
    QTest::newRow("run a line") << QByteArray("RUN echo 'a b' >/tmp/x") << true;
    QTest::newRow("browse") << QByteArray("BROWSE http://example.com/x%20y") << true;
    QTest::newRow("reboot") << QByteArray("REBOOT") << true;
    QTest::newRow("power off") << QByteArray("POWEROFF") << true;
    QTest::newRow("released") << QByteArray("RELEASED") << true;
    QTest::newRow("refused") << QByteArray("REFUSED account 0 shows nothing") << true;

    // RUN needs a line and REBOOT takes none. The views' words, the views' records and messages
    // for the views belong to other readers and are refused here.
    QTest::newRow("run nothing") << QByteArray("RUN ") << false;
    QTest::newRow("reboot with an argument") << QByteArray("REBOOT now") << false;
    QTest::newRow("a view's word") << QByteArray("LOGOUT") << false;
    QTest::newRow("a view's record") << QByteArray("STATE locked=1") << false;
    QTest::newRow("a message for the views") << QByteArray("MESSAGE new hello") << false;
}

void ViewProtocolTest::orders()
{
    QFETCH(QByteArray, packet);
    QFETCH(bool, taken);
    // parseUpdate reads only the guard's orders.
    const auto order = parseUpdate(packet);
    QCOMPARE(bool(order), taken);
    // Only taken orders are encoded again, and they must come back in their one spelling.
    if (taken)
        QCOMPARE(encode(order->kind, order->argument), packet);
}

// What a view takes from the daemon, and that each comes back as it went:
// one way to write each message.
void ViewProtocolTest::toView_data()
{
    QTest::addColumn<QByteArray>("packet");
    QTest::addColumn<bool>("taken");

    // Fields appear in the table's order, each written as name=value and separated by a single
    // space.
    QTest::newRow("a view connects") << QByteArray("STATE locked=1 look=modern host=pc07 start=1 cafename=Net%20Corner") << true;
    QTest::newRow("one field") << QByteArray("STATE time=0:05") << true;
    // An empty text is a value, so the field is carried even though nothing follows the equals
    // sign.
    QTest::newRow("an empty text") << QByteArray("STATE time=") << true;
    // Bytes above 0x7F pass as they are. CR, LF, the percent sign, NUL and DEL are escaped in
    // upper-case hex, and a further '=' inside a value needs no escape.
    QTest::newRow("escaped bytes") << QByteArray("STATE cafename=Caf\xc3\xa9%0D%0A%25%00%7F=") << true;
    QTest::newRow("the pause at its longest") << QByteArray("STATE pause=999999") << true;
    QTest::newRow("no pause") << QByteArray("STATE pause=0") << true;
    QTest::newRow("every look") << QByteArray("STATE look=modern-light") << true;
    QTest::newRow("the last field alone") << QByteArray("STATE weblink=www.example.com") << true;
    QTest::newRow("a message") << QByteArray("MESSAGE new Desk\r\nWelcome!") << true;
    // The length of 18 keeps the NUL inside the message text; message text is not escaped at all.
    QTest::newRow("a message with NUL") << QByteArray("MESSAGE newest a\0b", 18) << true;
    QTest::newRow("an empty message") << QByteArray("MESSAGE new ") << true;
    QTest::newRow("messages closed") << QByteArray("MESSAGESCLOSED") << true;
    QTest::newRow("wrong password") << QByteArray("WRONGPASSWORD") << true;
    QTest::newRow("refused") << QByteArray("REFUSED not a message") << true;

    // Every other way of writing a record is refused, so each accepted packet has exactly one
    // spelling: no fields, stray spaces, fields out of order or repeated, unknown names, a missing
    // name or value, flags other than 0 and 1, raw spaces or line ends in text, lower-case
    // escapes, escapes of bytes that need none, and cut escapes.
    QTest::newRow("no field") << QByteArray("STATE") << false;
    QTest::newRow("a space and no field") << QByteArray("STATE ") << false;
    QTest::newRow("trailing space") << QByteArray("STATE locked=1 ") << false;
    QTest::newRow("two spaces") << QByteArray("STATE locked=1  look=modern") << false;
    QTest::newRow("out of the table's order") << QByteArray("STATE time=1 locked=1") << false;
    QTest::newRow("a field twice") << QByteArray("STATE time=1 time=2") << false;
    QTest::newRow("an unknown field") << QByteArray("STATE colour=red") << false;
    QTest::newRow("no value") << QByteArray("STATE locked") << false;
    QTest::newRow("no name") << QByteArray("STATE =1") << false;
    QTest::newRow("not a flag") << QByteArray("STATE start=2") << false;
    QTest::newRow("a space in a text") << QByteArray("STATE host=a b") << false;
    QTest::newRow("a line end in a text") << QByteArray("STATE time=a\nb") << false;
    QTest::newRow("an escape in lower case") << QByteArray("STATE time=%0a") << false;
    QTest::newRow("an escape that needs none") << QByteArray("STATE time=%41") << false;
    QTest::newRow("a cut escape") << QByteArray("STATE time=%4") << false;
    QTest::newRow("a percent sign alone") << QByteArray("STATE time=%") << false;
    // A count is refused with a leading zero, with a sign, or past its bound; a look must be
    // written in lower case.
    QTest::newRow("a count with a zero first") << QByteArray("STATE pause=030") << false;
    QTest::newRow("a negative count") << QByteArray("STATE pause=-1") << false;
    QTest::newRow("a count past its bound") << QByteArray("STATE pause=1000000") << false;
    QTest::newRow("a look in capitals") << QByteArray("STATE look=Modern") << false;
    QTest::newRow("a host past its bound") << "STATE host=" + QByteArray(256, 'x') << false;
    QTest::newRow("lower case word") << QByteArray("state locked=1") << false;
    // A message needs its placement word and then a space before its text.
    QTest::newRow("no placement") << QByteArray("MESSAGE Desk\r\nWelcome!") << false;
    QTest::newRow("placement alone") << QByteArray("MESSAGE new") << false;
    QTest::newRow("messages closed, with more") << QByteArray("MESSAGESCLOSED ") << false;
    QTest::newRow("refused for nothing") << QByteArray("REFUSED ") << false;
    QTest::newRow("the guard's word") << QByteArray("LOCKED") << false;
    QTest::newRow("a view's word") << QByteArray("START") << false;
    // The prefix plus MaxPacketSize bytes is over the limit whatever the text is.
    QTest::newRow("too long") << "MESSAGE new " + QByteArray(MaxPacketSize, 'x') << false;
}

// Each taken packet must encode back to itself; together with the refused rows, this shows encode
// writes the one accepted spelling.
void ViewProtocolTest::toView()
{
    QFETCH(QByteArray, packet);
    QFETCH(bool, taken);
    const auto message = parseToView(packet);
    QCOMPARE(bool(message), taken);
    if (taken)
        QCOMPARE(encode(*message), packet);
}

void ViewProtocolTest::recordsCarryTheirValues_data()
{
    QTest::addColumn<QByteArray>("packet");
    QTest::addColumn<ViewState>("expected"); // over the defaults
    // fieldCount is how many of the table's fields the record marks as carried, which can be more
    // than the fields that differ from the defaults.
    QTest::addColumn<int>("fieldCount");

    // locked=1 is the default (locked=0 is what changes it below), so connects leaves locked
    // alone, yet it still counts among the five fields carried; look=modern reads as
    // Look::ModernDark.
    ViewState connects;
    connects.look = Look::ModernDark;
    connects.host = "pc07";
    connects.startOffered = true;
    connects.cafeName = "Net Corner";
    QTest::newRow("a view connects")
        << QByteArray("STATE locked=1 look=modern host=pc07 start=1 cafename=Net%20Corner") << connects << 5;

    // An empty time= still marks time as carried and sets it to empty;
    // valuesBeyondTheirBoundsAreNotSent shows that a default time is left out of a record instead.
    ViewState time;
    time.time = "";
    QTest::newRow("an empty time is a time") << QByteArray("STATE time=") << time << 1;

    ViewState bytes;
    // The length of 11 keeps the NUL; these are the decoded bytes of the escaped row in
    // toView_data.
    bytes.cafeName = QByteArray("Caf\xc3\xa9\r\n%\0\x7f=", 11);
    QTest::newRow("escaped bytes") << QByteArray("STATE cafename=Caf\xc3\xa9%0D%0A%25%00%7F=") << bytes << 1;

    ViewState unlocked;
    unlocked.locked = false;
    unlocked.pauseSeconds = 30;
    unlocked.timeRow = false;
    // Two flags and one count from a single record, all three counted as carried.
    QTest::newRow("flags and counts") << QByteArray("STATE locked=0 pause=30 timerow=0") << unlocked << 3;
}

void ViewProtocolTest::recordsCarryTheirValues()
{
    QFETCH(QByteArray, packet);
    QFETCH(ViewState, expected);
    QFETCH(int, fieldCount);
    const auto record = recordOf(packet);
    QVERIFY(record);
    // The whole state is compared, so every field that was not carried must still hold its
    // default.
    QVERIFY(record->state == expected);
    int count = 0;
    // fields.contains takes an index into ViewRecord::table, so each carried field is counted
    // once.
    for (int i = 0; i < ViewRecord::FieldCount; ++i)
        count += record->fields.contains(i);
    QCOMPARE(count, fieldCount);
}

// Each row of the table, and all of them at once, at their longest: what the
// daemon can say fits a packet and a view reads it as it was, over whatever
// it had.
void ViewProtocolTest::everyFieldComesBackAtItsLongest()
{
    // longest gathers every field at its longest, for the check of all fields together after the
    // loop.
    ViewState longest;
    for (int i = 0; i < ViewRecord::FieldCount; ++i) {
        const ViewRecord::Field &field = ViewRecord::table[std::size_t(i)];
        // one starts from the defaults and changes only this field, so a record of this field
        // alone must read back into exactly this state.
        ViewState one;
        setLongest(field, one);
        setLongest(field, longest);
        Fields fields;
        fields.add(i);
        // encodeState writes only the fields named in fields, and gives nothing when a value
        // cannot be written.
        const auto packet = encodeState(one, fields);
        // The field's name is the failure message, so a failing row of the table names itself.
        QVERIFY2(packet, field.name);
        const auto record = recordOf(*packet);
        QVERIFY2(record, field.name);
        // The fields read back must be exactly those written, no more and no fewer.
        QVERIFY2(record->fields == fields, field.name);
        QVERIFY2(record->state == one, field.name);
    }
    // All fields at their longest at once must still be written and fit within MaxPacketSize.
    const auto whole = encodeState(longest, Fields::all());
    QVERIFY(whole);
    QVERIFY(whole->size() <= MaxPacketSize);
    // The view's earlier host is given so the check shows that the record replaces what the view
    // had, and does not only fill in defaults.
    ViewState before;
    before.host = "what the view had";
    const auto message = parseToView(*whole, before);
    QVERIFY(message && std::holds_alternative<StateChange>(*message));
    QCOMPARE(std::get<StateChange>(*message).fields, Fields::all());
    QVERIFY(std::get<StateChange>(*message).state == longest);
}

void ViewProtocolTest::valuesBeyondTheirBoundsAreNotSent()
{
    ViewState state;
    // One byte past the host's bound, taken from the table itself.
    state.host = QByteArray(ViewRecord::bound(&ViewState::host) + 1, 'x');
    // The refusal covers the whole record: host is named and cannot be written, so nothing at all
    // is returned.
    QVERIFY(!encodeState(state, Fields::of(&ViewState::host)));
    state.pauseSeconds = -1;
    // A negative count has no spelling; the parser refuses pause=-1 as well.
    QVERIFY(!encodeState(state, Fields::of(&ViewState::pauseSeconds)));
    // A time the server has not sent is left out; nothing else, nothing sent.
    QVERIFY(!encodeState(state, Fields::of(&ViewState::time)));
    // locked is written at its default of 1, and time, never set, drops out. host and pause are
    // still out of bounds but are not named, so they are not checked.
    QCOMPARE(encodeState(state, Fields::of(&ViewState::locked, &ViewState::time)), QByteArray("STATE locked=1"));

    // A message text may be MaxArgumentSize bytes long and no longer.
    const QByteArray longest(MaxArgumentSize, 'x');
    QVERIFY(encode(ShownMessage{Placement::Newest, longest}));
    QVERIFY(!encode(ShownMessage{Placement::Newest, longest + 'x'}));
    // A default Refused carries no reason, and REFUSED needs one, just as the parser refuses
    // "REFUSED ".
    QVERIFY(!encode(Refused{}));
    // Bare words and bare orders take no argument, so encode refuses one.
    QVERIFY(!encode(Event::Start, "x"));
    QVERIFY(!encode(Order::Reboot, "x"));
}

// The protocol needs no windows, so the test runs with a core application only.
QTEST_GUILESS_MAIN(ViewProtocolTest)
#include "tst_viewprotocol.moc"
