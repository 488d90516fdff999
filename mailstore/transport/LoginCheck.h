#pragma once

// Whether an account's settings work, before anything is saved: a login to its IMAP server and to
// its SMTP server.

#include "mailstore/core/Profile.h"

namespace mailstore {

// Logs in to the IMAP server (and asks it for nothing but a NOOP) and then to the SMTP server
// (a NOOP after the login) of `settings`, as `settings.user` with `secret`: the password, or the
// OAuth2 access token when `settings.oauth2TokenCommand` is set. Connects through the profile's
// proxy. Blocks for as long as the servers take (20 s to connect, 60 s of silence at most): run it
// off a window's thread. Returns "" when both accepted the login, else what failed, plainly
// ("login refused by imaps://mail.example.org:993", "cannot connect to smtps://…", "the IMAP
// server … is not a URL …"); the secret is never part of it. Never throws.
[[nodiscard]] QString checkLogin(const TransportSettings &settings, const QByteArray &secret);

// The same with the login the transport itself would make (AccountLogin: a password or token
// command, the Secret Service, or GNOME Online Accounts for `settings.onlineAccount`, asked once
// per server as the account needs). Blocks likewise; never throws.
[[nodiscard]] QString checkAccountLogin(const TransportSettings &settings);

} // namespace mailstore
