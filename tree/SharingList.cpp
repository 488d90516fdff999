/*
 * Checks e-mail addresses, copies TSharedUser records into the user list and back, and marks each
 * row with the person's key status. Each row's TTreeData holds the address in Subject and the
 * three rights in Folder, EntryID and Restore, while the check state of column 0 holds the enabled
 * flag. ShowSharedUsers and SharedUsersShown use the same mapping, so one undoes the other.
 * ShowKeyStatus asks the session for each row's keys and sets tooltips, colour and two data roles.
 */
#include "tree/SharingList.h"

#include "messaging/Messaging.h"
#include "platform/ShownText.h"
#include "tree/DruTree.h"

#include <QBrush>
#include <QTextDocument>
#include <QTreeWidget>

bool CheckAllowed(QStringView text)
{
    // Only the letters A to Z and a to z, the digits, underscore, dot and hyphen pass; an empty
    // text passes too.
    return std::all_of(text.begin(), text.end(), [](QChar c) {
        const char16_t u = c.unicode();
        return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
               u == '_' || u == '.' || u == '-';
    });
}

bool IsValidEmail(QStringView text)
{
    const qsizetype at = text.indexOf(u'@');
    // Splits at the first @; a second one ends up in the domain, where CheckAllowed rejects it.
    if (at < 0 || text.contains(u".."))
        return false;
    const QStringView local = text.left(at);
    const QStringView domain = text.mid(at + 1);
    if (local.isEmpty() || domain.size() < 4)
        return false;
    const qsizetype dot = domain.indexOf(u'.');
    if (dot == 0 || (dot >= 0 && dot >= domain.size() - 2))
        return false;
    return CheckAllowed(local) && CheckAllowed(domain);
}

void ShowSharedUsers(QTreeWidget &itemsVST, const QList<TSharedUser> &users)
{
    itemsVST.clear();
    for (const TSharedUser &u : users) {
        TTreeNode *row = AddNode(itemsVST, nullptr, TCheckType::Plain);
        row->Data.Subject = u.Email;
        row->Data.Folder = u.Modify;
        row->Data.EntryID = u.Read;
        row->Data.Restore = u.Write;
        row->setCheckState(0, u.Enabled ? Qt::Checked : Qt::Unchecked);
    }
}

QList<TSharedUser> SharedUsersShown(const QTreeWidget &itemsVST)
{
    QList<TSharedUser> users;
    for (int i = 0; i < itemsVST.topLevelItemCount(); ++i) {
        QTreeWidgetItem *item = itemsVST.topLevelItem(i);
        const TTreeData &d = NodeData(*item);
        // Field order: the enabled flag, the address, then the three rights as ShowSharedUsers
        // stored them.
        users.append(
            {item->checkState(0) == Qt::Checked, d.Subject, d.Folder, d.EntryID, d.Restore});
    }
    return users;
}

QString GroupedFingerprint(const QString &fingerprint)
{
    QStringList groups;
    // Example: "ABCDEF0123" gives "ABCD EF01 23"; the last group may be shorter, and an empty
    // fingerprint gives an empty text.
    for (qsizetype i = 0; i < fingerprint.size(); i += 4)
        groups << fingerprint.mid(i, 4);
    return groups.join(u' ');
}

namespace {

// A tooltip reads its text as rich text when the text looks like markup; one that names what a
// stranger wrote is shown as the letters it holds.
QString PlainToolTip(const QString &text)
{
    // Text that could be read as markup is escaped into HTML that shows the same characters.
    return Qt::mightBeRichText(text) ? Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal) : text;
}

// How the key pinned to a person came to be trusted, as the user list says it.
QString PinOrigin(const QString &source)
{
    if (source == PinnedVerified)
        return QStringLiteral("checked by a person another way");
    if (source == PinnedByPerson)
        return QStringLiteral("accepted by a person who was shown it");
    if (source == PinnedByReceipt)
        return QStringLiteral("from a key receipt");
    // Any source not matched above, an empty one included, gets this wording.
    return QStringLiteral("pinned before its origin was kept");
}

} // namespace

void ShowKeyStatus(QTreeWidget &itemsVST, IRDOSession &session)
{
    for (int i = 0; i < itemsVST.topLevelItemCount(); ++i) {
        QTreeWidgetItem *row = itemsVST.topLevelItem(i);
        const QString address = NodeData(*row).Subject;
        QString pinned;
        QString known;
        QString source;
        try {
            pinned = session.PinnedKey(address);
            known = session.KnownKey(address);
            if (!pinned.isEmpty())
                source = session.PinSource(address);
        } catch (const Exception &) {
            LoggedWhenRaised();
            // A row whose keys cannot be read keeps whatever tooltip and colour it had before.
            continue;
        }
        KeyStatus status = KeyStatus::Unknown;
        QString tip;
        if (!pinned.isEmpty()) {
            status = KeyStatus::Pinned;
            tip = QStringLiteral("Key pinned: %1 (%2)")
                      .arg(GroupedFingerprint(pinned), PinOrigin(source));
            // A different key seen in a signature is only added to the tooltip; the status stays
            // Pinned.
            if (!known.isEmpty() && known != pinned)
                tip += QStringLiteral("\nLast seen signing with another key: %1")
                           .arg(GroupedFingerprint(known));
        } else if (!known.isEmpty()) {
            status = KeyStatus::Known;
            tip = QStringLiteral("Key known, not pinned yet: %1").arg(GroupedFingerprint(known));
        } else {
            tip = QStringLiteral("No key known: e-mails to %1 are signed but not encrypted")
                      .arg(ShownText(address));
        }
        for (int column = 0; column < itemsVST.columnCount(); ++column) {
            row->setToolTip(column, PlainToolTip(tip));
            // Only Unknown rows get the orange text colour.
            if (status == KeyStatus::Unknown)
                row->setForeground(column, QBrush(QColor(0xB0, 0x50, 0x00)));
        }
        // Status and pin source are kept on column 0 only; the source stays empty for rows without
        // a pinned key.
        row->setData(0, KeyStatusRole, int(status));
        row->setData(0, PinSourceRole, source);
    }
}
