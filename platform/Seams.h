#pragma once

// One way to stand in for a person and for the world, in tests and in scripted runs.
//
// - Dialogs: every dialog of the program asks Dialogs::answer() before it shows. An answer comes
//   from a one-shot queue (a test queues one answer per dialog it expects, like a person clicking
//   through them), else from a standing answerer (a scripted run answers everything), else there
//   is none and the dialog is shown to the person.
// - Seams: a piece of the world the program reaches (starting a program, a file replacement, a
//   progress dialog, the writes of the split-zip code) is a Seam; a ScopedSubstitute stands in for
//   it for its own lifetime only, so a failing test never leaves it replaced for the next.
//
// All of it is for the user-interface thread.

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <utility>

// A function the program calls that tests may stand in for. Holds the real one.
template<class Signature> class Seam;

template<class R, class... Args> class Seam<R(Args...)> {
public:
    using Function = std::function<R(Args...)>;
    explicit Seam(Function real) : m_current(std::move(real)) {}
    Seam(const Seam &) = delete;
    Seam &operator=(const Seam &) = delete;

    R operator()(Args... args) const { return m_current(std::forward<Args>(args)...); }
    // Whether anything stands here (a seam made without a real function is empty until a
    // substitute comes).
    [[nodiscard]] explicit operator bool() const { return bool(m_current); }

private:
    template<class> friend class ScopedSubstitute;
    Function m_current;
};

// Stands in for `seam` with `standIn` until it goes out of scope; then what was there before is
// back, also when the scope is left by an exception. Substitutes nest.
template<class Signature> class ScopedSubstitute {
public:
    ScopedSubstitute(Seam<Signature> &seam, typename Seam<Signature>::Function standIn)
        : m_seam(seam), m_saved(std::exchange(seam.m_current, std::move(standIn)))
    {
    }
    ~ScopedSubstitute() { m_seam.m_current = std::move(m_saved); }
    ScopedSubstitute(const ScopedSubstitute &) = delete;
    ScopedSubstitute &operator=(const ScopedSubstitute &) = delete;

private:
    Seam<Signature> &m_seam;
    typename Seam<Signature>::Function m_saved;
};

// Where the program writes files that a test may make fail: the parts of a split archive being
// packed, the entries of an archive being unpacked.
enum class WriteSite {
    ZipPart,       // platform/zip/ZipPartSink: each write into a part
    UnpackedEntry, // platform/zip/ZipExtraction: each entry file being unpacked
};

namespace WriteFailures {

// The error (an errno value) with which writing the file `path` at `site` fails instead of
// writing: ENOSPC for a full disk, EROFS or EACCES for a read-only one; 0 writes. Empty unless
// a test stands in for it (ScopedSubstitute), so a failing test never leaves a disk "full".
using Injector = int(WriteSite site, const QString &path);
[[nodiscard]] Seam<Injector> &injector();

// What writing `path` at `site` fails with: the substitute's answer, else 0 (write).
[[nodiscard]] int failure(WriteSite site, const QString &path);

} // namespace WriteFailures

enum class DialogKind {
    Message,      // a message with OK
    Question,     // Yes or No
    Input,        // a line of text, OK or Cancel
    FolderPicker, // a folder of the message store, OK or Cancel
    OpenFile,     // a file to read, OK or Cancel
};

struct DialogAnswer {
    // Question: Yes. Input, FolderPicker and OpenFile: OK (false: Cancel). Message: not used.
    bool accepted = true;
    // Input: the text typed. FolderPicker: the folder's path ("Personal Folders/Calendar").
    // OpenFile: the file's path.
    QString text;
    // FolderPicker: a new folder of this name is made below `text` and picked.
    QString newFolder;
};

namespace Dialogs {

// Queues the answer for the next dialog of `kind`.
void setNextAnswer(DialogKind kind, DialogAnswer answer = {});
// Answers queued and not yet taken, of every kind.
[[nodiscard]] int pendingAnswers();
// Drops every queued answer and forgets what was asked.
void clear();
// The texts of the dialogs answered without being shown, oldest first.
[[nodiscard]] const QStringList &asked();

// Answers every dialog that the queue does not; it returns nothing to show the dialog. Empty
// unless a scripted run stands in for it (ScopedSubstitute).
using Answerer = std::optional<DialogAnswer>(DialogKind kind, const QString &text);
[[nodiscard]] Seam<Answerer> &standingAnswerer();

// What a dialog of `kind` showing `text` should do instead of showing: the next queued answer
// of that kind, else the standing answerer's; nothing when the person is to answer.
[[nodiscard]] std::optional<DialogAnswer> answer(DialogKind kind, const QString &text);

} // namespace Dialogs
