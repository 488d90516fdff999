#!/usr/bin/env bash
# Makes the seed inputs of tests/fuzz/fuzz_splitzip.cpp with Info-ZIP zip: small archives of a
# package folder (plain, stored, Zip64 fields, data descriptors) and one split archive in the
# target's several-parts form. Run from anywhere; writes beside this script.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir -p ABC/items
printf '<info version="1"><folder name="Inbox"/></info>\n' > ABC/info.xml
printf 'Subject: status\r\n\r\nPlease review the agenda before the meeting.\r\n' > ABC/items/1.msg
: > ABC/items/empty
export TZ=UTC
touch -d 2025-01-01T00:00:00 ABC ABC/items ABC/info.xml ABC/items/1.msg ABC/items/empty
zip -q -X -r "$here/plain.zip" ABC
zip -q -X -0 -r "$here/stored.zip" ABC
zip -q -X -fz -r "$here/zip64.zip" ABC
zip -q -X -fd -r "$here/descriptors.zip" ABC
# Two parts: a byte choosing two parts, the first part's length (4 bytes, little-endian), then
# the first part and the final part.
python3 -c 'import random, sys; random.seed(1); sys.stdout.buffer.write(bytes(random.getrandbits(8) for _ in range(66000)))' > ABC/items/2.msg
touch -d 2025-01-01T00:00:00 ABC/items/2.msg
zip -q -X -0 -s 64k -r split.zip ABC
python3 - "$here/split.fuzz" <<'PY'
import struct, sys
first = open('split.z01', 'rb').read()
final = open('split.zip', 'rb').read()
open(sys.argv[1], 'wb').write(bytes([1]) + struct.pack('<I', len(first)) + first + final)
PY
