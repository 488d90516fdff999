#pragma once

// The check of a complete package before anything of it is unpacked: its entries by allow-list,
// its budgets, and its sender against its info.xml (see "Mail from strangers" in
// incoming/README.md). It decides only; the reception removes, logs and waits.

#include "incoming/SenderRecords.h"

#include <QString>
#include <QStringList>

class SplitZipReader;

// The budgets a package must fit before anything of it is unpacked.
struct PackageBudget {
    // The sum of the entries' declared sizes: config.xml "PackageSizeLimit" (bytes), else 4 GiB;
    // and never more than the free space of InboxDir less FreeSpaceReserve.
    static constexpr qint64 DefaultSizeLimit = qint64(4) << 30;
    static constexpr qint64 FreeSpaceReserve = qint64(1) << 30;
    static constexpr qint64 MaxEntries = 200000;
    // One item file; larger ones are refused before they are read into memory.
    static constexpr qint64 MaxItemFile = qint64(256) << 20;
    static constexpr qint64 MaxInfoFile = qint64(1) << 20;
};

// What CheckPackage measures a package against; the reception fills in the size limit and the
// room from config.xml and the disk, the rest are PackageBudget's.
struct PackageLimits {
    // Over this sum of declared sizes a package is hostile.
    qint64 sizeLimit = PackageBudget::DefaultSizeLimit;
    // Over this one it waits: the bytes that unpacking may use (may be negative), in `roomIn`,
    // the directory named in the reason.
    qint64 room = 0;
    QString roomIn;
    qint64 maxEntries = PackageBudget::MaxEntries;
    qint64 maxItemFile = PackageBudget::MaxItemFile;
    qint64 maxInfoFile = PackageBudget::MaxInfoFile;
};

// CheckPackage's decision.
struct PackageVerdict {
    enum Kind {
        Accepted, // may be unpacked: every file came from info.xml's "User", signed by `signer`
        Waits,    // not now: no room, or files from others (`foreignFiles`) while some came
                  // from "User"; the caller removes `foreignFiles` and logs `reason`
        Hostile,  // refused whole; the caller removes the package and logs `reason`
    };
    Kind kind = Accepted;
    // Empty when accepted; else the whole text for the error log, which says what the caller
    // does ("…; its files from others are removed").
    QString reason;
    // Accepted: the fingerprint of the key that signed every file (empty: unsigned).
    QString signer;
    // Waits: the names of the files (the part list "{dir}.txt" and parts, in that order) that did
    // not come from "User" with the part list's key.
    QStringList foreignFiles;
};

// Checks package `dir` (32 upper-case hexadecimal digits), whose part list names `parts` and
// whose archive `archive` opened (the reader has refused what no honest writer makes), against
// `limits` and the sender record `senders`:
// - Hostile: more than maxEntries entries; no "{dir}/info.xml"; a directory entry, or an entry
//   that is neither that info.xml nor an item file "{dir}/{file}.msg" ({file}: 32 upper-case
//   hexadecimal digits); an item file declaring more than maxItemFile bytes; a sum of declared
//   sizes over sizeLimit; an info.xml with a DOCTYPE or that cannot be read as XML; no file that
//   came from info.xml's "User" (letter case aside) with the part list's key;
// - Waits: a sum of declared sizes over `room`; some files from others (as above);
// - else Accepted, with the part list's key.
// The first finding decides, in the order: entries, item files, size limit, room, info.xml,
// senders. Reads nothing but info.xml out of the archive (at most maxInfoFile bytes) and writes
// nothing. Throws the ZipError of that read (damaged, or hostile: see ZipError::fault); every
// other finding is the verdict.
[[nodiscard]] PackageVerdict CheckPackage(const QString &dir, const QStringList &parts,
                                          const SplitZipReader &archive,
                                          const PackageLimits &limits, const Senders &senders);
