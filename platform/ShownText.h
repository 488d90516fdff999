#pragma once

#include <QString>
#include <QStringView>

// What a stranger wrote (a shared folder's name, a sender's address, an item's subject, the text
// of a failure that names them) is put on the screen only through ShownText: without the
// characters that could change how the rest of the line reads and capped in length, so that a
// name can neither draw a line of its own, reorder the text around it, nor push the program's own
// words off the screen.

// The caps: a name (folder, address, subject) and a whole line that holds several.
inline constexpr qsizetype MaxShownName = 200;
inline constexpr qsizetype MaxShownLine = 1000;

// `text` without control, format and separator characters (Unicode categories Cc, Cf, Zl and Zp:
// line breaks, tabs, the bidirectional embeddings, overrides and isolates, zero-width characters)
// and without unpaired surrogates, at most `maxLength` UTF-16 code units long (`maxLength` >= 1).
// A longer text is cut, never inside a surrogate pair, and ends in "…" (counted in the length).
// Text shown through it reads the same on every screen; the program's own line breaks belong
// around it, never inside.
[[nodiscard]] QString ShownText(QStringView text, qsizetype maxLength = MaxShownName);
