#pragma once

#include <QString>
#include <QStringList>

// The list format of "MonitoredFolders", "DeletedItems" and the saved check marks.
//
// Written: the items joined with ","; an item holding a comma, a double quote, a space or any
// other character up to code 32 is put in double quotes with inner quotes doubled, and a list of
// one empty item is written as "" so that it does not read back as an empty list.
// Read: commas and unquoted white space separate items, a quoted item ends at its closing quote
// (an unclosed one runs to the end), "a,,b" holds an empty middle item, and an empty or blank
// text gives an empty list.
namespace CommaText {

[[nodiscard]] QString join(const QStringList &items);
[[nodiscard]] QStringList split(QStringView text);

} // namespace CommaText
