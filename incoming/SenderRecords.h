#pragma once

// Who sent each file of a package that is being taken in, and which key signed it: the sender
// record "InboxDir/.senders/{dir}", written as each e-mail's files are saved and read when the
// package is checked; and the signer record "InboxDir/.senders/{dir}.signer" (see
// SignerRecord), kept from the unpacking until the import, for the acceptance question.

#include <QHash>
#include <QString>
#include <QStringList>

class TSyncForm;

// Below InboxDir: the sender and signer records. No attachment can reach this name: every name
// an update e-mail may carry begins with 32 hexadecimal digits.
inline const QString SendersDir = QStringLiteral(".senders/");

// The sender record of one package, read. On the disk one line a file, "<file name> TAB
// <address> TAB <fingerprint>", the newest e-mail's for a name that came twice; the fingerprint
// is the one of the key that signed its e-mail, empty for an unsigned one (earlier versions wrote
// no fingerprint). A line without a name (as still earlier versions wrote: the address alone)
// stands for every file.
struct Senders {
    QHash<QString, QString> byFile; // name → "address TAB fingerprint"
    QString anyFile;

    // The record's text parsed as above (a line that begins with a TAB is skipped). Never throws.
    [[nodiscard]] static Senders parse(const QByteArray &text);
    // The address that file `name` came from; empty when the record does not know it.
    [[nodiscard]] QString of(const QString &name) const;
    // The fingerprint that signed the e-mail of file `name`; empty: unsigned, or not known.
    [[nodiscard]] QString keyOf(const QString &name) const;
};

// "InboxDir/.senders/{dir}".
[[nodiscard]] QString SenderFile(const TSyncForm &form, const QString &dir);

// The sender record of package `dir`; empty when there is none or it cannot be read (a link is
// not followed, a record over 1 MiB is not read).
[[nodiscard]] Senders ReadSenders(const TSyncForm &form, const QString &dir);

// Records that the files `names` of package `dir` came from `sender`, signed by `signer` (empty:
// unsigned), replacing what the record said of those names and keeping the rest; the record is
// written whole and synced. Throws Exception when it cannot be written.
void RecordSenders(const TSyncForm &form, const QString &dir, const QStringList &names,
                   const QString &sender, const QString &signer);

// Keeps `signer`, the key that signed every file of package `dir`, in its signer record, so that
// the acceptance question of a new share names it, also after a restart. Throws PackageError
// when it cannot be written.
void KeepSigner(const TSyncForm &form, const QString &dir, const QString &signer);

// Removes the signer record of package `dir` once its unpacked directory is gone (imported);
// while the directory waits for an import, the record stays. Never throws.
void ForgetSignerOnceImported(const TSyncForm &form, const QString &dir);
