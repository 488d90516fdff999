#pragma once

#include <QString>

// The MD5 digest (RFC 1321) of a text as 32 upper-case hexadecimal digits. The text becomes one
// byte per UTF-16 code unit: a unit below 128 is that byte, any other unit (a surrogate half
// included) the byte 0x3F "?". Package, item and check-mark names are made with it, so the
// result must stay the same on every computer and in every version.
[[nodiscard]] QString GetMD5(QStringView text);

// Compares code unit by code unit after turning a-z into A-Z (no other letter is folded).
// Returns the difference of the first two units that differ; when one text is the start of the
// other, the shorter is less (a negative result) by the difference of the lengths.
[[nodiscard]] int CompareText(QStringView a, QStringView b);

// -1, 0 or 1 as a is less than, equal to or greater than b.
[[nodiscard]] int CompareInteger(qint64 a, qint64 b);
