#include "mailstore/transport/LoginCheck.h"

#include "mailstore/transport/CurlSession.h"
#include "mailstore/transport/Proxy.h"

namespace mailstore {

namespace {

void logIn(curl::Session &session, const TransportSettings &settings, const QByteArray &secret)
{
    if (settings.oauth2TokenCommand.trimmed().isEmpty())
        session.setLogin(settings.user, secret);
    else
        session.setOAuth2Login(settings.user, secret,
                               settings.oauth2Mechanism.toUpper().toLatin1());
}

} // namespace

QString checkLogin(const TransportSettings &settings, const QByteArray &secret)
{
    try {
        if (settings.user.trimmed().isEmpty())
            return QStringLiteral("no user name is given");
        if (secret.isEmpty())
            return QStringLiteral("no password is given");
        const QByteArray proxy = ProxySetting::parse(settings.proxy).curlUrl();
        const curl::ServerUrl imapUrl =
            curl::ServerUrl::parse(settings.imapUrl, curl::Protocol::Imap);
        const curl::ServerUrl smtpUrl =
            curl::ServerUrl::parse(settings.smtpUrl, curl::Protocol::Smtp);
        {
            curl::Session imap(imapUrl, curl::Protocol::Imap, proxy);
            logIn(imap, settings, secret);
            (void)imap.imapCommand(QString(), "NOOP", QStringLiteral("the login test"));
        }
        curl::Session smtp(smtpUrl, curl::Protocol::Smtp, proxy);
        logIn(smtp, settings, secret);
        (void)smtp.smtpCommand("NOOP", QStringLiteral("the login test"));
        return {};
    } catch (const TransportError &e) {
        return e.message();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    }
}

} // namespace mailstore
