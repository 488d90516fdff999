/*
 * Plays a script in place of a person. load turns the tab-separated lines into a TUnattended.
 * Answers, while it lives, answers every dialog from it and prints the status texts. runShares
 * then sets the timers, starts the freeze watch and plays each share step on the main window.
 * Every message goes to standard error.
 */
#include "app/scripted/Unattended.h"

#include "app/Main.h"
#include "tree/DruTree.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>
#include <QTreeWidget>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace {

void say(const QString &text)
{
    std::fprintf(stderr, "Quorvel: %s\n", qPrintable(text));
}

// Walks a "/"-separated path of node subjects, for example "Personal Folders/Calendar". Of the
// top-level nodes, the last one that matches is kept; below that, the first matching child is
// kept. A missing name at any level gives null.
QTreeWidgetItem *findPath(QTreeWidget &tree, const QString &path)
{
    const QStringList names = path.split(u'/');
    QTreeWidgetItem *node = nullptr;
    for (int i = 0; i < tree.topLevelItemCount(); ++i)
        if (NodeData(*tree.topLevelItem(i)).Subject == names.first())
            node = tree.topLevelItem(i);
    for (qsizetype level = 1; node && level < names.size(); ++level) {
        node->setExpanded(true); // loads a store that is not loaded yet
        QTreeWidgetItem *next = nullptr;
        for (int i = 0; i < node->childCount() && !next; ++i)
            if (NodeData(*node->child(i)).Subject == names.at(level))
                next = node->child(i);
        node = next;
    }
    return node;
}

// One share step; the folder missing from the tree is said and skipped.
void runShare(TMainForm &form, const TUnattended::Share &share)
{
    QTreeWidgetItem *node = findPath(form.FoldersVST(), share.path);
    // A top-level node has no parent and is a store rather than a folder, so it is refused like a
    // missing one.
    if (!node || !node->parent()) {
        say(QStringLiteral("no folder %1 to share").arg(share.path));
        return;
    }
    form.FoldersVST().setCurrentItem(node);
    const QString folderId = NodeData(*node).EntryID;
    QList<TSharedUser> users = form.sharing.read(folderId);
    auto listed = std::find_if(users.begin(), users.end(), [&share](const TSharedUser &u) {
        return u.Email.compare(share.address, Qt::CaseInsensitive) == 0;
    });
    // A person adds an address once; a later script with the same address edits its rights.
    if (listed == users.end()) {
        // The Input dialog that Add opens gets the address, as if it were typed.
        Dialogs::setNextAnswer(DialogKind::Input, {true, share.address, {}});
        form.AddButtonClick();
        users = form.sharing.read(folderId);
        // The new address is taken to be the last one listed. If the list is still empty, `listed`
        // stays at end and no rights are written.
        listed = users.isEmpty() ? users.end() : users.end() - 1;
    }
    if (share.rights && listed != users.end()) {
        // Copying the rights replaces every field, so the address is put back as it was listed.
        const QString email = listed->Email;
        *listed = *share.rights;
        listed->Email = email;
        form.sharing.save(folderId, form.itemsPanelHeading(), users);
        // Clearing and setting the current item again makes the tree report a current-item change
        // for the folder.
        form.FoldersVST().setCurrentItem(nullptr);
        form.FoldersVST().setCurrentItem(node);
    }
    say(QStringLiteral("shared %1 with %2").arg(share.path, share.address));
}

bool positive(const QString &number)
{
    bool ok = false;
    // toInt gives 0 on failure, so "0", "-5" and "abc" are all refused.
    return number.toInt(&ok) > 0 && ok;
}

// Says each hold-up of the event loop longer than `limit` ms: a timer that should fire every
// 10 ms measures how late it comes. Lives as long as the application.
void watchFreezes(int limit)
{
    // Parented to the application, the timer lives until the application ends.
    auto *tick = new QTimer(QCoreApplication::instance());
    tick->setInterval(10);
    tick->setTimerType(Qt::PreciseTimer);
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    QObject::connect(tick, &QTimer::timeout, tick, [clock, limit] {
        // restart returns the time since the previous tick, the 10 ms interval included. With
        // limit 200, a tick that comes 350 ms after the last one says "freeze 350 ms".
        const qint64 gap = clock->restart();
        if (gap > limit)
            say(QStringLiteral("freeze %1 ms").arg(gap));
    });
    tick->start();
}

} // namespace

TUnattended TUnattended::load(const QString &file)
{
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly | QIODevice::Text))
        throw Exception(QStringLiteral("Cannot read %1: %2").arg(file, in.errorString()));
    TUnattended script;
    // Skipped lines are counted too, so an error names the line's place in the file.
    int number = 0;
    while (!in.atEnd()) {
        ++number;
        const QString line = QString::fromUtf8(in.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith(u'#'))
            continue;
        // split always yields at least one field, so first() is safe even for a one-word line.
        const QStringList f = line.split(u'\t');
        if (f.first() == u"share" && (f.size() == 3 || f.size() == 6)) {
            Share share{f.at(1), f.at(2), std::nullopt};
            if (f.size() == 6)
                share.rights = TSharedUser{true, f.at(2), f.at(3), f.at(4), f.at(5)};
            script.shares << share;
        } else if (f.first() == u"accept" && f.size() == 2 &&
                   (f.at(1) == u"yes" || f.at(1) == u"no")) {
            script.accept = f.at(1) == u"yes";
        } else if (f.first() == u"pick" && (f.size() == 2 || f.size() == 3)) {
            // value(2) is empty when no new folder name is given.
            script.picks.append({f.at(1), f.value(2)});
        } else if (f.first() == u"timers" && f.size() == 3 && positive(f.at(1)) &&
                   positive(f.at(2))) {
            script.senderWait = f.at(1).toInt();
            script.pollInterval = f.at(2).toInt();
        } else if (f.first() == u"freezes" && f.size() == 2 && positive(f.at(1))) {
            script.freezeLimit = f.at(1).toInt();
        } else {
            throw Exception(
                QStringLiteral("%1, line %2: not a step: %3").arg(file).arg(number).arg(line));
        }
    }
    return script;
}

namespace {

// The pick step for a picker that follows `question`: see the pick step in Unattended.h.
TUnattended::Pick pickFor(const QList<TUnattended::Pick> &picks, const QString &question)
{
    for (const TUnattended::Pick &pick : picks)
        if (question.contains(u' ' + pick.path.section(u'/', -1) + QStringLiteral(" folder")))
            return pick;
    // With no pick steps, this is an empty Pick, and the picker is then answered as cancelled.
    return picks.value(0);
}

} // namespace

TUnattended::Answers::Answers(const TUnattended &script)
    : m_dialogs(Dialogs::standingAnswerer(),
                [accept = script.accept, picks = script.picks, lastQuestion = QString()](
                    DialogKind kind, const QString &text) mutable -> std::optional<DialogAnswer> {
                    switch (kind) {
                    case DialogKind::Question:
                        lastQuestion = text;
                        say(text + (accept ? QStringLiteral(" Yes") : QStringLiteral(" No")));
                        return DialogAnswer{accept, {}, {}};
                    case DialogKind::FolderPicker: {
                        const Pick pick = pickFor(picks, lastQuestion);
                        say(pick.path.isEmpty()
                                ? QStringLiteral("picked nothing")
                                : QStringLiteral("picked %1")
                                      .arg(pick.newFolder.isEmpty()
                                               ? pick.path
                                               : pick.path + u'/' + pick.newFolder));
                        return DialogAnswer{!pick.path.isEmpty(), pick.path, pick.newFolder};
                    }
                    case DialogKind::Message:
                    case DialogKind::Input:
                    case DialogKind::OpenFile:
                        say(text);
                        return DialogAnswer{false, {}, {}};
                    }
                    // Reached only for a kind not listed above.
                    return std::nullopt;
                }),
      m_status(TMainForm::statusListener(),
               [](const QString &text) { say(QStringLiteral("status: ") + text); })
{
}

void TUnattended::runShares(TMainForm &form) const
{
    // Timer settings are applied before any share step runs, so the steps already use them.
    if (senderWait)
        form.zTimer.setInterval(*senderWait);
    if (pollInterval)
        form.zTimerSup.setInterval(*pollInterval);
    if (freezeLimit)
        watchFreezes(*freezeLimit);
    // Called from main() outside any event: each step catches its own failure.
    for (const Share &share : shares) {
        // Each step has its own try, so one failure does not stop the steps after it or the final
        // "ready".
        try {
            runShare(form, share);
        } catch (...) {
            say(QStringLiteral("could not share %1 with %2 (see error.log)")
                    .arg(share.path, share.address));
        }
    }
    // Whoever drives the run waits for this line before it changes anything.
    say(QStringLiteral("ready"));
}
