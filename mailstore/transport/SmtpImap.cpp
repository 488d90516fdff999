#include "mailstore/transport/SmtpImap.h"

#include "mailstore/transport/CurlSession.h"
#include "mailstore/transport/Password.h"
#include "mailstore/transport/Proxy.h"
#include "platform/AtomicFile.h"
#include "platform/Exception.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QUrl>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>

namespace mailstore {

namespace {

using curl::Protocol;
using curl::ServerUrl;
using curl::Session;
using Clock = std::chrono::steady_clock;

const QString Inbox = QStringLiteral("INBOX");
const QString StateFileName = QStringLiteral("imap-state.json");

// A message that failed this often (handing it to the store threw, or the process ended
// meanwhile) is set aside in the program's folder instead of being offered again.
constexpr int MaxAttempts = 2;
// UIDs per command, so that no command line grows past what servers accept.
constexpr qsizetype UidsPerCommand = 200;
// After a server's "not now" (SMTP 4xx), sending waits this long, doubling up to the most.
constexpr std::chrono::seconds FirstBackOff{60};
constexpr std::chrono::seconds MostBackOff{30 * 60};

// The UIDs of an untagged "* SEARCH 3 4 7" response, smallest (oldest) first.
QList<quint32> searchResult(const QByteArray &response)
{
    QList<quint32> uids;
    for (const QByteArray &line : response.split('\n')) {
        const QList<QByteArray> words = line.trimmed().split(' ');
        if (words.size() < 2 || words.at(0) != "*" || words.at(1).toUpper() != "SEARCH")
            continue;
        for (qsizetype i = 2; i < words.size(); ++i) {
            bool ok = false;
            const quint32 uid = words.at(i).toUInt(&ok);
            if (ok && uid > 0)
                uids.append(uid);
        }
    }
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    return uids;
}

// The value of `item` ("UIDNEXT", "UIDVALIDITY") in an untagged STATUS response; 0 without one.
quint32 statusItem(const QByteArray &response, const char *item)
{
    const QRegularExpression pattern(QStringLiteral(R"(\b%1\s+(\d+))").arg(QLatin1String(item)),
                                     QRegularExpression::CaseInsensitiveOption);
    return pattern.match(QString::fromLatin1(response)).captured(1).toUInt();
}

// The words of the untagged CAPABILITY response, in upper case.
QByteArrayList capabilities(const QByteArray &response)
{
    for (const QByteArray &line : response.split('\n')) {
        QByteArrayList words = line.trimmed().toUpper().split(' ');
        if (words.size() >= 2 && words.at(0) == "*" && words.at(1) == "CAPABILITY")
            return words.mid(2);
    }
    return {};
}

// "3,4,7" for a command; at most UidsPerCommand at a time (see uidBatches).
QByteArray uidSet(const QList<quint32> &uids)
{
    QByteArrayList numbers;
    for (const quint32 uid : uids)
        numbers.append(QByteArray::number(uid));
    return numbers.join(',');
}

QList<QList<quint32>> uidBatches(const QList<quint32> &uids)
{
    QList<QList<quint32>> batches;
    for (qsizetype i = 0; i < uids.size(); i += UidsPerCommand)
        batches.append(uids.mid(i, UidsPerCommand));
    return batches;
}

// A mailbox name as an IMAP quoted string. Profile::isImapFolderName keeps quotes and
// backslashes out of the program's folder name; INBOX needs none.
QByteArray quoted(const QString &mailbox)
{
    return '"' + mailbox.toUtf8() + '"';
}

// What the transport remembers between passes, in the profile (imap-state.json): per mailbox
// its UIDVALIDITY; for INBOX the last UID looked at, so that each message there is searched
// once; for the program's folder how often each message was handed to the store without
// success. A UIDVALIDITY that changed makes the remembered UIDs meaningless: they are dropped.
class ImapState {
public:
    explicit ImapState(QString path) : m_path(std::move(path)) { load(); }

    // Sets the UIDVALIDITY of `mailbox`; a new one forgets what was kept under the old.
    void validity(const QString &key, quint32 uidValidity)
    {
        QJsonObject box = m_state.value(key).toObject();
        if (quint32(box.value(u"uidvalidity").toInteger()) != uidValidity)
            box = QJsonObject{{QStringLiteral("uidvalidity"), qint64(uidValidity)}};
        m_state.insert(key, box);
    }
    [[nodiscard]] quint32 lastUid(const QString &key) const
    {
        return quint32(m_state.value(key).toObject().value(u"last").toInteger());
    }
    void setLastUid(const QString &key, quint32 uid)
    {
        QJsonObject box = m_state.value(key).toObject();
        box.insert(QStringLiteral("last"), qint64(uid));
        m_state.insert(key, box);
        save();
    }
    [[nodiscard]] int attempts(const QString &key, quint32 uid) const
    {
        return m_state.value(key)
            .toObject()
            .value(u"attempts")
            .toObject()
            .value(QString::number(uid))
            .toInt();
    }
    // Counts an attempt before the message is handed over (so that a crash counts too), or
    // forgets the count (`count` 0); written at once.
    void setAttempts(const QString &key, quint32 uid, int count)
    {
        QJsonObject box = m_state.value(key).toObject();
        QJsonObject attempts = box.value(u"attempts").toObject();
        if (count > 0)
            attempts.insert(QString::number(uid), count);
        else
            attempts.remove(QString::number(uid));
        box.insert(QStringLiteral("attempts"), attempts);
        m_state.insert(key, box);
        save();
    }

private:
    void load()
    {
        QFile file(m_path);
        if (file.open(QIODevice::ReadOnly) && file.size() < 1024 * 1024)
            m_state = QJsonDocument::fromJson(file.readAll()).object();
    }
    void save() const
    {
        // Losing it costs a search of INBOX from its start, and a repeat that the store
        // recognises: not worth failing a pass over.
        if (!writeFileAtomically(m_path, QJsonDocument(m_state).toJson(QJsonDocument::Compact),
                                 Durability::Unsynced))
            NoteInLog(QStringLiteral("Cannot write %1").arg(m_path));
    }

    QString m_path;
    QJsonObject m_state;
};

// Sends through SMTP and receives through IMAP, as a guest in a mailbox that a person also
// reads elsewhere: every message this transport sends carries the outer header OwnMailHeader;
// a receive pass moves the messages of INBOX that carry it into the program's own folder and
// takes them from there; nothing else in the account is read, flagged or removed.
class SmtpImapTransport final : public Transport {
public:
    explicit SmtpImapTransport(const Profile &profile)
        : m_smtp(ServerUrl::parse(profile.transport.smtpUrl, Protocol::Smtp)),
          m_imap(ServerUrl::parse(profile.transport.imapUrl, Protocol::Imap)),
          m_user(profile.transport.user), m_folder(profile.transport.imapFolder),
          m_maxPerMinute(std::max(1, profile.transport.maxMessagesPerMinute)),
          m_proxy(ProxySetting::parse(profile.transport.proxy).curlUrl()),
          m_login(profile.transport, secretServiceKey(profile.transport)),
          m_state(profile.directory + u'/' + StateFileName)
    {
        if (!Profile::isImapFolderName(m_folder))
            throw TransportError(
                QStringLiteral("The IMAP folder \"%1\" cannot hold the program's mail")
                    .arg(m_folder));
    }

    void send(const QByteArray &mime, const QString &from, const QStringList &recipients) override
    {
        try {
            if (recipients.isEmpty())
                throw TransportError(QStringLiteral("the message has no recipient"));
            checkMailboxAddress(from);
            for (const QString &to : recipients)
                checkMailboxAddress(to);
        } catch (const TransportError &e) {
            throw TransportError(
                QStringLiteral("Nothing sent through %1: %2").arg(m_smtp.shown, e.message()));
        }
        waitForTheLimit();
        try {
            withSession(m_smtp, Protocol::Smtp, [&](Session &smtp) {
                smtp.sendMail(from, recipients, markedAsOurs(mime));
            });
        } catch (const TransportDeferred &e) {
            const auto wait = m_backOff.count() ? m_backOff : FirstBackOff;
            m_backOff = std::min(MostBackOff, wait * 2);
            throw TransportDeferred(e.message(), wait);
        }
        m_backOff = {};
        m_sentAt.push_back(Clock::now());
    }

    // Moves our messages from INBOX into the own folder, then offers each there, oldest first.
    // One that `accept` throws for twice (or that was being handed over when the process ended)
    // is set aside: flagged in the own folder and reported, and the pass goes on.
    int receive(const std::function<bool(const QByteArray &raw)> &accept,
                const ProblemSink &problem, const Lookahead &ahead = {}) override
    {
        int accepted = 0;
        withSession(m_imap, Protocol::Imap, [&](Session &imap) {
            const QByteArrayList caps = capabilities(
                imap.imapCommand({}, "CAPABILITY", QStringLiteral("asking what it can")));
            const bool canMove = caps.contains("MOVE");
            const bool uidPlus = caps.contains("UIDPLUS");
            ensureFolder(imap);
            collectFromInbox(imap, canMove, uidPlus);
            accepted = takeFromFolder(imap, uidPlus, accept, problem, ahead);
        });
        return accepted;
    }

private:
    // The header that marks the program's mail on the server, outside any encryption.
    static constexpr const char *OwnMailHeader = "Quorvel-Mail";

    // `mime` with OwnMailHeader as its first line, unless it has it already.
    static QByteArray markedAsOurs(const QByteArray &mime)
    {
        const QByteArray line = QByteArray(OwnMailHeader) + ": 1\r\n";
        return mime.startsWith(line) ? mime : line + mime;
    }

    // Holds a message back when the profile's limit of messages a minute is reached.
    void waitForTheLimit()
    {
        const auto now = Clock::now();
        while (!m_sentAt.empty() && now - m_sentAt.front() >= std::chrono::minutes(1))
            m_sentAt.pop_front();
        if (qsizetype(m_sentAt.size()) < m_maxPerMinute)
            return;
        const auto wait = std::chrono::ceil<std::chrono::seconds>(m_sentAt.front() +
                                                                  std::chrono::minutes(1) - now);
        throw TransportDeferred(
            QStringLiteral("%1 messages a minute is the most this account sends")
                .arg(m_maxPerMinute),
            std::max(std::chrono::seconds(1), wait));
    }

    // Creates the own folder when the account has none (once for the life of the transport).
    void ensureFolder(Session &imap)
    {
        if (m_folderKnown)
            return;
        const QByteArray list =
            imap.imapCommand({}, "LIST \"\" " + quoted(m_folder),
                             QStringLiteral("looking for the folder %1").arg(m_folder));
        if (!list.contains("* LIST"))
            (void)imap.imapCommand({}, "CREATE " + quoted(m_folder),
                                   QStringLiteral("creating the folder %1").arg(m_folder));
        m_folderKnown = true;
    }

    // Moves the messages of INBOX that carry OwnMailHeader and arrived since the last pass into
    // the own folder: UID MOVE, else UID COPY, then \Deleted and UID EXPUNGE of exactly those
    // UIDs (without UIDPLUS they stay marked for the person's own program to expunge).
    void collectFromInbox(Session &imap, bool canMove, bool uidPlus)
    {
        const QByteArray status = imap.imapCommand({}, "STATUS INBOX (UIDNEXT UIDVALIDITY)",
                                                   QStringLiteral("asking for new mail in INBOX"));
        const quint32 next = statusItem(status, "UIDNEXT");
        const quint32 validity = statusItem(status, "UIDVALIDITY");
        if (next == 0 || validity == 0)
            throw TransportError(
                QStringLiteral("%1 did not say where INBOX stands").arg(m_imap.shown));
        m_state.validity(Inbox, validity);
        const quint32 from = m_state.lastUid(Inbox) + 1;
        if (from >= next)
            return;
        const QByteArray range = QByteArray::number(from) + ':' + QByteArray::number(next - 1);
        const QList<quint32> ours = searchResult(imap.imapCommand(
            Inbox, "UID SEARCH UID " + range + " HEADER " + OwnMailHeader + " \"1\"",
            QStringLiteral("looking for the program's mail in INBOX")));
        for (const QList<quint32> &batch : uidBatches(ours)) {
            const QByteArray set = uidSet(batch);
            if (canMove) {
                (void)imap.imapCommand(Inbox, "UID MOVE " + set + ' ' + quoted(m_folder),
                                       QStringLiteral("moving mail into %1").arg(m_folder));
                continue;
            }
            (void)imap.imapCommand(Inbox, "UID COPY " + set + ' ' + quoted(m_folder),
                                   QStringLiteral("copying mail into %1").arg(m_folder));
            (void)imap.imapCommand(Inbox, "UID STORE " + set + " +FLAGS.SILENT (\\Deleted)",
                                   QStringLiteral("marking the copied mail in INBOX"));
            if (uidPlus)
                (void)imap.imapCommand(Inbox, "UID EXPUNGE " + set,
                                       QStringLiteral("removing the copied mail from INBOX"));
        }
        m_state.setLastUid(Inbox, next - 1);
    }

    int takeFromFolder(Session &imap, bool uidPlus,
                       const std::function<bool(const QByteArray &raw)> &accept,
                       const ProblemSink &problem, const Lookahead &ahead)
    {
        const QByteArray status =
            imap.imapCommand({}, "STATUS " + quoted(m_folder) + " (UIDVALIDITY)",
                             QStringLiteral("asking for the state of %1").arg(m_folder));
        m_state.validity(m_folder, statusItem(status, "UIDVALIDITY"));
        // Flagged: set aside earlier (a person who clears the flag has it tried again).
        const QList<quint32> uids =
            searchResult(imap.imapCommand(m_folder, "UID SEARCH UNDELETED UNFLAGGED",
                                          QStringLiteral("looking for mail in %1").arg(m_folder)));
        QList<quint32> taken;
        const auto removeTaken = [&] {
            if (taken.isEmpty())
                return;
            // Only ours are in the own folder, so a plain EXPUNGE there touches nothing of the
            // person's; UID EXPUNGE where the server has it leaves other clients' marks alone.
            for (const QList<quint32> &batch : uidBatches(taken))
                (void)imap.imapCommand(
                    m_folder, uidPlus ? "UID EXPUNGE " + uidSet(batch) : "EXPUNGE",
                    QStringLiteral("removing the mail taken from %1").arg(m_folder));
            taken.clear();
        };
        const auto markTaken = [&](quint32 uid) {
            (void)imap.imapCommand(
                m_folder, "UID STORE " + QByteArray::number(uid) + " +FLAGS.SILENT (\\Deleted)",
                QStringLiteral("marking message %1 of %2 as taken").arg(uid).arg(m_folder));
            taken.append(uid);
        };
        // With a lookahead, messages are fetched and told of before their turn (lookaheadWindow),
        // each attempt counted as it is fetched: whatever opens it early may end the process.
        const qsizetype window = lookaheadWindow(ahead);
        qint64 earlyBytes = 0;
        struct Fetched {
            QByteArray raw;
            int attempts = 0; // before this one
        };
        std::map<qsizetype, Fetched> early;
        qsizetype told = 0;
        const auto untold = qScopeGuard([&] {
            for (const auto &[index, f] : early)
                m_state.setAttempts(m_folder, uids.at(index), f.attempts);
        });
        int accepted = 0;
        try {
            for (qsizetype i = 0; i < uids.size(); ++i) {
                for (told = std::max(told, i);
                     told < std::min(uids.size(), i + window) && earlyBytes < LookaheadBytes;
                     ++told) {
                    const int before = m_state.attempts(m_folder, uids.at(told));
                    if (before >= MaxAttempts)
                        continue;
                    Fetched f{imap.imapFetch(m_folder, uids.at(told)), before};
                    m_state.setAttempts(m_folder, uids.at(told), before + 1);
                    ahead(f.raw);
                    earlyBytes += f.raw.size();
                    early.emplace(told, std::move(f));
                }
                const quint32 uid = uids.at(i);
                QByteArray raw;
                int attempts = 0;
                if (const auto it = early.find(i); it != early.end()) {
                    earlyBytes -= it->second.raw.size();
                    raw = std::move(it->second.raw);
                    attempts = it->second.attempts;
                    early.erase(it);
                } else {
                    attempts = m_state.attempts(m_folder, uid);
                    if (attempts >= MaxAttempts) {
                        setAside(imap, uid, problem);
                        continue;
                    }
                    raw = imap.imapFetch(m_folder, uid);
                    m_state.setAttempts(m_folder, uid, attempts + 1);
                }
                bool committed = false;
                try {
                    committed = accept(raw);
                } catch (const Exception &e) {
                    problem(QStringLiteral("Message %1 of %2 on %3 could not be taken (attempt "
                                           "%4 of %5): %6")
                                .arg(uid)
                                .arg(m_folder, m_imap.shown)
                                .arg(attempts + 1)
                                .arg(MaxAttempts)
                                .arg(e.message()));
                    if (attempts + 1 >= MaxAttempts)
                        setAside(imap, uid, problem);
                    continue;
                }
                m_state.setAttempts(m_folder, uid, 0);
                if (!committed)
                    continue;
                markTaken(uid);
                ++accepted;
            }
        } catch (...) {
            // What was accepted is committed: take it off the server if it still answers, else
            // the next pass does (it is marked and no longer offered).
            try {
                removeTaken();
            } catch (const TransportError &) {
                LoggedWhenRaised();
            }
            throw;
        }
        removeTaken();
        return accepted;
    }

    // Flags the message in the own folder and forgets its attempts, so that it is never offered
    // again unless a person clears the flag.
    void setAside(Session &imap, quint32 uid, const ProblemSink &problem)
    {
        (void)imap.imapCommand(
            m_folder, "UID STORE " + QByteArray::number(uid) + " +FLAGS.SILENT (\\Flagged)",
            QStringLiteral("setting message %1 of %2 aside").arg(uid).arg(m_folder));
        m_state.setAttempts(m_folder, uid, 0);
        problem(QStringLiteral("Message %1 of %2 on %3 failed %4 times and is set aside there "
                               "(flagged; clear the flag to have it tried again)")
                    .arg(uid)
                    .arg(m_folder, m_imap.shown)
                    .arg(MaxAttempts));
    }

    // Runs `work` over a session with `server`, logged in as the profile's user. A refused login
    // forgets the secret, so that the next pass asks for it again; a refused OAuth2 token that
    // its source replaces at once with another is tried once more straight away (a token runs
    // out while the program waits between passes; the login fails before `work` did anything).
    template<typename Work>
    void withSession(const ServerUrl &server, Protocol protocol, Work &&work)
    {
        for (bool retried = false;; retried = true) {
            Session session(server, protocol, m_proxy);
            const MailService service =
                protocol == Protocol::Smtp ? MailService::Smtp : MailService::Imap;
            if (!m_user.isEmpty()) {
                const QByteArray secret = loginSecret(server, service);
                if (m_login.method() == LoginMethod::OAuth2)
                    session.setOAuth2Login(m_user, secret, m_login.oauth2Mechanism());
                else
                    session.setLogin(m_user, secret);
            }
            try {
                work(session);
                return;
            } catch (const TransportError &) {
                if (!session.loginRefused())
                    throw;
                if (retried) {
                    m_login.forget();
                    throw;
                }
                if (m_login.refused(service) != LoginRetry::Now)
                    throw;
            }
        }
    }

    [[nodiscard]] QByteArray loginSecret(const ServerUrl &server, MailService service)
    {
        try {
            return m_login.secret(service);
        } catch (const TransportError &e) {
            throw TransportError(
                QStringLiteral("cannot log in to %1: %2").arg(server.shown, e.message()));
        }
    }

    ServerUrl m_smtp;
    ServerUrl m_imap;
    QString m_user;
    QString m_folder;
    int m_maxPerMinute;
    QByteArray m_proxy;
    AccountLogin m_login;
    ImapState m_state;
    bool m_folderKnown = false;
    std::deque<Clock::time_point> m_sentAt; // within the last minute
    std::chrono::seconds m_backOff{0};
};

} // namespace

std::unique_ptr<Transport> makeSmtpImapTransport(const Profile &profile)
{
    return std::make_unique<SmtpImapTransport>(profile);
}

} // namespace mailstore
