// The mail store at the size of a full folder: messages added one transaction each, the folder
// listed, every message saved as a .msg file and loaded back. Each figure stands next to the same
// work done plainly in the same run: the same subject, body and attachment bytes inserted into a
// one-table SQLite database (WAL, synchronous=FULL, one transaction per message, as the store
// does), listed with one SELECT, and written to and read from files with the same durability
// (writeFileAtomically) as the .msg files. The ratio is store / plain.
//
//   build/bin/bench_mailstore [messages [directory]]    (default: 10000, a temporary folder)
//
// Goals: at least 2,000 .msg saves per second; listing a folder of 10,000 items under 100 ms.

#include "mailstore/core/MessageFile.h"
#include "mailstore/core/Store.h"
#include "platform/AtomicFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <sqlite3.h>

using namespace mailstore;

namespace {

constexpr int BodyLines = 24;
constexpr qsizetype AttachmentSize = 4096;
constexpr int ListRuns = 5;

QString subjectOf(int i)
{
    return QStringLiteral("Benchmark message %1").arg(i);
}

QString bodyOf(int i)
{
    QString body;
    for (int line = 0; line < BodyLines; ++line)
        body += QStringLiteral("Line %1 of message %2: a plain text body of ordinary length.\n")
                    .arg(line)
                    .arg(i);
    return body;
}

QString attachmentNameOf(int i)
{
    return QStringLiteral("data-%1.bin").arg(i);
}

QByteArray attachmentOf(int i)
{
    QByteArray b(AttachmentSize, Qt::Uninitialized);
    quint32 x = 2463534242U + quint32(i);
    for (qsizetype k = 0; k < b.size(); ++k) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b[k] = char(x);
    }
    return b;
}

// The bytes a plain file of message i holds: subject, body and attachment, one after another.
QByteArray plainBytesOf(int i)
{
    return subjectOf(i).toUtf8() + '\n' + bodyOf(i).toUtf8() + attachmentOf(i);
}

[[noreturn]] void die(const QString &what)
{
    std::fprintf(stderr, "bench_mailstore: %s\n", qPrintable(what));
    std::exit(1);
}

// A one-table SQLite database with the store's journal settings, through the plain C API.
class PlainDatabase {
public:
    explicit PlainDatabase(const QString &path)
    {
        if (sqlite3_open(QFile::encodeName(path).constData(), &m_db) != SQLITE_OK)
            die(QStringLiteral("cannot open %1").arg(path));
        exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; "
             "CREATE TABLE messages(id INTEGER PRIMARY KEY, subject TEXT NOT NULL, "
             "body TEXT NOT NULL, attachment BLOB NOT NULL);");
        m_insert = prepare("INSERT INTO messages(subject, body, attachment) VALUES(?, ?, ?)");
        m_list = prepare("SELECT id, subject FROM messages ORDER BY id");
        m_read = prepare("SELECT subject, body, attachment FROM messages WHERE id = ?");
    }
    ~PlainDatabase()
    {
        for (sqlite3_stmt *s : {m_insert, m_list, m_read})
            sqlite3_finalize(s);
        sqlite3_close(m_db);
    }
    PlainDatabase(const PlainDatabase &) = delete;
    PlainDatabase &operator=(const PlainDatabase &) = delete;

    void insert(const QString &subject, const QString &body, const QByteArray &attachment)
    {
        const QByteArray s = subject.toUtf8();
        const QByteArray b = body.toUtf8();
        exec("BEGIN IMMEDIATE");
        sqlite3_bind_text(m_insert, 1, s.constData(), int(s.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(m_insert, 2, b.constData(), int(b.size()), SQLITE_TRANSIENT);
        sqlite3_bind_blob(m_insert, 3, attachment.constData(), int(attachment.size()),
                          SQLITE_TRANSIENT);
        if (sqlite3_step(m_insert) != SQLITE_DONE)
            die(QStringLiteral("insert: %1").arg(QString::fromUtf8(sqlite3_errmsg(m_db))));
        sqlite3_reset(m_insert);
        exec("COMMIT");
    }

    [[nodiscard]] QList<std::pair<qint64, QString>> list()
    {
        QList<std::pair<qint64, QString>> rows;
        while (sqlite3_step(m_list) == SQLITE_ROW)
            rows.append({sqlite3_column_int64(m_list, 0), textOf(m_list, 1)});
        sqlite3_reset(m_list);
        return rows;
    }

    // Reads one row as the store reads a message: its texts and its attachment.
    [[nodiscard]] qsizetype read(qint64 id)
    {
        sqlite3_bind_int64(m_read, 1, id);
        qsizetype size = 0;
        if (sqlite3_step(m_read) == SQLITE_ROW) {
            size = textOf(m_read, 0).size() + textOf(m_read, 1).size();
            size += QByteArray(static_cast<const char *>(sqlite3_column_blob(m_read, 2)),
                               sqlite3_column_bytes(m_read, 2))
                        .size();
        }
        sqlite3_reset(m_read);
        return size;
    }

private:
    void exec(const char *sql)
    {
        if (sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            die(QStringLiteral("%1: %2").arg(QLatin1String(sql),
                                             QString::fromUtf8(sqlite3_errmsg(m_db))));
    }
    sqlite3_stmt *prepare(const char *sql)
    {
        sqlite3_stmt *s = nullptr;
        if (sqlite3_prepare_v2(m_db, sql, -1, &s, nullptr) != SQLITE_OK)
            die(QStringLiteral("prepare: %1").arg(QString::fromUtf8(sqlite3_errmsg(m_db))));
        return s;
    }
    static QString textOf(sqlite3_stmt *s, int column)
    {
        return QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(s, column)),
                                 sqlite3_column_bytes(s, column));
    }

    sqlite3 *m_db = nullptr;
    sqlite3_stmt *m_insert = nullptr;
    sqlite3_stmt *m_list = nullptr;
    sqlite3_stmt *m_read = nullptr;
};

// Nanoseconds of `work`.
template<typename F> qint64 timed(F &&work)
{
    QElapsedTimer t;
    t.start();
    work();
    return t.nsecsElapsed();
}

// The fastest of a few runs: the figure a user sees once the pages are in memory.
template<typename F> qint64 fastestOf(int runs, F &&work)
{
    qint64 best = std::numeric_limits<qint64>::max();
    for (int r = 0; r < runs; ++r)
        best = std::min(best, timed(work));
    return best;
}

// One line of the table; a step that has no plain counterpart leaves those columns empty.
void row(const char *what, qint64 storeNs, std::optional<qint64> plainNs, int items)
{
    const auto perItem = [items](qint64 ns) { return ns / 1e3 / items; };
    std::printf("%-26s %10.1f ms %9.1f µs %9.0f/s", what, storeNs / 1e6, perItem(storeNs),
                items / (storeNs / 1e9));
    if (plainNs)
        std::printf("   %10.1f ms %9.1f µs   %6.2f", *plainNs / 1e6, perItem(*plainNs),
                    double(storeNs) / double(*plainNs));
    std::printf("\n");
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int count = args.size() > 1 ? args.at(1).toInt() : 10000;
    if (count < 1)
        die(QStringLiteral("usage: bench_mailstore [messages [directory]]"));
    QTemporaryDir temporary(args.size() > 2
                                ? args.at(2) + QStringLiteral("/bench_mailstore-XXXXXX")
                                : QDir::tempPath() + QStringLiteral("/bench_mailstore-XXXXXX"));
    if (!temporary.isValid())
        die(QStringLiteral("cannot make a temporary folder"));
    const QString dir = temporary.path();
    QDir().mkpath(dir + QStringLiteral("/msg"));
    QDir().mkpath(dir + QStringLiteral("/plain"));

    try {
        auto store =
            Store::create(dir + QStringLiteral("/bench.store"), QStringLiteral("Personal Folders"),
                          skPersonal, Store::Folders::Defaults);
        PlainDatabase plain(dir + QStringLiteral("/plain.sqlite"));
        const qint64 inbox = store->defaultFolder(olFolderInbox)->id;

        // Adding: one transaction per message in both.
        QList<qint64> ids;
        ids.reserve(count);
        const qint64 addStore = timed([&] {
            for (int i = 0; i < count; ++i) {
                MessageData m;
                m.folderId = inbox;
                m.subject = subjectOf(i);
                m.body = bodyOf(i);
                m.attachments.append({attachmentNameOf(i), attachmentNameOf(i), attachmentOf(i)});
                store->save(m);
                ids.append(m.id);
            }
        });
        const qint64 addPlain = timed([&] {
            for (int i = 0; i < count; ++i)
                plain.insert(subjectOf(i), bodyOf(i), attachmentOf(i));
        });

        // Listing the folder.
        qsizetype listed = 0;
        const qint64 listStore = fastestOf(ListRuns, [&] { listed = store->list(inbox).size(); });
        qsizetype plainListed = 0;
        const qint64 listPlain = fastestOf(ListRuns, [&] { plainListed = plain.list().size(); });
        if (listed != count || plainListed != count)
            die(QStringLiteral("listed %1 and %2 of %3 messages")
                    .arg(listed)
                    .arg(plainListed)
                    .arg(count));

        // Reading each message, encoding it, saving it as a file.
        qint64 readStore = 0, encodeMsg = 0, saveMsg = 0, readPlain = 0, savePlain = 0;
        qint64 msgBytes = 0;
        for (int i = 0; i < count; ++i) {
            MessageData m;
            readStore += timed([&] { m = store->message(ids.at(i)); });
            QByteArray encoded;
            encodeMsg += timed([&] { encoded = MessageFile::encode(m); });
            msgBytes += encoded.size();
            const QString path = dir + QStringLiteral("/msg/%1.msg").arg(i);
            saveMsg += timed([&] { MessageFile::save(m, path); });
            readPlain += timed([&] { (void)plain.read(i + 1); });
            const QByteArray bytes = plainBytesOf(i);
            const QString plainPath = dir + QStringLiteral("/plain/%1.bin").arg(i);
            // The same bytes written the way message files are: renamed into place, not flushed.
            savePlain += timed([&] {
                if (!writeFileAtomically(plainPath, bytes, Durability::Unsynced))
                    die(QStringLiteral("cannot write %1").arg(plainPath));
            });
        }

        // Loading the files back, checking every message against what was added.
        qint64 loadMsg = 0, loadPlain = 0;
        for (int i = 0; i < count; ++i) {
            MessageData m;
            const QString path = dir + QStringLiteral("/msg/%1.msg").arg(i);
            loadMsg += timed([&] { MessageFile::load(path, m); });
            if (m.subject != subjectOf(i) || m.body != bodyOf(i) || m.attachments.size() != 1 ||
                m.attachments.first().fileName != attachmentNameOf(i) ||
                m.attachments.first().data != attachmentOf(i))
                die(QStringLiteral("%1 does not hold message %2 as it was added").arg(path).arg(i));
            QFile file(dir + QStringLiteral("/plain/%1.bin").arg(i));
            loadPlain += timed([&] {
                if (!file.open(QIODevice::ReadOnly) || file.readAll().size() == 0)
                    die(QStringLiteral("cannot read %1").arg(file.fileName()));
            });
        }

        const qint64 rawBytes = plainBytesOf(0).size();
        std::printf("bench_mailstore: %d messages of %lld bytes (subject, %d-line body, %lld-byte "
                    "attachment) in %s\n",
                    count, rawBytes, BodyLines, qint64(AttachmentSize), qPrintable(dir));
        std::printf(".msg files: %.0f bytes on average\n\n", double(msgBytes) / count);
        std::printf("%-26s %13s %12s %11s   %13s %12s   %6s\n", "", "store", "per item", "rate",
                    "plain", "per item", "ratio");
        row("add, 1 transaction each", addStore, addPlain, count);
        row(qPrintable(QStringLiteral("list (best of %1)").arg(ListRuns)), listStore, listPlain,
            count);
        row("read a message", readStore, readPlain, count);
        row("encode .msg (memory)", encodeMsg, std::nullopt, count);
        row("save .msg / write file", saveMsg, savePlain, count);
        row("load .msg / read file", loadMsg, loadPlain, count);

        const double savesPerSecond = count / (saveMsg / 1e9);
        const bool listScaled = count == 10000;
        std::printf("\ngoal: >= 2000 .msg saves/s      %8.0f/s   %s\n", savesPerSecond,
                    savesPerSecond >= 2000 ? "met" : "MISSED");
        std::printf("goal: list 10,000 items < 100 ms %8.1f ms  %s\n", listStore / 1e6,
                    !listScaled               ? "(run with 10000 messages)"
                    : listStore < 100'000'000 ? "met"
                                              : "MISSED");
    } catch (const Exception &e) {
        die(e.message());
    }
    return 0;
}
