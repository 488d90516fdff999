#include "mailstore/core/Sqlite.h"

#include "platform/Exception.h"

#include <QFile>
#include <QtGlobal>

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

namespace mailstore {

Database::Database(const QString &path, OpenMode mode) : m_path(path)
{
    if (mode == OpenMode::CreateIfMissing && !path.isEmpty() && !path.startsWith(u':')) {
        // A new database file is private to its owner (0600) whatever the umask: it holds mail
        // or keys. SQLite gives its -wal and -shm files the mode of the database file, so they
        // are private too. An empty file is an empty database to SQLite.
        const int fd = ::open(QFile::encodeName(path).constData(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0)
            ::close(fd);
    }
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX |
                      (mode == OpenMode::CreateIfMissing ? SQLITE_OPEN_CREATE : 0);
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &m_db, flags, nullptr) != SQLITE_OK) {
        const QString message =
            m_db ? QString::fromUtf8(sqlite3_errmsg(m_db)) : QStringLiteral("out of memory");
        sqlite3_close(m_db);
        m_db = nullptr;
        throw StoreError(QStringLiteral("Cannot open the store %1: %2").arg(path, message));
    }
    sqlite3_extended_result_codes(m_db, 1);
    sqlite3_busy_timeout(m_db, 10000);
    try {
        // A file that is not a database, or is damaged, fails here rather than later.
        // synchronous=FULL: a commit is on the disk when it returns (one fsync of the WAL), as
        // what follows a commit is often irreversible elsewhere: a package removed once its
        // e-mails are in the Outbox, a message taken off the post office once it is filed.
        exec("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA synchronous=FULL;");
        followTestDiskFull();
    } catch (...) {
        sqlite3_close(m_db);
        m_db = nullptr;
        throw;
    }
}

Database::~Database()
{
    sqlite3_close_v2(m_db);
}

void Database::fail(const QString &what) const
{
    const QString message = QStringLiteral("%1 in the store %2: %3")
                                .arg(what, m_path, QString::fromUtf8(sqlite3_errmsg(m_db)));
    const int primary = sqlite3_extended_errcode(m_db) & 0xff;
    if (primary == SQLITE_FULL || primary == SQLITE_IOERR)
        throw StoreUnwritable(message);
    throw StoreError(message);
}

void Database::followTestDiskFull()
{
    const bool full = qEnvironmentVariableIsSet(TestDiskFullVariable);
    if (full == m_heldFull)
        return;
    if (full) {
        {
            Statement limit = prepare("PRAGMA max_page_count");
            m_roomyPageCount = limit.step() ? limit.integer(0) : 0;
        }
        // The limit never goes below the pages the file has: 1 holds it at its size.
        exec("PRAGMA max_page_count = 1");
    } else {
        exec(QByteArray("PRAGMA max_page_count = " + QByteArray::number(m_roomyPageCount))
                 .constData());
    }
    m_heldFull = full;
}

bool Database::inTransaction() const
{
    return sqlite3_get_autocommit(m_db) == 0;
}

void Database::exec(const char *sql)
{
    char *error = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        const QString message = QString::fromUtf8(error ? error : sqlite3_errmsg(m_db));
        sqlite3_free(error);
        const QString text = QStringLiteral("The store %1 cannot be used: %2").arg(m_path, message);
        const int primary = sqlite3_extended_errcode(m_db) & 0xff;
        if (primary == SQLITE_FULL || primary == SQLITE_IOERR)
            throw StoreUnwritable(text);
        throw StoreError(text);
    }
}

Statement Database::prepare(const char *sql)
{
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(m_db, sql, -1, &stmt, nullptr) != SQLITE_OK)
        fail(QStringLiteral("Preparing a query"));
    return Statement(*this, stmt);
}

qint64 Database::lastInsertId() const
{
    return sqlite3_last_insert_rowid(m_db);
}

int Database::changes() const
{
    return sqlite3_changes(m_db);
}

int Database::dataVersion()
{
    Statement s = prepare("PRAGMA data_version");
    return s.step() ? int(s.integer(0)) : 0;
}

Statement::Statement(Statement &&o) noexcept
    : m_db(o.m_db), m_stmt(std::exchange(o.m_stmt, nullptr))
{
}

Statement::~Statement()
{
    sqlite3_finalize(m_stmt);
}

Statement &Statement::bind(int index, qint64 value)
{
    if (sqlite3_bind_int64(m_stmt, index, value) != SQLITE_OK)
        m_db->fail(QStringLiteral("Binding a value"));
    return *this;
}

Statement &Statement::bind(int index, const QString &value)
{
    const QByteArray utf8 = value.toUtf8();
    if (sqlite3_bind_text(m_stmt, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT) !=
        SQLITE_OK)
        m_db->fail(QStringLiteral("Binding a value"));
    return *this;
}

Statement &Statement::bind(int index, const QByteArray &value)
{
    if (sqlite3_bind_blob64(m_stmt, index, value.constData(), sqlite3_uint64(value.size()),
                            SQLITE_TRANSIENT) != SQLITE_OK)
        m_db->fail(QStringLiteral("Binding a value"));
    return *this;
}

Statement &Statement::bindNull(int index)
{
    sqlite3_bind_null(m_stmt, index);
    return *this;
}

bool Statement::step()
{
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    m_db->fail(QStringLiteral("Reading or writing"));
}

void Statement::run()
{
    while (step()) {
    }
}

void Statement::reset()
{
    sqlite3_reset(m_stmt);
    sqlite3_clear_bindings(m_stmt);
}

qint64 Statement::integer(int column) const
{
    return sqlite3_column_int64(m_stmt, column);
}

QString Statement::text(int column) const
{
    const auto *p = reinterpret_cast<const char *>(sqlite3_column_text(m_stmt, column));
    return p ? QString::fromUtf8(p, sqlite3_column_bytes(m_stmt, column)) : QString();
}

QByteArray Statement::blob(int column) const
{
    const void *p = sqlite3_column_blob(m_stmt, column);
    return p ? QByteArray(static_cast<const char *>(p), sqlite3_column_bytes(m_stmt, column))
             : QByteArray();
}

bool Statement::isNull(int column) const
{
    return sqlite3_column_type(m_stmt, column) == SQLITE_NULL;
}

Transaction::Transaction(Database &db) : m_db(db), m_nested(db.inTransaction())
{
    if (!m_nested)
        m_db.followTestDiskFull();
    m_db.exec(m_nested ? "SAVEPOINT nested" : "BEGIN IMMEDIATE");
}

Transaction::~Transaction()
{
    if (!m_done) {
        try {
            m_db.exec(m_nested ? "ROLLBACK TO nested; RELEASE nested" : "ROLLBACK");
        } catch (...) {
            LoggedWhenRaised();
        }
    }
}

void Transaction::commit()
{
    m_db.exec(m_nested ? "RELEASE nested" : "COMMIT");
    m_done = true;
}

bool isOpenElsewhere(const QString &path)
{
    // The byte SQLite's unix VFS locks in the -shm file for as long as a connection is open:
    // after the 120 bytes of the WAL index header and the eight WAL locks.
    constexpr off_t DeadManSwitchByte = 120 + 8;
    const int fd = ::open(QFile::encodeName(path + QStringLiteral("-shm")).constData(),
                          O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = DeadManSwitchByte;
    lock.l_len = 1;
    const bool held = ::fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    ::close(fd);
    return held;
}

} // namespace mailstore
