#pragma once

#include "platform/Exception.h"

#include <QByteArray>
#include <QString>

#include <optional>

struct sqlite3;
struct sqlite3_stmt;

namespace mailstore {

// A failure of the store: a database that cannot be opened or read, an unknown entry id, a
// refused operation. The message says what and where.
class StoreError : public Exception {
public:
    using Exception::Exception;
};

// The store file could not be written for want of room or because the disk failed (SQLite's
// FULL and IOERR): the trouble is this computer's, not what was being written, which a later
// try with room may take.
class StoreUnwritable : public StoreError {
public:
    using StoreError::StoreError;
};

class Statement;

// The environment variable that tests set (to anything) to fill the disk of every store this
// process uses: from its next transaction on, a store's file refuses to grow (SQLite's
// max_page_count held at the pages it has), so that a write needing room fails with
// StoreUnwritable as on a full disk, while writes that fit in the pages it has still succeed.
// Unset, the stores grow again from their next transaction on. Read by the store connections of
// the mail-store module too, which the program loads with dlopen and which keeps its own copy
// of this code. Never set in production: without it no limit is applied.
inline constexpr char TestDiskFullVariable[] = "MAILSTORE_TEST_DISK_FULL";

// One connection to a store file: WAL journal, foreign keys on, a busy timeout so that two
// processes take turns instead of failing. Not shared between threads.
class Database {
public:
    // Opens (creating when `mode` says so) the file. Throws StoreError naming the file. A file
    // it creates is private to its owner (0600), and so are its -wal and -shm files.
    enum class OpenMode { Existing, CreateIfMissing };
    Database(const QString &path, OpenMode mode);
    ~Database();
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;

    // Runs statements that take no parameters (schema, pragmas). Throws StoreError.
    void exec(const char *sql);
    // A prepared statement; values reach it only through bind(). Throws StoreError.
    [[nodiscard]] Statement prepare(const char *sql);
    [[nodiscard]] qint64 lastInsertId() const;
    [[nodiscard]] int changes() const;
    // Changes when another connection has committed since the last call on this connection.
    [[nodiscard]] int dataVersion();
    // Whether a transaction is open on this connection.
    [[nodiscard]] bool inTransaction() const;
    [[nodiscard]] const QString &path() const { return m_path; }
    [[noreturn]] void fail(const QString &what) const;
    // Holds the file at its size while TestDiskFullVariable is set, lets it grow again once it
    // is not. Called when opening and before each outermost transaction. Throws StoreError.
    void followTestDiskFull();

private:
    sqlite3 *m_db = nullptr;
    QString m_path;
    bool m_heldFull = false;
    qint64 m_roomyPageCount = 0; // the limit before the test's full disk
};

class Statement {
public:
    Statement(Database &db, sqlite3_stmt *stmt) : m_db(&db), m_stmt(stmt) {}
    Statement(Statement &&o) noexcept;
    ~Statement();

    Statement &bind(int index, qint64 value);
    Statement &bind(int index, int value) { return bind(index, qint64(value)); }
    Statement &bind(int index, const QString &value);
    Statement &bind(int index, const QByteArray &value);
    Statement &bindNull(int index);
    // Advances to the next row; false when there is none. Throws StoreError.
    bool step();
    // Runs a statement that returns no rows.
    void run();
    void reset();

    [[nodiscard]] qint64 integer(int column) const;
    [[nodiscard]] QString text(int column) const;
    [[nodiscard]] QByteArray blob(int column) const;
    [[nodiscard]] bool isNull(int column) const;

private:
    Database *m_db;
    sqlite3_stmt *m_stmt;
};

// BEGIN IMMEDIATE … COMMIT; rolls back when destroyed uncommitted (an exception went through).
// Inside another transaction it is a savepoint of that one: its commit keeps its changes for the
// outer commit, and an exception undoes only its own changes.
class Transaction {
public:
    explicit Transaction(Database &db);
    ~Transaction();
    void commit();

private:
    Database &m_db;
    bool m_nested = false;
    bool m_done = false;
};

// Whether a process other than this one has the store file `path` open: every connection to a
// database in WAL mode holds a read lock on one byte of its -shm file while it is open (SQLite's
// unix "dead man switch"), which fcntl() shows to other processes. False when there is no -shm
// file or it cannot be read. Connections of this process are not seen.
[[nodiscard]] bool isOpenElsewhere(const QString &path);

} // namespace mailstore
