// Pickup from the post office when new/ holds something that must not be read or cannot be
// taken: the file goes to the quarantine folder, the pass names it, and the mail behind it
// still arrives.

#include "mailstore/transport/Mime.h"
#include "mailstore/transport/PostOffice.h"
#include "mailstore/transport/SendReceive.h"
#include "support/TestProfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <fcntl.h>
#include <future>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace mailstore;

namespace {

// What lies in new/ instead of a message file.
enum class Planted {
    // Each value is one row of neverRead_data. Only Oversized is a regular file, and it is one
    // byte too large; every other value leaves an entry in new/ that is not a regular file at all.
    Oversized,
    LinkToMessage,
    DanglingLink,
    EmptyFifo,
    FifoWithMessage,
    Socket,
    Directory
};

// The largest message file the test profile takes.
constexpr qint64 Limit = 2048;

// Mail from outside, as a file in new/ holds it. `subject` is also the Message-ID's left part.
QByteArray message(const QString &subject, qsizetype size = 0)
{
    QByteArray m =
        QStringLiteral("From: carla@elsewhere.test\r\nTo: ben@example.test\r\n"
                       "Subject: %1\r\nMessage-ID: <%1@elsewhere.test>\r\n\r\nHello.\r\n")
            .arg(subject)
            .toUtf8();
    // Padding with 'x' after the body brings the result to exactly `size` bytes when `size` is
    // larger than the headers and body. A smaller `size` leaves the message as it is, so
    // message(s, Limit) is 2048 bytes and message(s, Limit + 1) is 2049.
    if (m.size() < size)
        m.append(QByteArray(size - m.size(), 'x'));
    return m;
}

// What a path names, not following a symbolic link.
mode_t kindOf(const QString &path)
{
    struct stat st {};
    // lstat is used, so a symbolic link reports S_IFLNK rather than its target's type. A path that
    // cannot be examined gives 0, which equals no file type, so a comparison against a recorded
    // kind fails.
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & S_IFMT : 0;
}

// Permission, set-id and sticky bits of a path, without following a link, or 0 when lstat fails;
// the tests use it to expect 0700 on the quarantine folder.
mode_t permissionsOf(const QString &path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A Unix socket file at `path` (nobody listens).
bool makeSocketFile(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un address{};
    // sun_path needs room for the name and a terminating NUL, so a name exactly as long as
    // sun_path is refused too. The zeroed address supplies the NUL after the copy.
    if (size_t(name.size()) >= sizeof(address.sun_path))
        return false;
    address.sun_family = AF_UNIX;
    std::copy(name.begin(), name.end(), address.sun_path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const bool bound =
        fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    // bind has already created the socket file, and closing the descriptor leaves that file in the
    // directory, which is all the test needs.
    if (fd >= 0)
        ::close(fd);
    return bound;
}

// The post office as the pass sees it, with a store that refuses every message whose subject
// begins with "refused" (as a failing parser or store would), and the subjects offered so far.
class Watched final : public Transport {
public:
    // Holds the inner transport by reference, so the inner one must outlive it; Ben declares
    // postOffice before transport, so transport is destroyed first.
    explicit Watched(Transport &inner) : m_inner(inner) {}
    void send(const QByteArray &mime, const QString &from, const QStringList &to) override
    {
        m_inner.send(mime, from, to);
    }
    int receive(const std::function<bool(const QByteArray &raw)> &accept,
                const ProblemSink &problem, const Lookahead &ahead = {}) override
    {
        // Each raw message is parsed before the real accept sees it, so `offered` lists only what
        // reached the store, never entries the post office set aside unread. A subject starting
        // with "refused" throws out of accept, and the inner receive sees that as a failed take.
        return m_inner.receive(
            [&](const QByteArray &raw) {
                const QString subject =
                    Mime::parse(raw, QDateTime::currentDateTimeUtc()).message.subject;
                offered.append(subject);
                if (subject.startsWith(u"refused"))
                    throw StoreError(QStringLiteral("the store refuses it"));
                return accept(raw);
            },
            problem, ahead);
    }

    // Subjects in the order they were offered, across all passes, with repeats kept; a message
    // offered again at a later pass appears again.
    QStringList offered;

private:
    Transport &m_inner;
};

// Ben's computer: a profile with the small limit, its store and its pickup.
struct Ben {
    Profile profile;
    std::unique_ptr<Store> store;
    std::unique_ptr<Transport> postOffice;
    std::unique_ptr<Watched> transport;
    QString incoming;
    QString quarantine;

    // The profile is saved with the 2048-byte limit and loaded back, so the pass works on a
    // profile read from disk with that limit in it.
    explicit Ben(const QTemporaryDir &dir)
    {
        Profile made = makeTestProfile(dir, QStringLiteral("ben"));
        made.transport.maxMessageSize = Limit;
        made.save();
        profile = Profile::load(made.directory);
        store = Store::open(profile.storePaths().first());
        postOffice = makeTransport(profile);
        transport = std::make_unique<Watched>(*postOffice);
        // incoming is the new/ directory that drop() writes into, and quarantine is where the
        // pickup moves entries it will not or cannot take.
        const auto &po = static_cast<PostOffice &>(*postOffice);
        incoming = po.incomingDirectory();
        quarantine = po.quarantineDirectory();
    }

    [[nodiscard]] PassReport pass() const
    {
        // A receive-only pass that goes through Watched, so every message it offers to the store
        // is recorded in `offered`.
        return runSendReceive(profile, *store, *transport, nullptr, Direction::Receive);
    }
    [[nodiscard]] QString inNew(const QString &name) const { return incoming + u'/' + name; }
    [[nodiscard]] bool drop(const QString &name, const QByteArray &content) const
    {
        QFile file(inNew(name));
        // NewOnly fails if the name already exists, so a drop never overwrites an entry; a short
        // write also gives false.
        return file.open(QIODevice::NewOnly) && file.write(content) == content.size();
    }
    [[nodiscard]] QStringList inbox() const
    {
        QStringList subjects;
        for (const MessageSummary &m : store->list(store->defaultFolder(olFolderInbox)->id))
            subjects << m.subject;
        return subjects;
    }
    // System and Hidden make FIFOs, sockets, broken links and dot-names show up, which AllEntries
    // alone would not list. Sorting by name keeps the list comparisons deterministic.
    [[nodiscard]] static QStringList entries(const QString &directory)
    {
        return QDir(directory).entryList(
            QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    }
    [[nodiscard]] QStringList waiting() const { return entries(incoming); }
    [[nodiscard]] QStringList quarantined() const { return entries(quarantine); }
};

// Ben's pass, on a thread of its own. A pickup that waits on the FIFO at `fifo` (for a writer to
// come) is released after a minute, and there is no report.
std::optional<PassReport> passNotWaitingOn(const Ben &ben, const QString &fifo)
{
    // The pass runs on its own thread so this one can time out. The lambda holds ben by reference,
    // which is why every path below waits for the pass to end before returning.
    auto pass = std::async(std::launch::async, [&ben] { return ben.pass(); });
    if (pass.wait_for(std::chrono::minutes(1)) == std::future_status::ready)
        return pass.get();
    // A non-blocking open for writing succeeds only while some reader has the FIFO open. If the
    // pickup is stuck in open(), this releases it, and closing at once hands it end of file. With
    // no reader the open fails and nothing else happens.
    const int writer = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0)
        ::close(writer);
    pass.wait();
    // No report means the pickup had blocked on the FIFO; the caller turns this into a failure.
    return std::nullopt;
}

QString quarantinedText(const QString &name, const QString &reason)
{
    // The exact error line a pass reports for one quarantined entry, e.g. "Quarantined 1.bad from
    // the post office: it is a symbolic link".
    return QStringLiteral("Quarantined %1 from the post office: %2").arg(name, reason);
}

} // namespace

class TestPostOffice : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;

private slots:
    void init()
    {
        // A fresh temporary directory for every test function and every data row, so each Ben
        // starts with an empty new/, store and quarantine; the previous directory is removed when
        // the pointer is replaced.
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
    }

    void neverRead_data()
    {
        QTest::addColumn<Planted>("planted");
        QTest::addColumn<QString>("reason");
        // The 2048 in this reason must match Limit, since the test profile's maximum message size
        // is set from it.
        QTest::newRow("one byte over the limit")
            << Planted::Oversized << QStringLiteral("it is larger than 2048 bytes");
        QTest::newRow("symbolic link to a message")
            << Planted::LinkToMessage << QStringLiteral("it is a symbolic link");
        QTest::newRow("symbolic link to nothing")
            << Planted::DanglingLink << QStringLiteral("it is a symbolic link");
        QTest::newRow("fifo nobody writes to")
            << Planted::EmptyFifo << QStringLiteral("it is not a regular file");
        QTest::newRow("fifo holding a message")
            << Planted::FifoWithMessage << QStringLiteral("it is not a regular file");
        QTest::newRow("socket") << Planted::Socket << QStringLiteral("it is not a regular file");
        QTest::newRow("directory")
            << Planted::Directory << QStringLiteral("it is not a regular file");
    }
    // Plants one bad entry as 1.bad plus a good message, runs a pass, and checks that only the
    // good message was offered, the bad entry was moved unchanged, and a second pass ignores it.
    void neverRead()
    {
        QFETCH(Planted, planted);
        QFETCH(QString, reason);
        const Ben ben(*m_dir);
        const QString bad = QStringLiteral("1.bad");
        const QString path = ben.inNew(bad);
        // Limit + 1 = 2049 bytes, one over the largest size the profile takes.
        const QByteArray oversized = message(QStringLiteral("oversized"), Limit + 1);
        // The link's target lies in the temporary directory, outside new/, so following the link
        // would read a message that was never delivered there.
        const QString target = m_dir->filePath(QStringLiteral("outside.eml"));
        const QByteArray outside = message(QStringLiteral("via-the-link"));
        // -1 means no writer is open; only the FifoWithMessage row sets it.
        int fifoWriter = -1;
        switch (planted) {
        case Planted::Oversized:
            QVERIFY(ben.drop(bad, oversized));
            break;
        case Planted::LinkToMessage: {
            QFile file(target);
            QVERIFY(file.open(QIODevice::NewOnly));
            QCOMPARE(file.write(outside), outside.size());
            file.close();
            QVERIFY(QFile::link(target, path));
            break;
        }
        case Planted::DanglingLink:
            // The link points to a name that is never created, so it dangles.
            QVERIFY(QFile::link(m_dir->filePath(QStringLiteral("nothing")), path));
            break;
        case Planted::EmptyFifo:
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
            break;
        case Planted::FifoWithMessage:
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
            // A writer that keeps the FIFO open with a message in it: a reader that opened it
            // would take the bytes and then wait for more forever.
            fifoWriter = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NONBLOCK);
            QVERIFY(fifoWriter >= 0);
            QCOMPARE(::write(fifoWriter, outside.constData(), size_t(outside.size())),
                     ssize_t(outside.size()));
            break;
        case Planted::Socket:
            QVERIFY(makeSocketFile(path));
            break;
        case Planted::Directory:
            QVERIFY(QDir().mkdir(path));
            break;
        }
        // The writer stays open through the pass and the checks below, which read the leftover
        // bytes back through it. The guard closes it on every exit, including a failed check.
        const auto closeWriter = qScopeGuard([fifoWriter] {
            if (fifoWriter >= 0)
                ::close(fifoWriter);
        });
        // The kind is recorded before the pass, so after the move the quarantined entry can be
        // checked as the same link, FIFO, socket, directory or regular file.
        const mode_t kind = kindOf(path);
        QVERIFY(ben.drop(QStringLiteral("2.good"), message(QStringLiteral("after-the-bad-one"))));

        const std::optional<PassReport> finished = passNotWaitingOn(ben, path);
        QVERIFY2(finished, "the pickup waited on the FIFO");
        const PassReport &report = *finished;
        // Exactly one error, naming the bad entry and the reason for its row.
        QCOMPARE(report.errors, QStringList{quarantinedText(bad, reason)});
        QCOMPARE(report.received, 1);
        // The bad entry never reached accept, not even as a parse attempt.
        QCOMPARE(ben.transport->offered, QStringList{"after-the-bad-one"});
        QCOMPARE(ben.inbox(), QStringList{"after-the-bad-one"});
        // new/ ends empty: the good message was taken and the bad entry moved out.
        QCOMPARE(ben.waiting(), QStringList{});
        QCOMPARE(ben.quarantined(), QStringList{bad});
        QCOMPARE(permissionsOf(ben.quarantine), mode_t(0700));
        const QString kept = ben.quarantine + u'/' + bad;
        QCOMPARE(kindOf(kept), kind); // moved as it was, never replaced by a copy

        switch (planted) {
        case Planted::Oversized: {
            QFile file(kept);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), oversized);
            break;
        }
        case Planted::LinkToMessage: {
            QCOMPARE(QFileInfo(kept).symLinkTarget(), target);
            QFile file(target);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), outside);
            break;
        }
        case Planted::FifoWithMessage: {
            // Every byte is still in the pipe: nobody read from it.
            QByteArray left(outside.size() + 1, '\0');
            // fifoWriter was opened read-write, so it can drain the pipe, and O_NONBLOCK makes an
            // empty pipe return -1 instead of blocking. The buffer is one byte larger, so a result
            // of exactly outside.size() also shows nothing extra was there.
            QCOMPARE(::read(fifoWriter, left.data(), size_t(left.size())), ssize_t(outside.size()));
            QCOMPARE(left.left(outside.size()), outside);
            break;
        }
        case Planted::DanglingLink:
        case Planted::EmptyFifo:
        case Planted::Socket:
        case Planted::Directory:
            break;
        }

        // Set aside for good: the next pass neither sees it nor reports it again.
        const PassReport next = ben.pass();
        QVERIFY2(next.ok(), qPrintable(next.summary()));
        // Nothing is received on the second pass, and the quarantine still holds just the one
        // entry.
        QCOMPARE(next.received, 0);
        QCOMPARE(ben.quarantined(), QStringList{bad});
    }

    // message(..., Limit) is exactly 2048 bytes and is taken, so the limit is inclusive: only a
    // larger file is quarantined.
    void aMessageOfExactlyTheLimitArrives()
    {
        const Ben ben(*m_dir);
        QVERIFY(ben.drop(QStringLiteral("1.full"), message(QStringLiteral("full"), Limit)));
        const PassReport report = ben.pass();
        QVERIFY2(report.ok(), qPrintable(report.summary()));
        QCOMPARE(report.received, 1);
        QCOMPARE(ben.inbox(), QStringList{"full"});
        QCOMPARE(ben.quarantined(), QStringList{});
    }

    // Both files are 1.big, of 2049 and 2050 bytes. The second one quarantined is stored as
    // 1.big.1 instead of replacing the first, and both keep their bytes.
    void aSecondFileOfTheSameNameIsKeptBeside()
    {
        const Ben ben(*m_dir);
        const QString name = QStringLiteral("1.big");
        const QByteArray first = message(QStringLiteral("first"), Limit + 1);
        const QByteArray second = message(QStringLiteral("second"), Limit + 2);
        QVERIFY(ben.drop(name, first));
        QCOMPARE(ben.pass().errors.size(), 1);
        QVERIFY(ben.drop(name, second));
        QCOMPARE(ben.pass().errors, QStringList{quarantinedText(
                                        name, QStringLiteral("it is larger than 2048 bytes"))});
        QCOMPARE(ben.quarantined(), QStringList({name, name + ".1"}));
        const QList<std::pair<QString, QByteArray>> kept{{name, first}, {name + ".1", second}};
        for (const auto &[keptName, content] : kept) {
            QFile file(ben.quarantine + u'/' + keptName);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), content);
        }
    }

    // Watched throws for the subject "refused", so every take of 1.refused fails. After the first
    // pass there have been 1 failure, and the loop adds MaxFailedAttempts - 2 more. The pass
    // called "second" is therefore attempt MaxFailedAttempts; with 3, attempts 1 and 2 leave the
    // file in new/ and attempt 3 quarantines it.
    void aMessageThatFailsTwiceIsQuarantined()
    {
        const Ben ben(*m_dir);
        const QString bad = QStringLiteral("1.refused");
        QVERIFY(ben.drop(bad, message(QStringLiteral("refused"))));
        QVERIFY(ben.drop(QStringLiteral("2.good"), message(QStringLiteral("first-good"))));

        const PassReport first = ben.pass();
        QCOMPARE(first.errors,
                 QStringList{"Could not take 1.refused from the post office (it is "
                             "offered again at the next pass): the store refuses it"});
        QCOMPARE(first.received, 1);
        QCOMPARE(ben.inbox(), QStringList{"first-good"});
        // A failed take leaves the file in new/ for the next pass, and nothing is quarantined yet.
        QCOMPARE(ben.waiting(), QStringList{bad});
        QCOMPARE(ben.quarantined(), QStringList{});

        // The first pass offered the refused message before first-good; each later failing pass
        // offers only "refused", since first-good is already taken.
        QStringList offered{"refused", "first-good"};
        for (int attempt = 2; attempt < PostOffice::MaxFailedAttempts; ++attempt) {
            QCOMPARE(ben.pass().errors, first.errors);
            offered << "refused";
        }
        // A good message that arrives after the bad one.
        QVERIFY(ben.drop(QStringLiteral("3.good"), message(QStringLiteral("second-good"))));
        const PassReport second = ben.pass();
        QCOMPARE(second.errors,
                 QStringList{quarantinedText(bad, QStringLiteral("it could not be taken in %1 "
                                                                 "attempts, the last one failed "
                                                                 "with: the store refuses it")
                                                      .arg(PostOffice::MaxFailedAttempts))});
        QCOMPARE(second.received, 1);
        QCOMPARE(ben.inbox(), QStringList({"first-good", "second-good"}));
        QCOMPARE(ben.waiting(), QStringList{});
        QCOMPARE(ben.quarantined(), QStringList{bad});

        const PassReport third = ben.pass();
        QVERIFY2(third.ok(), qPrintable(third.summary()));
        // The third pass adds nothing: the last two entries come from the quarantining pass, which
        // offered "refused" once more before giving up, and then second-good.
        QCOMPARE(ben.transport->offered, offered + QStringList({"refused", "second-good"}));
    }

    // StoreUnwritable is thrown instead of StoreError, and 2 × MaxFailedAttempts offers still
    // quarantine nothing, so a full store is not counted as a failed attempt. The post office is
    // called directly, bypassing Watched and the pass, and each problem goes to the note callback.
    void aFullStoreDoesNotUseUpAttempts()
    {
        const Ben ben(*m_dir);
        QVERIFY(ben.drop(QStringLiteral("1.full"), message(QStringLiteral("waits"))));
        QStringList problems;
        const auto note = [&](const QString &problem) { problems << problem; };
        const auto full = [](const QByteArray &) -> bool {
            throw StoreUnwritable(QStringLiteral("database or disk is full"));
        };
        for (int offer = 0; offer < 2 * PostOffice::MaxFailedAttempts; ++offer)
            QCOMPARE(ben.postOffice->receive(full, note), 0);
        QCOMPARE(problems.size(), 2 * PostOffice::MaxFailedAttempts);
        QVERIFY2(problems.first().contains(QStringLiteral("database or disk is full")),
                 qPrintable(problems.first()));
        QCOMPARE(ben.quarantined(), QStringList{});
        // Once there is room it arrives.
        const PassReport report = ben.pass();
        QVERIFY2(report.ok(), qPrintable(report.summary()));
        QCOMPARE(ben.inbox(), QStringList{"waits"});
    }

    // An accept that returns false declines the message: receive reports 0 taken, notes no
    // problem, and leaves the file in new/ for a later pass, which then delivers it.
    void aDeclinedMessageIsNotAFailure()
    {
        const Ben ben(*m_dir);
        QVERIFY(ben.drop(QStringLiteral("1.later"), message(QStringLiteral("later"))));
        QStringList problems;
        const auto note = [&](const QString &problem) { problems << problem; };
        for (int offer = 0; offer < 3; ++offer)
            QCOMPARE(ben.postOffice->receive([](const QByteArray &) { return false; }, note), 0);
        QCOMPARE(problems, QStringList{});
        QCOMPARE(ben.waiting(), QStringList{"1.later"});
        const PassReport report = ben.pass();
        QVERIFY2(report.ok(), qPrintable(report.summary()));
        QCOMPARE(ben.inbox(), QStringList{"later"});
        QCOMPARE(ben.quarantined(), QStringList{});
    }

    // Each run of the DYING_PICKUP program is expected to write the crashing message to standard
    // output and exit normally with code 3. After MaxFailedAttempts runs, the next pass
    // quarantines 1.crash without offering it. The reason has no "last one failed with" part,
    // because no failure message was recorded.
    void aMessageThatEndsTheProcessTwiceIsQuarantinedUnread()
    {
        const Ben ben(*m_dir);
        const QString bad = QStringLiteral("1.crash");
        const QByteArray crashing = message(QStringLiteral("crashes"));
        QVERIFY(ben.drop(bad, crashing));
        QVERIFY(ben.drop(QStringLiteral("2.good"), message(QStringLiteral("after-the-crashes"))));
        for (int run = 1; run <= PostOffice::MaxFailedAttempts; ++run) {
            QProcess pickup;
            pickup.start(QStringLiteral(DYING_PICKUP), {ben.profile.directory});
            // Allows each helper run one minute to finish.
            QVERIFY(pickup.waitForFinished(60000));
            const QByteArray where =
                "run " + QByteArray::number(run) + ": " + pickup.readAllStandardError();
            QVERIFY2(pickup.exitStatus() == QProcess::NormalExit && pickup.exitCode() == 3,
                     where.constData());
            QCOMPARE(pickup.readAllStandardOutput(), crashing);
        }
        // The runs took nothing: both the crashing message and 2.good are still in new/.
        QCOMPARE(ben.waiting(), QStringList({bad, "2.good"}));

        const PassReport report = ben.pass();
        QCOMPARE(report.errors, QStringList{quarantinedText(
                                    bad, QStringLiteral("it could not be taken in %1 attempts")
                                             .arg(PostOffice::MaxFailedAttempts))});
        QCOMPARE(report.received, 1);
        // Only the good message was offered; the crashing one was quarantined without being parsed
        // by Watched.
        QCOMPARE(ben.transport->offered, QStringList{"after-the-crashes"});
        QCOMPARE(ben.inbox(), QStringList{"after-the-crashes"});
        QCOMPARE(ben.quarantined(), QStringList{bad});
        QFile kept(ben.quarantine + u'/' + bad);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), crashing);
    }
};

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestPostOffice)
#include "tst_postoffice.moc"
