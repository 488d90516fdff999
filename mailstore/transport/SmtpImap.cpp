#include "mailstore/transport/SmtpImap.h"

#include "mailstore/transport/CurlSession.h"
#include "mailstore/transport/Password.h"
#include "mailstore/transport/Proxy.h"
#include "platform/Exception.h"

#include <QUrl>

#include <algorithm>

namespace mailstore {

namespace {

using curl::Protocol;
using curl::ServerUrl;
using curl::Session;

const QString Inbox = QStringLiteral("INBOX");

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
    return uids;
}

// Sends through SMTP and receives through IMAP. The whole INBOX of the IMAP account is this
// profile's incoming mail: every message there that is not marked \Deleted is new, and a message
// is marked \Deleted and expunged only after it is committed to the store.
class SmtpImapTransport final : public Transport {
public:
    explicit SmtpImapTransport(const Profile &profile)
        : m_smtp(ServerUrl::parse(profile.transport.smtpUrl, Protocol::Smtp)),
          m_imap(ServerUrl::parse(profile.transport.imapUrl, Protocol::Imap)),
          m_user(profile.transport.user),
          m_proxy(ProxySetting::parse(profile.transport.proxy).curlUrl()),
          m_login(profile.transport, secretServiceKey(profile.transport))
    {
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
        withSession(m_smtp, Protocol::Smtp,
                    [&](Session &smtp) { smtp.sendMail(from, recipients, mime); });
    }

    // A failing `accept` ends the pass here: the message stays on the server, unmarked.
    int receive(const std::function<bool(const QByteArray &raw)> &accept,
                const ProblemSink &) override
    {
        int accepted = 0;
        withSession(m_imap, Protocol::Imap, [&](Session &imap) {
            const auto expunge = [&] {
                (void)imap.imapCommand(Inbox, "EXPUNGE",
                                       QStringLiteral("removing the messages taken from INBOX"));
            };
            const QList<quint32> uids = searchResult(imap.imapCommand(
                Inbox, "UID SEARCH UNDELETED", QStringLiteral("looking for new mail in INBOX")));
            try {
                for (const quint32 uid : uids) {
                    if (!accept(imap.imapFetch(Inbox, uid)))
                        continue;
                    (void)imap.imapCommand(
                        Inbox,
                        "UID STORE " + QByteArray::number(uid) + " +FLAGS.SILENT (\\Deleted)",
                        QStringLiteral("marking message %1 of INBOX as taken").arg(uid));
                    ++accepted;
                }
            } catch (...) {
                // What was accepted is committed: take it off the server if it still answers,
                // else the next pass does (it is marked and no longer offered).
                try {
                    expunge();
                } catch (const TransportError &) {
                    LoggedWhenRaised();
                }
                throw;
            }
            expunge();
        });
        return accepted;
    }

private:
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
    QByteArray m_proxy;
    AccountLogin m_login;
};

} // namespace

std::unique_ptr<Transport> makeSmtpImapTransport(const Profile &profile)
{
    return std::make_unique<SmtpImapTransport>(profile);
}

} // namespace mailstore
