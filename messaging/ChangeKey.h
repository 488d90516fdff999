#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QUuid>

#include <optional>

// Versions of an item as the mail protocols keep them: every change gets a change key (an XID:
// the GUID of the store replica that made it and that replica's counter, big-endian), and the
// item carries the list of every replica's newest change it has seen (the predecessor change
// list, PCL: XIDs each behind a byte that gives its size). Comparing the two tells whether one
// version has seen the other, so that a change never undoes a newer one and two changes made
// without knowing of each other are found.
namespace ChangeKeys {

struct Xid {
    QUuid replica;
    QByteArray counter; // big-endian, 1 to 16 bytes
    friend bool operator==(const Xid &, const Xid &) = default;
};

// The change key of the `counter`th change of `replica` (22 bytes: a 6-byte counter).
[[nodiscard]] QByteArray make(const QUuid &replica, quint64 counter);
// The XID of a change key; nothing for one that is not 17 to 32 bytes long.
[[nodiscard]] std::optional<Xid> parse(QByteArrayView key);

// The XIDs of a PCL, in order; a malformed tail (a size byte that runs past the end or names an
// impossible size) ends the list.
[[nodiscard]] QList<Xid> parseList(QByteArrayView pcl);
// The PCL of these XIDs, one per replica (the newest), sorted by replica: one form for one
// history, so two computers that saw the same changes write the same bytes.
[[nodiscard]] QByteArray list(const QList<Xid> &xids);
// Both histories in one PCL.
[[nodiscard]] QByteArray merge(QByteArrayView a, QByteArrayView b);
// Whether the PCL has seen the change `key`: it holds the key's replica with a counter at least
// as large.
[[nodiscard]] bool includes(QByteArrayView pcl, QByteArrayView key);

// How far past the highest counter a store has seen from a replica a version may claim that
// replica's counter: a replica counts up by one per change, so a claim further ahead is forged
// (it would make every later real change of that replica look old) and is refused.
inline constexpr quint64 MaxCounterStep = quint64(1) << 20;

// The value of an XID's counter; the largest quint64 for one that does not fit.
[[nodiscard]] quint64 counterOf(const Xid &xid);

// Whether the PCL `pcl` has seen every change that `other` has seen: a version with the list
// `pcl` is newer than (or the same as) every version with the list `other`.
[[nodiscard]] bool includesAll(QByteArrayView pcl, QByteArrayView other);

// The highest counter of `replica` in the PCL (0: none; the largest quint64 for one that does
// not fit).
[[nodiscard]] quint64 highestOf(QByteArrayView pcl, const QUuid &replica);
// Whether `key` is a change of `replica` past its `last` counter: one that replica never made
// (forged, or from a copy of its store that went on without it).
[[nodiscard]] bool isBeyond(QByteArrayView key, const QUuid &replica, quint64 last);
// The PCL without such changes of `replica`, in the form of list().
[[nodiscard]] QByteArray withoutBeyond(QByteArrayView pcl, const QUuid &replica, quint64 last);

enum class Relation {
    Same,     // the same change key (one key is one content: the caller compares contents)
    Newer,    // the incoming version has seen the local one
    Older,    // the local version has seen the incoming one
    Conflict, // neither has seen the other
};
// How an incoming version (its change key and PCL) stands to the local one. A version without a
// change key (made before versions were kept, or by a peer that keeps none) counts as older than
// any version with one, and an incoming one without is applied as before: Newer.
[[nodiscard]] Relation compare(QByteArrayView localKey, QByteArrayView localPcl,
                               QByteArrayView incomingKey, QByteArrayView incomingPcl);

} // namespace ChangeKeys
