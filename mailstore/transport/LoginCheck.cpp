/*
 * Tests a login against both the IMAP and the SMTP server of the settings, returning an empty
 * string on success or a message saying what failed. Both public functions go through check, which
 * parses the URLs and proxy, logs in to IMAP and sends NOOP, then does the same for SMTP. They
 * differ in where the secret comes from: a given secret, with the method set by whether an OAuth2
 * token command is configured, or the account's stored login per service.
 */
#include "mailstore/transport/LoginCheck.h"

#include "mailstore/transport/CurlSession.h"
#include "mailstore/transport/Password.h"
#include "mailstore/transport/Proxy.h"

#include <functional>

namespace mailstore {

namespace {

struct Login {
    LoginMethod method = LoginMethod::Password;
    QByteArray secret;
};

void logIn(curl::Session &session, const TransportSettings &settings, const Login &login)
{
    // OAuth2 passes the configured mechanism upper-cased, so xoauth2 becomes XOAUTH2.
    if (login.method == LoginMethod::Password)
        session.setLogin(settings.user, login.secret);
    else
        session.setOAuth2Login(settings.user, login.secret,
                               settings.oauth2Mechanism.toUpper().toLatin1());
}

// Logs in to both servers with what `loginFor` gives for each; "" or what failed.
QString check(const TransportSettings &settings, const std::function<Login(MailService)> &loginFor)
{
    try {
        // Checked before anything is parsed or connected.
        if (settings.user.trimmed().isEmpty())
            return QStringLiteral("no user name is given");
        const QByteArray proxy = ProxySetting::parse(settings.proxy).curlUrl();
        const curl::ServerUrl imapUrl =
            curl::ServerUrl::parse(settings.imapUrl, curl::Protocol::Imap);
        const curl::ServerUrl smtpUrl =
            curl::ServerUrl::parse(settings.smtpUrl, curl::Protocol::Smtp);
        {
            // IMAP has its own scope, so its session is closed before SMTP is tried; an IMAP
            // failure means SMTP is never tried.
            curl::Session imap(imapUrl, curl::Protocol::Imap, proxy);
            logIn(imap, settings, loginFor(MailService::Imap));
            (void)imap.imapCommand(QString(), "NOOP", QStringLiteral("the login test"));
        }
        curl::Session smtp(smtpUrl, curl::Protocol::Smtp, proxy);
        logIn(smtp, settings, loginFor(MailService::Smtp));
        (void)smtp.smtpCommand("NOOP", QStringLiteral("the login test"));
        return {};
    } catch (const TransportError &e) {
        return e.message();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    }
}

} // namespace

QString checkLogin(const TransportSettings &settings, const QByteArray &secret)
{
    // An empty secret is refused before any connection.
    if (secret.isEmpty())
        return QStringLiteral("no password is given");
    const LoginMethod method = settings.oauth2TokenCommand.trimmed().isEmpty()
                                   ? LoginMethod::Password
                                   : LoginMethod::OAuth2;
    return check(settings, [&](MailService) { return Login{method, secret}; });
}

QString checkAccountLogin(const TransportSettings &settings)
{
    try {
        // Built once, so both services' secrets come from one login; a TransportError from it ends
        // the check with its message.
        AccountLogin login(settings, secretServiceKey(settings));
        return check(settings, [&](MailService service) {
            QByteArray secret = login.secret(service);
            // The method of an online account is known once its secret is.
            return Login{login.method(), secret};
        });
    } catch (const TransportError &e) {
        return e.message();
    }
}

} // namespace mailstore
