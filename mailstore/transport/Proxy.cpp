/*
 * Turns a profile's proxy URL into a ProxySetting and renders it for curl and for Qt sockets;
 * curlUrl and qtProxy only read the fields that parse filled in.
 */
#include "mailstore/transport/Proxy.h"

#include <QUrl>

namespace mailstore {

ProxySetting ProxySetting::parse(const QString &url)
{
    ProxySetting result;
    if (url.trimmed().isEmpty())
        return result;
    const QUrl parsed(url.trimmed(), QUrl::StrictMode);
    const QString scheme = parsed.scheme().toLower();
    const bool pathless = parsed.path().isEmpty() || parsed.path() == u"/";
    // port() is -1 when the URL names none, so a missing port is refused; the error shows the URL
    // without its user info.
    if (!parsed.isValid() || parsed.host().isEmpty() || parsed.port() <= 0 || !pathless ||
        parsed.hasQuery() || parsed.hasFragment() || !parsed.userInfo().isEmpty() ||
        (scheme != u"http" && scheme != u"socks5"))
        throw TransportError(
            QStringLiteral("The proxy \"%1\" is not of the form http://host:port or "
                           "socks5://host:port")
                .arg(
                    QUrl(url.trimmed(), QUrl::TolerantMode).toDisplayString(QUrl::RemoveUserInfo)));
    result.kind = scheme == u"http" ? Kind::Http : Kind::Socks5;
    result.host = parsed.host();
    result.port = quint16(parsed.port());
    return result;
}

QByteArray ProxySetting::curlUrl() const
{
    if (kind == Kind::None)
        return {};
    const QString host = this->host.contains(u':') ? u'[' + this->host + u']' : this->host;
    return (kind == Kind::Http ? QByteArrayLiteral("http://") : QByteArrayLiteral("socks5h://")) +
           host.toUtf8() + ':' + QByteArray::number(port);
}

QNetworkProxy ProxySetting::qtProxy() const
{
    switch (kind) {
    case Kind::Http:
        return QNetworkProxy(QNetworkProxy::HttpProxy, host, port);
    case Kind::Socks5:
        return QNetworkProxy(QNetworkProxy::Socks5Proxy, host, port);
    case Kind::None:
        break;
    }
    // Kind::None yields an explicit NoProxy.
    return QNetworkProxy(QNetworkProxy::NoProxy);
}

} // namespace mailstore
