/*
 * Seams that tests fill, read as plain calls by the program. A process-wide queue holds scripted
 * dialog answers, each tagged with a kind, along with the text of every question that got an
 * answer. A standing answerer serves as a fallback when no queued answer matches. A write-failure
 * injector lets a test make a chosen write report an error.
 */
#include "platform/Seams.h"

#include <QList>

#include <utility>

namespace {

struct Queue {
    QList<std::pair<DialogKind, DialogAnswer>> answers;
    QStringList asked;
};

Queue &queue()
{
    static Queue q;
    return q;
}

} // namespace

namespace Dialogs {

void setNextAnswer(DialogKind kind, DialogAnswer answer)
{
    // Answers are appended, so answers of the same kind are used in the order they were set.
    queue().answers.append({kind, std::move(answer)});
}

int pendingAnswers()
{
    return int(queue().answers.size());
}

void clear()
{
    queue().answers.clear();
    queue().asked.clear();
}

const QStringList &asked()
{
    return queue().asked;
}

Seam<Answerer> &standingAnswerer()
{
    static Seam<Answerer> seam{nullptr};
    return seam;
}

std::optional<DialogAnswer> answer(DialogKind kind, const QString &text)
{
    auto &answers = queue().answers;
    // The first queued answer of the matching kind is taken; answers of other kinds stay queued in
    // their order.
    for (qsizetype i = 0; i < answers.size(); ++i) {
        if (answers.at(i).first != kind)
            continue;
        DialogAnswer taken = answers.takeAt(i).second;
        // A question's text is recorded only when it gets an answer, from the queue or from the
        // standing answerer.
        queue().asked.append(text);
        return taken;
    }
    // The standing answerer is asked only when no queued answer fits; its nullopt leaves nothing
    // recorded.
    if (standingAnswerer()) {
        std::optional<DialogAnswer> standing = standingAnswerer()(kind, text);
        if (standing)
            queue().asked.append(text);
        return standing;
    }
    return std::nullopt;
}

} // namespace Dialogs

namespace WriteFailures {

Seam<Injector> &injector()
{
    static Seam<Injector> seam{nullptr};
    return seam;
}

int failure(WriteSite site, const QString &path)
{
    // With no injector set, every site reports 0.
    return injector() ? injector()(site, path) : 0;
}

} // namespace WriteFailures
