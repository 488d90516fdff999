/*
 * Converts between a string list and one line of comma-separated text, quoting any item that holds
 * a blank, a comma or a double quote. split reads back what join writes: for example, ["a b", ""]
 * becomes "\"a b\"," and splits back into the same two items.
 */
#include "settings/CommaText.h"

namespace {

bool isBlank(QChar c)
{
    return c.unicode() <= 32;
}

bool needsQuotes(const QString &item)
{
    for (const QChar c : item)
        if (c.unicode() <= 32 || c == u',' || c == u'"')
            return true;
    return false;
}

} // namespace

QString CommaText::join(const QStringList &items)
{
    // Without this, a lone empty item would be written as empty text, which split reads as no
    // items at all.
    if (items.size() == 1 && items.front().isEmpty())
        return QStringLiteral("\"\"");
    QString out;
    for (qsizetype i = 0; i < items.size(); ++i) {
        if (i > 0)
            out += u',';
        const QString &item = items.at(i);
        if (needsQuotes(item)) {
            out += u'"';
            // Inner quotes are doubled, so a"b is written as "a""b".
            out += QString(item).replace(u'"', QStringLiteral("\"\""));
            out += u'"';
        } else {
            out += item;
        }
    }
    return out;
}

QStringList CommaText::split(QStringView text)
{
    QStringList items;
    qsizetype i = 0;
    const qsizetype n = text.size();
    auto skipBlanks = [&] {
        while (i < n && isBlank(text.at(i)))
            ++i;
    };
    skipBlanks();
    while (i < n) {
        QString item;
        if (text.at(i) == u'"') {
            ++i;
            while (i < n) {
                if (text.at(i) == u'"') {
                    // Inside quotes, a doubled quote stands for one literal quote and a single
                    // quote closes the item. Text directly after the closing quote, as in "a"b,
                    // starts a new item.
                    if (i + 1 < n && text.at(i + 1) == u'"') {
                        item += u'"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                item += text.at(i++);
            }
        } else {
            const qsizetype start = i;
            while (i < n && text.at(i).unicode() > 32 && text.at(i) != u',')
                ++i;
            item = text.mid(start, i - start).toString();
        }
        items.append(item);
        skipBlanks();
        if (i < n && text.at(i) == u',') {
            // The loop ends before it could read an item after a final comma, so that empty item
            // is added here: "a," gives ["a", ""]. A comma followed only by blanks, as in "a, ",
            // gives just ["a"].
            if (i + 1 == n)
                items.append(QString());
            ++i;
            skipBlanks();
        }
    }
    return items;
}
