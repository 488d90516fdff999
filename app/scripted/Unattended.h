#pragma once

#include "platform/Seams.h"
#include "tree/SharingList.h"

#include <QList>
#include <QString>

#include <optional>

class TMainForm;

// A run without a person at the screen, for demonstrations and the end-to-end tests (the
// program quorvel-scripted, never the installed Quorvel): a script file, named by the
// environment variable QUORVEL_UNATTENDED, says what the person would do.
// One step a line, fields separated by tabs:
//
//     share <folder path> <address> [<Modify> <Read> <Write>]
//         at start, the Add step for that folder ("Personal Folders/Calendar") with that
//         address, then the given rights ("Allow"/"Deny") instead of all "Allow"
//     accept yes|no
//         the answer to every question (without the line: no)
//     pick <folder path> [<new folder name>]
//         the folder picker's choice, or a new folder made below that folder; with several
//         pick steps, the picker takes the first whose folder's own name the question before it
//         named ("… share Tasks folder …" picks ".../Tasks"), else the first
//     timers <sender wait ms> <poll ms>
//         the sender's wait (10 s) and the poll's interval (20 s) for this run, so that the
//         crash and disk-full tests go round the road many times
//     freezes <ms>
//         says "freeze <n> ms" each time the window's event loop was held up longer than that
//
// The environment variable QUORVEL_CRASH_AT arms a crash point (platform/CrashPoints.h):
// "<name>" or "<name>=<n>".
//
// Empty lines and lines starting with "#" are skipped. What the program would show goes to
// standard error, each message on a line starting "Quorvel: ": the messages and questions with
// their answers, each new status text ("status: ..."), and "ready" once the shares are made.
struct TUnattended {
    struct Share {
        QString path;
        QString address;
        std::optional<TSharedUser> rights;
    };
    QList<Share> shares;
    bool accept = false;
    struct Pick {
        QString path;
        QString newFolder;
    };
    QList<Pick> picks;
    std::optional<int> senderWait;
    std::optional<int> pollInterval;
    std::optional<int> freezeLimit;

    // Throws Exception naming the line when the file cannot be read or a line is not a step.
    [[nodiscard]] static TUnattended load(const QString &file);
    // While it lives: answers every dialog (questions with `accept`, the folder picker with the
    // pick step, messages by saying them) and says every status text of the main window.
    class Answers {
    public:
        explicit Answers(const TUnattended &script);

    private:
        ScopedSubstitute<Dialogs::Answerer> m_dialogs;
        ScopedSubstitute<void(const QString &)> m_status;
    };
    // Runs the share steps on the main window, then says "ready" on standard error. A folder
    // that is not in the tree is reported there and skipped, and so is a step that fails (the
    // error log has the cause).
    void runShares(TMainForm &form) const;
};
