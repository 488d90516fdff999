#include "mailstore/transport/MailKeys.h"

namespace mailstore {

MailKeys::MailKeys(const Profile &profile)
    : m_profile(profile), m_keyring(crypto::gnupgHome(profile.directory)),
      m_book(crypto::keyBookPath(profile.directory)), m_own(m_keyring.ensureOwnKey(profile.address))
{
}

crypto::Protection MailKeys::protection(const QStringList &recipients)
{
    crypto::Protection p{m_profile.address, m_own, {}};
    for (const QString &to : recipients) {
        const QString key = m_book.encryptionKey(to);
        if (key.isEmpty()) {
            p.encryptTo.clear();
            break;
        }
        p.encryptTo << key;
    }
    if (!p.encryptTo.isEmpty())
        p.encryptTo << m_own;
    return p;
}

MailKeys::Outgoing MailKeys::protect(const QByteArray &mime, const crypto::Protection &p) const
{
    return {crypto::protect(m_keyring, mime, p),
            p.encryptTo.isEmpty() ? Protected::Signed : Protected::Encrypted};
}

crypto::Opened MailKeys::open(const QByteArray &raw)
{
    return crypto::open(m_keyring, raw);
}

bool MailKeys::noteKey(const crypto::Opened &opened, const QString &from, const QDateTime &now)
{
    if (opened.autocryptFingerprint.isEmpty() ||
        opened.autocryptFingerprint != opened.signerFingerprint || from.isEmpty() ||
        from.compare(opened.signerAddress, Qt::CaseInsensitive) != 0)
        return false;
    m_book.sawKey(from, opened.signerFingerprint, now);
    return true;
}

} // namespace mailstore
