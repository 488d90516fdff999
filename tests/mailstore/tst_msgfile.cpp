/*
 * Exercises the MSG writer and reader by writing Message values to compound-file bytes, reading
 * them back, and checking that everything given survives and that a second write gives the same
 * bytes. Helpers build sample messages and compare property bags, recursing through recipients,
 * attachments and embedded messages. To damage a file, a helper parses the written bytes into a
 * CfbStorage tree, edits streams or the 16-byte entries of a property stream, and serializes the
 * tree again, so the compound-file layer stays well formed while the MSG content is broken. Other
 * tests cover the properties the writer fills in, the messages it refuses, fixture files from
 * another writer, String8 code pages, and reading by olefile under Python and by msgconvert, which
 * skip when those tools are absent. The load test expects each damaged file either to load or to
 * throw MsgFormatError with a given fragment in its message.
 */
#include "Pattern.h"
#include "mailstore/msg/CompoundFile.h"
#include "mailstore/msg/MsgFile.h"
#include "support/ToolRunner.h"

#include <QCryptographicHash>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <functional>

using namespace msg;

// Registers Message with the meta-type system so that QTest data columns can hold it, which every
// `_data` slot taking a whole message relies on.
Q_DECLARE_METATYPE(msg::Message)

namespace {

// Named keys used both when writing fullMessage and when checking the fixture in
// foreignNamedAndEmbedded, one named by number in the Appointment set and two by string in
// PublicStrings.
const NamedKey Drumel{propset::PublicStrings, QStringLiteral("Drumel")};
const NamedKey BusyStatus{propset::Appointment, quint32(0x8205)};
const NamedKey Keywords{propset::PublicStrings, QStringLiteral("Keywords")};
constexpr quint16 GuidTag = 0x6601; // tagged properties of rarer types the garbage rows damage
// Tag of a multi-valued Unicode property whose length stream and per-item streams the load rows
// remove or resize.
constexpr quint16 MultiTag = 0x6602;

QDateTime utc(const char *iso)
{
    // The ISO text is parsed as local time, and setTimeSpec then relabels the same fields as UTC
    // without shifting them, so "2024-03-01T08:15:30.250" stays 08:15:30.250 in UTC whatever the
    // host's zone is.
    QDateTime t = QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODateWithMs);
    t.setTimeSpec(Qt::UTC);
    return t;
}

Attachment byValue(const QString &name, const QByteArray &data)
{
    // Builds an attachment that carries its bytes directly rather than an embedded message, so the
    // writer sees no embedded pointer.
    Attachment a;
    a.setFileName(name);
    a.data = data;
    return a;
}

// The mail of the round trip: class, subject, body, To and Cc, a large and a small attachment,
// named properties by number and by string, typed and non-ASCII values.
Message fullMessage()
{
    // Each value here is checked by name or by stream content in later tests, so changing one
    // breaks expectations in olefileListsTheStreams and writerFillsInExpectedProperties.
    Message m;
    m.setMessageClass(QStringLiteral("IPM.Note"));
    m.setSubject(QString::fromUtf8("Quartalsbericht für Köln – 日本"));
    m.setBody(QString::fromUtf8("Hallo zusammen,\r\nanbei der Bericht. Grüße\r\n— Ünal"));
    m.recipients << Recipient::smtp(QStringLiteral("anna@example.org"), QStringLiteral("Anna Berg"))
                 << Recipient::smtp(QStringLiteral("cem@example.org"), QString::fromUtf8("Cem Öz"),
                                    Recipient::Type::Cc);
    // The 6000-byte pattern exceeds the 4096-byte mini-stream cutoff of the compound-file format
    // and lands in regular sectors, while the short text stays in the mini stream, so both storage
    // paths are covered.
    m.attachments << byValue(QStringLiteral("Quarterly Report 2024.pdf"), pattern(6000, 1))
                  << byValue(QStringLiteral("notes.txt"), QByteArray("small, in the mini stream"));
    m.props.setNamed(BusyStatus, PropValue{PropType::Int32, 2});
    m.props.setNamed(Drumel, PropValue{PropType::Unicode, QStringLiteral("0123456789ABCDEF")});
    m.props.setNamed(Keywords,
                     PropValue{PropType::MultiUnicode,
                               QStringList{QStringLiteral("eins"), QString::fromUtf8("zwö")}});
    m.props.set(tag::CreationTime, PropValue{PropType::SysTime, utc("2024-03-01T08:15:30.250")});
    m.props.set(tag::LastModificationTime,
                PropValue{PropType::SysTime, utc("2024-03-02T09:00:00")});
    m.props.set(0x0017, PropValue{PropType::Int32, 2});      // importance
    m.props.set(0x0E1B, PropValue{PropType::Boolean, true}); // has attachments
    // The explicit length of 4 keeps the leading zero byte, which a plain C-string constructor
    // would treat as the end.
    m.props.set(0x0FFF, PropValue{PropType::Binary, QByteArray("\x00\x01\xFF\x7F", 4)});
    m.props.set(0x6600, PropValue{PropType::Double, -1234.5625});
    m.props.set(GuidTag, PropValue{PropType::Guid,
                                   QUuid::fromString(u"{6ed8da90-450b-101b-98da-00aa003f1305}")});
    m.props.set(MultiTag,
                PropValue{PropType::MultiUnicode,
                          QStringList{QStringLiteral("a"), QString(), QStringLiteral("c")}});
    m.props.setString(tag::SenderName, QStringLiteral("Dora Sender"));
    m.props.setString(tag::SenderEmailAddress, QStringLiteral("dora@example.org"));
    return m;
}

Message withEmbedded(int depth)
{
    Message m;
    m.setSubject(QStringLiteral("level %1").arg(depth));
    // Recursion ends at depth 0, so withEmbedded(n) builds n+1 messages: each level carries one
    // attachment holding the next, and the subjects run from "level n" down to "level 0".
    if (depth > 0) {
        Attachment a;
        a.embedded = std::make_shared<Message>(withEmbedded(depth - 1));
        // The display name records the depth of the inner message, giving each embedding
        // attachment at least one property to compare.
        a.props.setString(tag::DisplayName, QStringLiteral("inner %1").arg(depth - 1));
        m.attachments << a;
    }
    return m;
}

// What a value reads back as: String8 is written as Unicode.
PropValue asWritten(PropValue v)
{
    // The reader reports the stored Unicode type, so a String8 value only compares equal once its
    // type has been mapped the same way; the value itself is left as is.
    if (v.type == PropType::String8)
        v.type = PropType::Unicode;
    if (v.type == PropType::MultiString8)
        v.type = PropType::MultiUnicode;
    return v;
}

QString bagProblem(const PropertyBag &given, const PropertyBag &back, const QString &where)
{
    // Only the given tagged properties are checked, because the writer may add tagged properties
    // of its own; a missing or changed value ends the search with the first problem found.
    for (auto it = given.tagged.cbegin(); it != given.tagged.cend(); ++it) {
        const PropValue *v = back.value(it.key());
        if (it.key() == tag::StoreSupportMask)
            continue; // gains the Unicode bit
        // Compares against the value as the writer stores it, so a String8 input matches the
        // Unicode value that comes back.
        if (!v || !(*v == asWritten(it.value())))
            return QStringLiteral("%1: property 0x%2 did not survive")
                .arg(where)
                .arg(it.key(), 4, 16);
    }
    for (const auto &[key, value] : given.named) {
        const PropValue *v = back.namedValue(key);
        if (!v || !(*v == asWritten(value)))
            return QStringLiteral("%1: a named property did not survive").arg(where);
    }
    // Named properties are also counted because, unlike tagged ones, the writer must not add any:
    // an extra name that came back fails here even when every given name matched.
    if (back.named.size() != given.named.size())
        return QStringLiteral("%1: %2 named properties instead of %3")
            .arg(where)
            .arg(back.named.size())
            .arg(given.named.size());
    // An empty string means success; the callers compare against QString() so that a failure
    // prints the whole problem text.
    return {};
}

// Empty when everything given came back (the writer may add properties, never change them).
QString messageProblem(const Message &given, const Message &back, const QString &where = "message")
{
    QString p = bagProblem(given.props, back.props, where);
    if (!p.isEmpty())
        return p;
    // Counts are compared before indexing so that the loops below can index both lists by position
    // without running past the shorter one.
    if (given.recipients.size() != back.recipients.size() ||
        given.attachments.size() != back.attachments.size())
        return where + ": recipient or attachment count differs";
    for (qsizetype i = 0; i < given.recipients.size(); ++i) {
        p = bagProblem(given.recipients[i].props, back.recipients[i].props,
                       where + QStringLiteral(", recipient %1").arg(i));
        if (!p.isEmpty())
            return p;
    }
    for (qsizetype i = 0; i < given.attachments.size(); ++i) {
        const Attachment &a = given.attachments[i];
        const Attachment &b = back.attachments[i];
        const QString at = where + QStringLiteral(", attachment %1").arg(i);
        p = bagProblem(a.props, b.props, at);
        if (!p.isEmpty())
            return p;
        // An attachment must stay embedded or stay by value; after that only one kind of content
        // is compared, because an embedded attachment's data is not used.
        if (bool(a.embedded) != bool(b.embedded))
            return at + ": embedded message lost or gained";
        if (a.embedded) {
            // Recursion goes down one level per embedded message and extends the location text,
            // e.g. "message, attachment 0, embedded, attachment 0, embedded" for a depth-2
            // nesting.
            p = messageProblem(*a.embedded, *b.embedded, at + ", embedded");
            if (!p.isEmpty())
                return p;
        } else if (a.data != b.data) {
            return at + ": data differs";
        }
    }
    return {};
}

// Streams of a compound file, to damage a message file at the level of its streams.
CfbStream *findStream(CfbStorage &root, const QString &path)
{
    // The path is split on '/', so "a/b/c" walks storages a and b and then looks for stream c in
    // b.
    QStringList parts = path.split(u'/');
    const QString last = parts.takeLast();
    CfbStorage *s = &root;
    for (const QString &p : parts) {
        s = s->storage(p);
        // qFatal stops the whole test run, since a path that does not resolve means the test
        // itself is wrong rather than the file under test.
        if (!s)
            qFatal("no storage %s", qPrintable(path));
    }
    for (CfbStream &stream : s->streams)
        if (compareCfbNames(stream.name, last) == 0)
            return &stream;
    qFatal("no stream %s", qPrintable(path));
}

void removeChild(CfbStorage &root, const QString &path)
{
    // The same walk as findStream, but intermediate storages are not checked for null, so every
    // path given here must name storages that exist.
    QStringList parts = path.split(u'/');
    const QString last = parts.takeLast();
    CfbStorage *s = &root;
    for (const QString &p : parts)
        s = s->storage(p);
    // Removes every stream and every storage whose name equals the last component exactly, so one
    // call can drop a value stream or a whole substorage.
    std::erase_if(s->streams, [&](const CfbStream &x) { return x.name == last; });
    std::erase_if(s->storages, [&](const CfbStorage &x) { return x.name == last; });
}

QByteArray damaged(const Message &m, const std::function<void(CfbStorage &)> &change)
{
    // The message is written, parsed back into a storage tree, changed by the callback and
    // serialized again, so the damage is to MSG streams and entries while the compound-file
    // structure stays valid.
    CfbStorage tree = readCompoundFile(write(m));
    change(tree);
    return writeCompoundFile(tree);
}

// The offset of a property's 16-byte entry in a property stream, or -1.
qsizetype entryOf(const QByteArray &props, int header, quint32 tag)
{
    // Scans from the end of the header in 16-byte steps and reads the little-endian tag at the
    // start of each entry; the first match wins and a trailing partial entry is never read.
    for (qsizetype at = header; at + 16 <= props.size(); at += 16)
        if (qFromLittleEndian<quint32>(props.constData() + at) == tag)
            return at;
    return -1;
}

void setSize(QByteArray &props, int header, quint32 tag, quint32 size)
{
    // The size field sits at byte 8 of the entry; the assertion makes a mistyped tag fail at once
    // instead of writing through offset -1.
    const qsizetype at = entryOf(props, header, tag);
    Q_ASSERT(at >= 0);
    qToLittleEndian(size, props.data() + at + 8);
}

void put32(QByteArray &b, qsizetype at, quint32 v)
{
    // Writes four little-endian bytes at the given offset without bounds checks, so the offset
    // must leave room for all four.
    qToLittleEndian(v, b.data() + at);
}

QString sha1(const QByteArray &b)
{
    // Returns the lowercase hex digest, the same text form the helper scripts print, so the two
    // can be compared as strings.
    return QString::fromLatin1(QCryptographicHash::hash(b, QCryptographicHash::Sha1).toHex());
}

QByteArray utf16(const QString &s)
{
    // Emits each UTF-16 code unit low byte first with no terminator, which is how the expected
    // contents of Unicode value streams are built.
    QByteArray b;
    for (QChar c : s) {
        b += char(c.unicode() & 0xFF);
        b += char(c.unicode() >> 8);
    }
    return b;
}

QByteArray fixture(const QString &name)
{
    // The directory comes from the QUORVEL_TEST_DATA macro; a missing file stops the run with
    // qFatal rather than failing one row.
    QFile f(QStringLiteral(QUORVEL_TEST_DATA "/msg/") + name);
    if (!f.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", qPrintable(name));
    return f.readAll();
}

bool saveFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    // Succeeds only when the file opens and every byte is written, since a short write would hand
    // a truncated file to the external tool.
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

} // namespace

class TestMsgFile : public QObject {
    Q_OBJECT
private slots:
    void roundTrip_data()
    {
        // Each row gives one message; the test writes it, reads it back and writes that again, so
        // any row exercises both directions and stability.
        QTest::addColumn<Message>("message");
        QTest::newRow("mail with recipients, attachments, named and typed properties")
            << fullMessage();
        // An empty message checks that a file with no subject, recipients or attachments still
        // reads back to nothing missing.
        QTest::newRow("empty message") << Message();
        {
            Message m;
            // The lone high surrogate U+D800 is not valid UTF-16 on its own, and the row checks
            // that it survives the UTF-16 streams unchanged.
            m.setSubject(QString::fromUtf8("Emoji 😀, lone surrogate ") + QChar(0xD800) +
                         QString::fromUtf8(", Arabic مرحبا, combining e\u0301"));
            // 5000 characters of U+4E2D take 10000 bytes in UTF-16, above the 4096-byte
            // mini-stream cutoff.
            m.setBody(QString(5000, QChar(0x4E2D))); // large enough for regular sectors
            QTest::newRow("text beyond ASCII and the BMP") << m;
        }
        {
            Message m;
            m.props.set(0x6700, PropValue{PropType::Int16, -2});
            // 0x80000000 converted to int is the smallest 32-bit value, -2147483648, an edge for
            // the signed reading of Int32.
            m.props.set(0x6701, PropValue{PropType::Int32, int(0x80000000)});
            m.props.set(0x6702, PropValue{PropType::Float, 1.5f});
            m.props.set(0x6703, PropValue{PropType::Double, 1e300});
            m.props.set(0x6704, PropValue{PropType::Currency, qint64(123456789)});
            m.props.set(0x6705, PropValue{PropType::AppTime, 45000.25});
            m.props.set(0x6706, PropValue{PropType::Error, int(0x8004010F)});
            m.props.set(0x6707, PropValue{PropType::Boolean, false});
            // Shifting -1 left by 40 gives -1099511627776, a negative value that needs more than
            // 32 bits.
            m.props.set(0x6708, PropValue{PropType::Int64, qint64(-1) << 40});
            m.props.set(0x6709, PropValue{PropType::String8, QStringLiteral("written as Unicode")});
            // 1601-01-01 is the epoch of the Windows FILETIME count that SysTime values use, i.e.
            // the stored value 0; the next row takes the latest time in year 9999 with
            // milliseconds.
            m.props.set(0x670A, PropValue{PropType::SysTime, utc("1601-01-01T00:00:00")});
            m.props.set(0x670B, PropValue{PropType::SysTime, utc("9999-12-31T23:59:59.999")});
            // An empty Binary and an empty Unicode value check that zero-length values come back
            // as values and are not dropped.
            m.props.set(0x670C, PropValue{PropType::Binary, QByteArray()});
            m.props.set(0x670D, PropValue{PropType::Unicode, QString()});
            QTest::newRow("every single-valued type and edge values") << m;
        }
        {
            Message m;
            m.props.set(0x6710,
                        PropValue{PropType::MultiInt16, QVariant::fromValue(QList<int>{1, -1})});
            m.props.set(0x6711,
                        PropValue{PropType::MultiInt32, QVariant::fromValue(QList<int>{7, 8, 9})});
            m.props.set(0x6712,
                        PropValue{PropType::MultiFloat, QVariant::fromValue(QList<float>{0.5f})});
            m.props.set(0x6713,
                        PropValue{PropType::MultiDouble, QVariant::fromValue(QList<double>{1, 2})});
            m.props.set(0x6714,
                        PropValue{PropType::MultiCurrency, QVariant::fromValue(QList<qint64>{5})});
            m.props.set(0x6715,
                        PropValue{PropType::MultiAppTime, QVariant::fromValue(QList<double>{3})});
            m.props.set(0x6716,
                        PropValue{PropType::MultiInt64, QVariant::fromValue(QList<qint64>{-9})});
            // The String8 list is expected back as MultiUnicode, via asWritten in the comparison.
            m.props.set(0x6717, PropValue{PropType::MultiString8, QStringList{"x", "y"}});
            // An empty list checks that a multi-valued property with no items is still written and
            // read back.
            m.props.set(0x6718, PropValue{PropType::MultiUnicode, QStringList()});
            m.props.set(0x6719,
                        PropValue{PropType::MultiSysTime, QVariant::fromValue(QList<QDateTime>{
                                                              utc("2020-02-29T12:00:00")})});
            m.props.set(0x671A,
                        PropValue{PropType::MultiGuid, QVariant::fromValue(QList<QUuid>{
                                                           propset::Task, propset::Common})});
            m.props.set(0x671B,
                        PropValue{PropType::MultiBinary,
                                  QVariant::fromValue(QList<QByteArray>{"", pattern(5000, 3)})});
            QTest::newRow("multi-valued properties") << m;
        }
        {
            Message m;
            // 600 tagged strings from 0x4000 to 0x4257, 400 named ids in the Common set and 100
            // recipients make long property streams and many substorages.
            for (int i = 0; i < 600; ++i)
                m.props.set(quint16(0x4000 + i), PropValue{PropType::Unicode, QString::number(i)});
            for (quint32 i = 0; i < 400; ++i)
                m.props.setNamed(NamedKey{propset::Common, i}, PropValue{PropType::Int32, int(i)});
            for (int i = 0; i < 100; ++i)
                m.recipients << Recipient::smtp(QStringLiteral("r%1@example.org").arg(i));
            QTest::newRow("many properties, names and recipients") << m;
        }
        {
            Message m = fullMessage();
            // 3 * 1024 * 1024 = 3145728 bytes replaces the 6000-byte PDF content, so that one
            // stream's chain runs over many sectors.
            m.attachments[0].data = pattern(3 * 1024 * 1024, 2);
            QTest::newRow("3 MB attachment: FAT chains over many sectors") << m;
        }
        {
            Message m;
            m.attachments << byValue(QStringLiteral("large.bin"), pattern(8 * 1024 * 1024, 3));
            // With 512-byte sectors, 8 MiB is 16384 sectors; at 128 entries per FAT sector that is
            // 128 FAT sectors, more than the 109 the header can list.
            QTest::newRow("8 MB attachment: more than 109 FAT sectors need a DIFAT") << m;
        }
        {
            Message m = withEmbedded(2);
            // The embedded message at level 1 gets its own recipient, attachment and named
            // property, so the reader must keep those apart from the outer message's.
            m.attachments[0].embedded->recipients
                << Recipient::smtp(QStringLiteral("in@example.org"));
            m.attachments[0].embedded->attachments << byValue(QStringLiteral("in.txt"), "inside");
            m.attachments[0].embedded->props.setNamed(
                Drumel, PropValue{PropType::Unicode, QStringLiteral("inner mark")});
            m.recipients << Recipient::smtp(QStringLiteral("out@example.org"));
            QTest::newRow("embedded messages with their own recipients and attachments") << m;
        }
        // Depth MaxEmbeddingDepth is the deepest the writer accepts; one more level is in
        // refusedToWrite_data.
        QTest::newRow("embedded messages at the nesting limit") << withEmbedded(MaxEmbeddingDepth);
    }
    void roundTrip()
    {
        QFETCH(Message, message);
        // The write and read are done once, so both the comparison and the byte-for-byte rewrite
        // check refer to the same file.
        const QByteArray file = write(message);
        const Message back = msg::read(file);
        // Comparing against QString() prints the full problem text on failure instead of a bare
        // false.
        QCOMPARE(messageProblem(message, back), QString());
        // What was read writes back to the same bytes: nothing drifts on the next save.
        QVERIFY(write(back) == file);
    }

    // Properties that readers expect are filled in where the caller left them out, never over
    // what the caller set.
    void writerFillsInExpectedProperties()
    {
        Message m = fullMessage();
        // Removing the Cc recipient's SMTP address and address type forces the writer to derive
        // them, while the RenderingPosition set on attachment 1 must be kept as given.
        m.recipients[1].props.remove(tag::SmtpAddress);
        m.recipients[1].props.remove(tag::AddressType);
        m.attachments[1].props.setInteger(tag::RenderingPosition, 12);
        const Message back = msg::read(write(m));

        // Two flag bits are expected set as the inline comment names them; fullMessage has
        // attachments, so the second applies.
        QCOMPARE(back.props.integer(tag::MessageFlags), 0x01 | 0x10); // read, has attachments
        // Only the bit the test masks out is checked, because other bits of the mask are left to
        // the writer.
        QCOMPARE(back.props.integer(tag::StoreSupportMask) & 0x00040000, 0x00040000);
        const Recipient &cc = back.recipients[1];
        QCOMPARE(cc.props.string(tag::AddressType), QStringLiteral("SMTP"));
        // The SMTP address is expected to be derived from what Recipient::smtp stored, since the
        // test removed both properties before writing.
        QCOMPARE(cc.props.string(tag::SmtpAddress), QStringLiteral("cem@example.org"));
        QCOMPARE(cc.props.integer(tag::RecipientType), 2);
        // RowId follows the recipient's position, so the second recipient gets 1; the Cc type is
        // expected as 2.
        QCOMPARE(cc.props.integer(tag::RowId), 1);
        const Attachment &pdf = back.attachments[0];
        QCOMPARE(pdf.method(), 1);
        // The writer's default -1 applies only where the caller set nothing, as the check on
        // attachment 1 further down shows with its kept value 12.
        QCOMPARE(pdf.props.integer(tag::RenderingPosition), -1);
        // The short file name is an uppercase 8.3 form of the long name, truncated with "~1",
        // while the display name keeps the full long name.
        QCOMPARE(pdf.props.string(tag::AttachFileName), QStringLiteral("QUARTE~1.PDF"));
        QCOMPARE(pdf.props.string(tag::AttachExtension), QStringLiteral(".pdf"));
        QCOMPARE(pdf.displayName(), QStringLiteral("Quarterly Report 2024.pdf"));
        QCOMPARE(back.attachments[1].props.string(tag::AttachFileName),
                 QStringLiteral("NOTES.TXT"));
        QCOMPARE(back.attachments[1].props.integer(tag::RenderingPosition), 12);
        // AttachNumber follows the attachment's position, so the second attachment gets 1.
        QCOMPARE(back.attachments[1].props.integer(tag::AttachNumber), 1);
        const Message nested = msg::read(write(withEmbedded(1)));
        // Method 5 marks an embedded message, against 1 for the by-value PDF above; the embedded
        // message with no class given reads back as "IPM.Note".
        QCOMPARE(nested.attachments[0].method(), 5);
        QCOMPARE(nested.attachments[0].props.integer(tag::AttachMethod), 5);
        QCOMPARE(nested.attachments[0].embedded->messageClass(), QStringLiteral("IPM.Note"));
    }

    void refusedToWrite_data()
    {
        QTest::addColumn<Message>("message");
        {
            Message m;
            // Tagged ids from 0x8000 up are the range of named properties, so a tagged property
            // there must be refused.
            m.props.set(0x8001, PropValue{PropType::Int32, 1});
            QTest::newRow("tagged id in the named range") << m;
        }
        {
            Message m;
            // Type 0x0001 is not one of the PropType values the writer knows, so it must be
            // refused rather than written with a guessed layout.
            m.props.set(0x6000, PropValue{PropType(0x0001), 1});
            QTest::newRow("unknown property type") << m;
        }
        QTest::newRow("embedded one level beyond the limit") << withEmbedded(MaxEmbeddingDepth + 1);
        {
            Message m;
            // The inner message's only attachment points back to the inner message itself, so
            // following embedded pointers never ends.
            auto inner = std::make_shared<Message>();
            Attachment a;
            a.embedded = inner;
            inner->attachments << a; // the embedded message contains itself
            m.attachments << a;
            QTest::newRow("embedded messages forming a cycle") << m;
        }
        {
            Message m;
            // 2049 default-built attachments are one more than the 2048 limit the reader's error
            // text names.
            m.attachments.resize(2049);
            QTest::newRow("2049 attachments") << m;
        }
        {
            Message m;
            // 0x8000 = 32768 distinct named keys in the Common set, more than the writer has named
            // ids to assign.
            for (quint32 i = 0; i < 0x8000; ++i)
                m.props.setNamed(NamedKey{propset::Common, i}, PropValue{PropType::Boolean, true});
            QTest::newRow("more named properties than ids") << m;
        }
    }
    void refusedToWrite()
    {
        QFETCH(Message, message);
        // Each row must throw MsgFormatError; any other exception or a normal return fails the
        // test.
        QVERIFY_THROWS_EXCEPTION(MsgFormatError, (void)write(message));
        // The cycle row keeps the inner message alive through its own shared_ptr; clearing the
        // embedded message's attachments drops that self-reference so the message can be freed
        // after the test.
        for (Attachment &a : message.attachments)
            if (a.embedded)
                a.embedded->attachments.clear(); // frees the cycle that a row built on purpose
    }

    // Python's olefile lists the streams that an Outlook reader looks for, with our content.
    void olefileListsTheStreams()
    {
        // An empty path means no Python with olefile was found, and the test skips instead of
        // failing.
        const QString python = tools::pythonWithOlefile();
        if (python.isEmpty())
            QSKIP("python3 with olefile is missing: run scripts/install-deps (python3-olefile)");
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("mail.msg"));
        const Message m = fullMessage();
        QVERIFY(saveFile(path, write(m)));
        // The helper script prints one tab-separated line per stream, "path, size, sha1", plus a
        // "clsid" line for the root's class id.
        const auto r = tools::run(python, {tools::scriptDir() + "/olefile_dump.py", path});
        QVERIFY2(r.exitCode == 0, r.err.constData());

        QMap<QString, QString> seen; // path → "size sha1"
        QString clsid;
        for (const QString &line : QString::fromUtf8(r.out).split(u'\n', Qt::SkipEmptyParts)) {
            const QStringList f = line.split(u'\t');
            // The clsid line has only two fields; every other line is keyed by its stream path and
            // keeps "size sha1" as the value.
            if (f.at(0) == u"clsid")
                clsid = f.at(1);
            else
                seen.insert(f.at(0), f.at(1) + u' ' + f.at(2));
        }
        // The root storage's class id is expected to match this fixed value exactly, in the
        // script's text form.
        QCOMPARE(clsid, QStringLiteral("00020D0B-0000-0000-C000-000000000046"));
        // Builds the same "size sha1" text as the script's output, so expected content compares as
        // plain strings.
        auto content = [](const QByteArray &b) {
            return QString::number(b.size()) + u' ' + sha1(b);
        };
        // Stream names end in the tag as 8 hex digits, property id then type, e.g. the subject
        // 0x0037 with type 0x001F gives "__substg1.0_0037001F"; substorages for recipients and
        // attachments are numbered with 8 hex digits.
        const QMap<QString, QString> expected{
            {"__substg1.0_0037001F", content(utf16(m.subject()))},
            {"__substg1.0_1000001F", content(utf16(m.body()))},
            {"__substg1.0_001A001F", content(utf16("IPM.Note"))},
            {"__recip_version1.0_#00000000/__substg1.0_39FE001F",
             content(utf16("anna@example.org"))},
            {"__recip_version1.0_#00000001/__substg1.0_3001001F",
             content(utf16(QString::fromUtf8("Cem Öz")))},
            {"__attach_version1.0_#00000000/__substg1.0_37010102", content(m.attachments[0].data)},
            {"__attach_version1.0_#00000000/__substg1.0_3707001F",
             content(utf16("Quarterly Report 2024.pdf"))},
            {"__attach_version1.0_#00000001/__substg1.0_37010102", content(m.attachments[1].data)},
        };
        for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
            QVERIFY2(seen.contains(it.key()), qPrintable(it.key()));
            QCOMPARE(seen.value(it.key()), it.value());
        }
        // These streams are only checked to exist, because their content depends on the writer's
        // layout rather than on the message's text.
        for (const char *name :
             {"__properties_version1.0", "__nameid_version1.0/__substg1.0_00020102",
              "__nameid_version1.0/__substg1.0_00030102",
              "__nameid_version1.0/__substg1.0_00040102",
              "__recip_version1.0_#00000000/__properties_version1.0",
              "__attach_version1.0_#00000001/__properties_version1.0"})
            QVERIFY2(seen.contains(QLatin1String(name)), name);
        // The top-level header: 32 bytes, then 16 per property; 2 recipients and 2 attachments.
        const CfbStorage tree = readCompoundFile(write(m));
        const QByteArray props = tree.stream(u"__properties_version1.0")->data;
        // After the 32-byte header the rest must be whole 16-byte entries, so a partial entry
        // would fail here.
        QCOMPARE((props.size() - 32) % 16, 0);
        // Offsets 16 and 20 of the top-level header hold the recipient and attachment counts, both
        // 2 for fullMessage.
        QCOMPARE(qFromLittleEndian<quint32>(props.constData() + 16), 2U);
        QCOMPARE(qFromLittleEndian<quint32>(props.constData() + 20), 2U);
        // A Unicode entry counts the terminating null that its stream leaves out.
        const qsizetype subject = entryOf(props, 32, 0x0037001F);
        QVERIFY(subject >= 0);
        // The size field at byte 8 of the entry counts the UTF-16 terminator, so it is the
        // stream's length plus 2.
        QCOMPARE(qFromLittleEndian<quint32>(props.constData() + subject + 8),
                 quint32(utf16(m.subject()).size() + 2));
        // The script lists streams but not storages, so the expected count walks the tree and adds
        // up streams only; the lambda is called at once to produce that number.
        QCOMPARE(seen.size(), [&] {
            int n = 0;
            // A std::function is used so that the lambda can call itself for each substorage.
            std::function<void(const CfbStorage &)> count = [&](const CfbStorage &s) {
                n += int(s.streams.size());
                for (const auto &c : s.storages)
                    count(c);
            };
            count(tree);
            return n;
        }());
    }

    // msgconvert (Perl's Email::Outlook::Message) turns our files into the right MIME mail. It
    // writes a subject beyond Latin-1 unencoded and then encodes the body twice, so the subjects
    // here stay ASCII; non-ASCII text is checked in the body.
    void msgconvertReads_data()
    {
        QTest::addColumn<Message>("message");
        {
            // A 20 KiB PDF and a short text cover both a regular-sector and a mini-stream
            // attachment in the converted mail.
            Message m;
            m.setSubject(QStringLiteral("Weekly status"));
            m.setBody(QStringLiteral("Hello,\r\nall is well.\r\n"));
            m.recipients << Recipient::smtp(QStringLiteral("a@example.org"), QStringLiteral("A"));
            m.attachments << byValue(QStringLiteral("report.pdf"), pattern(20 * 1024, 7))
                          << byValue(QStringLiteral("small.txt"), "tiny text\n");
            QTest::newRow("mail with a large and a small attachment") << m;
        }
        {
            Message m = fullMessage();
            m.setSubject(QStringLiteral("Non-ASCII body"));
            QTest::newRow("non-ASCII body, named properties, typed properties") << m;
        }
        {
            Message m;
            m.setSubject(QStringLiteral("Big file"));
            m.setBody(QStringLiteral("see attachment"));
            m.attachments << byValue(QStringLiteral("archive.zip"), pattern(3 * 1024 * 1024, 8));
            QTest::newRow("3 MB attachment") << m;
        }
    }
    void msgconvertReads()
    {
        QFETCH(Message, message);
        // Both tools are looked up on PATH; without either one the test skips.
        const QString msgconvert = QStandardPaths::findExecutable(QStringLiteral("msgconvert"));
        const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
        if (msgconvert.isEmpty() || python.isEmpty())
            QSKIP("msgconvert or python3 is missing: run scripts/install-deps "
                  "(libemail-outlook-message-perl, libemail-address-perl)");
        QTemporaryDir dir;
        QVERIFY(saveFile(dir.filePath(QStringLiteral("item.msg")), write(message)));
        // msgconvert runs inside the temporary directory and leaves item.eml next to item.msg,
        // which the Python script then summarizes as JSON.
        const auto converted = tools::run(msgconvert, {QStringLiteral("item.msg")}, dir.path());
        QVERIFY2(converted.exitCode == 0, converted.err.constData());
        const auto summary = tools::run(python, {tools::scriptDir() + "/eml_summary.py",
                                                 dir.filePath(QStringLiteral("item.eml"))});
        QVERIFY2(summary.exitCode == 0, summary.err.constData());
        const QJsonObject eml = QJsonDocument::fromJson(summary.out).object();

        // Line ends and surrounding whitespace are normalized, so only the text itself has to
        // match.
        auto normalized = [](QString s) {
            return s.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).trimmed();
        };
        QCOMPARE(eml.value("subject").toString(), message.subject());
        QCOMPARE(normalized(eml.value("body").toString()), normalized(message.body()));
        QStringList expected, actual;
        // Attachments are compared in order as "name sha1", so a changed order, name or content
        // fails the comparison.
        for (const Attachment &a : message.attachments)
            expected << a.fileName() + u' ' + sha1(a.data);
        for (const auto &v : eml.value("attachments").toArray())
            actual << v.toObject().value("name").toString() + u' ' +
                          v.toObject().value("sha1").toString();
        QCOMPARE(actual, expected);
    }

    // Files written by another writer (tests/data/msg/make_fixtures.py): other layouts, String8
    // text in code pages, version 4 sectors, an embedded message.
    void foreignFiles_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QStringList>("recipients");
        QTest::addColumn<QStringList>("attachments");
        // Each row gives the fixture name, its expected subject and body, recipients as "name
        // <address>" and attachments as "file-name size".
        QTest::newRow("String8 in Windows-1252, balanced tree")
            << "string8_cp1252.msg" << QString::fromUtf8("Café – €uro")
            << QString::fromUtf8("Line one\r\nLine two ‘quoted’")
            << QStringList{QString::fromUtf8("Jürgen <jurgen@example.org>"),
                           "Ana <ana@example.org>"}
            << QStringList{"notes.txt 36"};
        QStringList ivans;
        for (int i = 0; i < 12; ++i)
            ivans << QString::fromUtf8("Иван %1 <ivan%1@example.org>").arg(i);
        QTest::newRow("String8 in Windows-1251, sibling chains in no order")
            << "cp1251_chain.msg" << QString::fromUtf8("Привет, мир")
            << QString::fromUtf8("Текст письма") << ivans << QStringList();
        QTest::newRow("version 4 sectors, embedded message")
            << "embedded_v4.msg" << QString::fromUtf8("Planning 日本 😀") << "Agenda attached."
            << QStringList{"Bo <bo@example.org>"} << QStringList{"agenda.pdf 6000", " 0"};
    }
    void foreignFiles()
    {
        QFETCH(QString, file);
        QFETCH(QString, subject);
        QFETCH(QString, body);
        QFETCH(QStringList, recipients);
        QFETCH(QStringList, attachments);
        const Message m = msg::read(fixture(file));
        QCOMPARE(m.subject(), subject);
        QCOMPARE(m.body(), body);
        QStringList r, a;
        for (const Recipient &x : m.recipients)
            r << x.props.string(tag::DisplayName) + " <" + x.props.string(tag::EmailAddress) + ">";
        for (const Attachment &x : m.attachments)
            a << x.fileName() + u' ' + QString::number(x.data.size());
        QCOMPARE(r, recipients);
        QCOMPARE(a, attachments);
        // What we read from another writer survives our own write and read.
        QCOMPARE(messageProblem(m, msg::read(write(m))), QString());
    }

    void foreignNamedAndEmbedded()
    {
        const Message m = msg::read(fixture(QStringLiteral("embedded_v4.msg")));
        QCOMPARE(m.messageClass(), QStringLiteral("IPM.Appointment"));
        // The named properties are checked in the Appointment and PublicStrings sets and in a
        // custom GUID set, by number and by string.
        QCOMPARE(m.props.namedString(Drumel), QStringLiteral("mark-42"));
        QCOMPARE(*m.props.namedValue(BusyStatus), (PropValue{PropType::Int32, 2}));
        const NamedKey custom{QUuid::fromString(u"{6ed8da90-450b-101b-98da-00aa003f1305}"),
                              quint32(1)};
        QCOMPARE(*m.props.namedValue(custom),
                 (PropValue{PropType::Binary, QByteArray("\x01\x02\x03")}));
        QCOMPARE(m.props.namedValue(Keywords)->value.toStringList(),
                 (QStringList{"alpha", QString::fromUtf8("βeta")}));
        QCOMPARE(*m.props.value(0x0E1B), (PropValue{PropType::Boolean, true}));
        // 0x7FFF is the highest tagged id below the named range, so a foreign file using it must
        // still be read as tagged.
        QCOMPARE(*m.props.value(0x7FFF), (PropValue{PropType::Double, 2.5}));
        const Attachment &carrier = m.attachments.at(1);
        QVERIFY(carrier.embedded);
        QCOMPARE(carrier.method(), 5);
        QCOMPARE(carrier.embedded->subject(), QStringLiteral("Inner note"));
        QCOMPARE(carrier.embedded->recipients.size(), 1);
        // The attachment of the embedded message holds 512 bytes, checking data that sits two
        // levels down.
        QCOMPARE(carrier.embedded->attachments.at(0).data.size(), 512);

        const Message mail = msg::read(fixture(QStringLiteral("string8_cp1252.msg")));
        // A String8 subject read from a file keeps its String8 type; only the writer turns it into
        // Unicode.
        QCOMPARE(mail.props.value(tag::Subject)->type, PropType::String8);
        QCOMPARE(mail.props.value(tag::ClientSubmitTime)->value.toDateTime(),
                 utc("2020-01-01T00:00:00"));
    }

    // String8 text is decoded with the object's code page.
    void string8CodePages_data()
    {
        // -1 means the message gets no code page property at all, so the reader's default applies.
        QTest::addColumn<int>("codepage"); // -1: no code page property
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("no code page: Windows-1252")
            << -1 << QByteArray("Caf\xE9 \x80") << QString::fromUtf8("Café €");
        QTest::newRow("Windows-1252 quotes")
            << 1252 << QByteArray("\x93q\x94") << QString::fromUtf8("“q”");
        QTest::newRow("Windows-1251")
            << 1251 << QByteArray("\xCF\xF0\xE8\xE2\xE5\xF2") << QString::fromUtf8("Привет");
        QTest::newRow("UTF-8") << 65001 << QByteArray("K\xC3\xB6ln") << QString::fromUtf8("Köln");
        QTest::newRow("Shift_JIS")
            << 932 << QByteArray("\x93\xFA\x96\x7B") << QString::fromUtf8("日本");
        QTest::newRow("unknown code page: Windows-1252")
            << 99999 << QByteArray("\xE9") << QString::fromUtf8("é");
        // The seven bytes contain a zero after "abc", and the decoded text stops there.
        QTest::newRow("text ends at a null") << 1252 << QByteArray("abc\0def", 7) << "abc";
    }
    void string8CodePages()
    {
        QFETCH(int, codepage);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, text);
        Message m;
        // A subject is set so that the written file has a Unicode subject entry and stream for the
        // callback to rewrite.
        m.setSubject(QStringLiteral("placeholder"));
        if (codepage >= 0)
            m.props.setInteger(tag::MessageCodepage, codepage);
        const QByteArray file = damaged(m, [&](CfbStorage &t) {
            QByteArray &props = findStream(t, "__properties_version1.0")->data;
            // The subject entry is turned into a String8 entry by changing its type from 0x001F to
            // 0x001E in place, keeping the property id 0x0037.
            const qsizetype at = entryOf(props, 32, 0x0037001F);
            put32(props, at, 0x0037001E);
            // The size counts a one-byte terminator that the stream leaves out, e.g. "Caf\xE9
            // \x80" is 6 bytes and declares 7.
            put32(props, at + 8, quint32(bytes.size() + 1));
            CfbStream *s = findStream(t, "__substg1.0_0037001F");
            // The value stream is renamed to match the new type, since the reader finds a value's
            // stream by its full tag.
            s->name = QStringLiteral("__substg1.0_0037001E");
            s->data = bytes;
        });
        const Message back = msg::read(file);
        QCOMPARE(back.props.value(tag::Subject)->type, PropType::String8);
        QCOMPARE(back.subject(), text);
    }

    // Our own files, quirks other writers have, and damaged or hostile files: the last must be
    // refused with an error that names the fault, never crash, hang or allocate without bound.
    void load_data()
    {
        QTest::addColumn<QByteArray>("file");
        // Each row is either a file that must load as fullMessage or a file that must be refused
        // with the given fragment in its error text.
        QTest::addColumn<QString>("error"); // a fragment of the message; empty: the file loads

        const Message m = fullMessage();
        const QByteArray good = write(m);
        const QString top = QStringLiteral("__properties_version1.0");
        const QString nameid = QStringLiteral("__nameid_version1.0/");
        // Returns a reference into the tree, so edits made through it change the top-level
        // property stream that damaged serializes.
        auto props = [&](CfbStorage &t) -> QByteArray & { return findStream(t, top)->data; };

        QTest::newRow("as written") << good << QString();
        QTest::newRow("header counts are not trusted") << damaged(m, [&](CfbStorage &t) {
            // Counts far beyond the real ones must not drive allocation or reading; the file still
            // has to load with its two recipients.
            put32(props(t), 16, 0xFFFFFFFF);
            put32(props(t), 20, 0x7FFFFFFF);
        }) << QString();
        QTest::newRow("a named id without a name is skipped") << damaged(m, [&](CfbStorage &t) {
            // Emptying the named-entry stream leaves named ids with no names, which the reader
            // skips instead of refusing the file.
            findStream(t, nameid + "__substg1.0_00030102")->data.clear();
        }) << QString();
        QTest::newRow("a Unicode stream that keeps its terminator")
            << damaged(m,
                       [&](CfbStorage &t) {
                           QByteArray &s = findStream(t, "__substg1.0_0037001F")->data;
                           // Two zero bytes append the UTF-16 terminator, and the size is updated
                           // to match, a layout the reader must accept.
                           s += QByteArray(2, '\0');
                           setSize(props(t), 32, 0x0037001F, quint32(s.size()));
                       })
            << QString();
        QTest::newRow("an unknown property type is skipped") << damaged(m, [&](CfbStorage &t) {
            QByteArray entry(16, '\0');
            // An all-zero entry is given this tag, whose low 16 bits are a type the reader does
            // not know, and appended as one extra 16-byte entry.
            put32(entry, 0, 0x660000FB); // a server id
            props(t) += entry;
        }) << QString();

        QTest::newRow("empty file") << QByteArray() << "empty";
        QTest::newRow("not a compound file") << QByteArray("From: a@b\r\n\r\nmail") << "signature";
        // Half the bytes cuts off sectors, which the compound-file layer must report before any
        // MSG parsing.
        QTest::newRow("truncated file") << good.left(good.size() / 2) << "compound file:";
        QTest::newRow("no property stream")
            << damaged(m, [&](CfbStorage &t) { removeChild(t, top); }) << "no property stream";
        QTest::newRow("property stream shorter than its header")
            << damaged(m, [&](CfbStorage &t) { props(t).truncate(20); })
            << "shorter than its 32-byte header";
        QTest::newRow("property stream not whole entries")
            << damaged(m, [&](CfbStorage &t) { props(t) += "12345"; }) << "whole 16-byte entries";
        QTest::newRow("recipient stream with a message header") << damaged(m, [&](CfbStorage &t) {
            // Prepending 24 zero bytes shifts the recipient's entries by 24 bytes, and the error
            // must name recipient 0.
            findStream(t, "__recip_version1.0_#00000000/__properties_version1.0")
                ->data.prepend(QByteArray(24, '\0'));
        }) << "recipient 0: the property stream";
        QTest::newRow("substg stream size disagrees with its entry")
            << damaged(m, [&](CfbStorage &t) { setSize(props(t), 32, 0x0037001F, 1000); })
            << "declares 1000 bytes";
        QTest::newRow("value stream missing")
            << damaged(m, [&](CfbStorage &t) { removeChild(t, "__substg1.0_0037001F"); })
            << "no value stream";
        QTest::newRow("Unicode value of odd length") << damaged(m, [&](CfbStorage &t) {
            QByteArray &s = findStream(t, "__substg1.0_0037001F")->data;
            s.chop(1);
            // The declared size stays consistent with a terminator of 2, so the only fault left is
            // the odd number of bytes.
            setSize(props(t), 32, 0x0037001F, quint32(s.size() + 2));
        }) << "odd length";
        QTest::newRow("property given twice") << damaged(m, [&](CfbStorage &t) {
            QByteArray &p = props(t);
            // A copy of the subject entry is appended, so the tag appears twice.
            p += p.mid(entryOf(p, 32, 0x0037001F), 16);
        }) << "appears twice";
        QTest::newRow("GUID stream shorter than its entry") << damaged(m, [&](CfbStorage &t) {
            // The stream loses one byte while its entry still declares 16.
            findStream(t, "__substg1.0_66010048")->data.chop(1);
        }) << "declares 16 bytes";
        QTest::newRow("GUID of 15 bytes") << damaged(m, [&](CfbStorage &t) {
            findStream(t, "__substg1.0_66010048")->data.chop(1);
            // The entry is changed to 15 to match the stream, so the fault left is a GUID that is
            // not 16 bytes long.
            setSize(props(t), 32, quint32(GuidTag) << 16 | 0x0048, 15);
        }) << "not 16 bytes";
        QTest::newRow("multi-valued lengths not whole entries") << damaged(m, [&](CfbStorage &t) {
            findStream(t, "__substg1.0_6602101F")->data.chop(1);
            // After the chop the length stream and its declared size both say 11 bytes, which does
            // not divide into whole length entries.
            setSize(props(t), 32, quint32(MultiTag) << 16 | 0x101F, 11);
        }) << "not a whole number of entries";
        QTest::newRow("multi-valued item stream missing")
            << damaged(m, [&](CfbStorage &t) { removeChild(t, "__substg1.0_6602101F-00000002"); })
            << "value 2 of property";
        QTest::newRow("multi-valued item size disagrees") << damaged(m, [&](CfbStorage &t) {
            // Four extra bytes make value 0's stream longer than its recorded length.
            findStream(t, "__substg1.0_6602101F-00000000")->data += "xxxx";
        }) << "value 0 of property";
        QTest::newRow("named entry points past the string stream")
            << damaged(m,
                       [&](CfbStorage &t) {
                           QByteArray &e = findStream(t, nameid + "__substg1.0_00030102")->data;
                           // The entry stream holds 8-byte records; where bit 0 of byte 4 is set,
                           // the first four bytes are taken as an offset into the string stream
                           // and set to 0x10000 = 65536, past its end.
                           for (qsizetype at = 0; at < e.size(); at += 8)
                               if (e.at(at + 4) & 1)
                                   put32(e, at, 0x10000);
                       })
            << "outside the string stream";
        QTest::newRow("named string longer than the string stream")
            << damaged(m,
                       [&](CfbStorage &t) {
                           // The first four bytes of the string stream, the length of the first
                           // name, are set to 0x7FFFFFF0, far more than the stream holds.
                           put32(findStream(t, nameid + "__substg1.0_00040102")->data, 0,
                                 0x7FFFFFF0);
                       })
            << "does not fit the string stream";
        QTest::newRow("named entry refers to a missing GUID") << damaged(m, [&](CfbStorage &t) {
            QByteArray &e = findStream(t, nameid + "__substg1.0_00030102")->data;
            // ORing 9 << 1 into the field at byte 4 raises the GUID index stored above bit 0,
            // pointing the first entry at a GUID the GUID stream lacks.
            put32(e, 4, qFromLittleEndian<quint32>(e.constData() + 4) | 9 << 1);
        }) << "refers to GUID";
        QTest::newRow("GUID stream not whole GUIDs") << damaged(m, [&](CfbStorage &t) {
            // Three extra bytes leave the GUID stream short of a whole 16-byte GUID.
            findStream(t, nameid + "__substg1.0_00020102")->data += "abc";
        }) << "whole number of GUIDs";
        QTest::newRow("two names for one property id") << damaged(m, [&](CfbStorage &t) {
            QByteArray &e = findStream(t, nameid + "__substg1.0_00030102")->data;
            // The first 8-byte entry is appended again, so one property id gets two names.
            e += e.left(8);
        }) << "two names";
        QTest::newRow("embedded object without its storage")
            << damaged(withEmbedded(1),
                       [&](CfbStorage &t) {
                           // The storage holding the embedded message is removed, while the
                           // attachment still marks itself as embedded.
                           removeChild(t, "__attach_version1.0_#00000000/__substg1.0_3701000D");
                       })
            << "no storage";
        QTest::newRow("embedded messages nested beyond the limit")
            << damaged(withEmbedded(MaxEmbeddingDepth),
                       [&](CfbStorage &t) {
                           CfbStorage one = readCompoundFile(write(withEmbedded(1)));
                           CfbStorage *s = &t;
                           // Walks down through attachment 0 and its embedded storage at each
                           // level, reaching the innermost message of the deepest nesting the
                           // writer allows.
                           for (int i = 0; i < MaxEmbeddingDepth; ++i)
                               s = s->storage(u"__attach_version1.0_#00000000")
                                       ->storage(u"__substg1.0_3701000D");
                           // Attaching the first attachment storage of a depth-1 file there adds
                           // one more embedded level, which the writer would never produce.
                           s->storages.push_back(*one.storage(u"__attach_version1.0_#00000000"));
                       })
            << "nest deeper than 32";
        // withEmbedded(0) has no attachments, so all 2049 substorages come from this loop.
        QTest::newRow("2049 attachments") << damaged(withEmbedded(0), [&](CfbStorage &t) {
            CfbStorage one = readCompoundFile(write(fullMessage()));
            const CfbStorage &a = *one.storage(u"__attach_version1.0_#00000001");
            for (int i = 0; i < 2049; ++i) {
                t.storages.push_back(a);
                // Names use 8 lowercase hex digits, e.g. i = 10 gives
                // "__attach_version1.0_#0000000a".
                t.storages.back().name =
                    QStringLiteral("__attach_version1.0_#%1").arg(i, 8, 16, QChar(u'0'));
            }
        }) << "more than 2048";
    }
    void load()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, error);
        // An empty fragment means the file must load; only the subject, the recipient count and
        // the first attachment's data are checked against fullMessage.
        if (error.isEmpty()) {
            const Message back = msg::read(file);
            QCOMPARE(back.subject(), fullMessage().subject());
            QCOMPARE(back.recipients.size(), 2);
            QCOMPARE(back.attachments.at(0).data, fullMessage().attachments.at(0).data);
            return;
        }
        try {
            (void)msg::read(file);
            // Reaching here means no exception was thrown, which fails the row.
            QFAIL("the file was accepted");
        } catch (const MsgFormatError &e) {
            // The fragment is looked for within the message text, so rows can name the part of the
            // error that matters without pinning down the whole wording.
            QVERIFY2(e.message().contains(error), qPrintable(e.message()));
        }
    }
};

// Runs the tests with a non-GUI application object, since no widgets are used.
QTEST_GUILESS_MAIN(TestMsgFile)
#include "tst_msgfile.moc"
