#pragma once

// The proxy every connection of the transport goes through, as the profile names it.

#include "mailstore/transport/Transport.h"

#include <QNetworkProxy>

namespace mailstore {

struct ProxySetting {
    enum class Kind { None, Http, Socks5 };
    Kind kind = Kind::None;
    QString host;
    quint16 port = 0;

    // "" (no proxy), "http://host:port" (HTTP CONNECT) or "socks5://host:port" (the proxy
    // resolves the server's name). Throws TransportError for anything else; the message never
    // repeats a user or password that the URL may hold.
    [[nodiscard]] static ProxySetting parse(const QString &url);

    // For CURLOPT_PROXY: "http://host:port" or "socks5h://host:port"; empty without a proxy.
    [[nodiscard]] QByteArray curlUrl() const;
    // For a QAbstractSocket: NoProxy without one (never the system's or the environment's).
    [[nodiscard]] QNetworkProxy qtProxy() const;
};

} // namespace mailstore
