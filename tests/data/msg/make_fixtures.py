#!/usr/bin/env python3
"""Writes the foreign .msg fixtures of tests/mailstore beside this script.

An independent writer (standard library only, sharing nothing with the C++ code) that lays its
files out differently from ours, so the reader is tested against choices another tool may make:
FAT first, then the directory, then the data; version 3 (512-byte sectors) or version 4
(4096-byte sectors); directory entries in a shuffled order; sibling trees that are balanced and
sorted, or a plain chain of right links in an arbitrary order; String8 text in a code page;
Unicode value streams that keep their terminating null.

    python3 tests/data/msg/make_fixtures.py     (rewrites the fixtures; the output is fixed)
"""
import os
import random
import struct
import uuid

ENDOFCHAIN = 0xFFFFFFFE
FREESECT = 0xFFFFFFFF
FATSECT = 0xFFFFFFFD
NOSTREAM = 0xFFFFFFFF
MINI = 64
CUTOFF = 4096


def guid_bytes(text):
    return uuid.UUID(text).bytes_le


PS_MAPI = "00020328-0000-0000-c000-000000000046"
PS_PUBLIC_STRINGS = "00020329-0000-0000-c000-000000000046"
PSETID_APPOINTMENT = "00062002-0000-0000-c000-000000000046"
CUSTOM_SET = "6ed8da90-450b-101b-98da-00aa003f1305"
CLSID_MESSAGE = "00020d0b-0000-0000-c000-000000000046"


class Node:
    """A storage (children is a list) or a stream (data is bytes)."""

    def __init__(self, name, data=None, clsid=None):
        self.name = name
        self.data = data
        self.clsid = clsid
        self.children = [] if data is None else None

    def storage(self, name, clsid=None):
        node = Node(name, clsid=clsid)
        self.children.append(node)
        return node

    def stream(self, name, data):
        self.children.append(Node(name, data))


def cfb_key(name):
    return (len(name), name.upper())


def write_cfb(root, version=3, tree="balanced", seed=1):
    sector = 512 if version == 3 else 4096
    per_fat = sector // 4
    rng = random.Random(seed)

    # Directory entries in a shuffled order (the root stays first).
    nodes = []

    def collect(node):
        for child in node.children:
            nodes.append(child)
            if child.children is not None:
                collect(child)

    collect(root)
    rng.shuffle(nodes)
    nodes.insert(0, root)
    index = {id(n): i for i, n in enumerate(nodes)}
    left = [NOSTREAM] * len(nodes)
    right = [NOSTREAM] * len(nodes)
    child = [NOSTREAM] * len(nodes)

    def balanced(items):
        if not items:
            return NOSTREAM
        mid = len(items) // 2
        i = index[id(items[mid])]
        left[i] = balanced(items[:mid])
        right[i] = balanced(items[mid + 1:])
        return i

    for node in nodes:
        if node.children is None or not node.children:
            continue
        if tree == "balanced":
            child[index[id(node)]] = balanced(sorted(node.children, key=lambda n: cfb_key(n.name)))
        else:  # a chain of right links in an arbitrary order: searchable only by walking it all
            order = list(node.children)
            rng.shuffle(order)
            for a, b in zip(order, order[1:]):
                right[index[id(a)]] = index[id(b)]
            child[index[id(node)]] = index[id(order[0])]

    # Mini stream and the regular data.
    mini = bytearray()
    minifat = []
    big = []  # (node, bytes)
    start = {}
    for node in nodes[1:]:
        if node.data is None:
            continue
        if len(node.data) == 0:
            start[id(node)] = ENDOFCHAIN
        elif len(node.data) < CUTOFF:
            first = len(mini) // MINI
            count = -(-len(node.data) // MINI)
            start[id(node)] = first
            minifat += [first + k + 1 for k in range(count - 1)] + [ENDOFCHAIN]
            mini += node.data + b"\0" * (count * MINI - len(node.data))
        else:
            big.append(node)

    def sectors(nbytes):
        return -(-nbytes // sector)

    dir_bytes = len(nodes) * 128
    n_dir = sectors(dir_bytes)
    n_minifat = sectors(len(minifat) * 4)
    n_mini = sectors(len(mini))
    n_big = sum(sectors(len(n.data)) for n in big)
    data_sectors = n_dir + n_minifat + n_mini + n_big
    n_fat = 1
    while n_fat * per_fat < data_sectors + n_fat:
        n_fat += 1
    assert n_fat <= 109, "fixtures stay below the DIFAT"

    fat = [FREESECT] * (n_fat * per_fat)
    body = []  # sector contents after the FAT
    cursor = n_fat

    def place(data):
        nonlocal cursor
        count = sectors(len(data))
        if count == 0:
            return ENDOFCHAIN
        first = cursor
        for k in range(count):
            fat[first + k] = first + k + 1 if k + 1 < count else ENDOFCHAIN
        padded = data + b"\0" * (count * sector - len(data))
        body.append(padded)
        cursor += count
        return first

    for k in range(n_fat):
        fat[k] = FATSECT

    entries = bytearray(n_dir * sector)
    dir_start = place(bytes(n_dir * sector))  # reserved now, filled below
    body.pop()
    body.append(None)  # placeholder for the directory
    minifat_start = place(b"".join(struct.pack("<I", v) for v in minifat))
    mini_start = place(bytes(mini))
    for node in big:
        start[id(node)] = place(node.data)

    for i, node in enumerate(nodes):
        e = bytearray(128)
        name = "Root Entry" if i == 0 else node.name
        raw = name.encode("utf-16-le")
        e[0:len(raw)] = raw
        struct.pack_into("<H", e, 64, len(raw) + 2)
        e[66] = 5 if i == 0 else (1 if node.children is not None else 2)
        e[67] = 1
        struct.pack_into("<III", e, 68, left[i], right[i], child[i])
        if node.clsid:
            e[80:96] = guid_bytes(node.clsid)
        if i == 0:
            struct.pack_into("<IQ", e, 116, mini_start if mini else ENDOFCHAIN, len(mini))
        elif node.data is not None:
            struct.pack_into("<IQ", e, 116, start[id(node)], len(node.data))
        entries[i * 128:(i + 1) * 128] = e
    for i in range(len(nodes), n_dir * sector // 128):
        struct.pack_into("<III", entries, i * 128 + 68, NOSTREAM, NOSTREAM, NOSTREAM)
    body[0] = bytes(entries)

    header = bytearray(512)
    header[0:8] = bytes.fromhex("D0CF11E0A1B11AE1")
    struct.pack_into("<HHHHH", header, 24, 0x3E, version, 0xFFFE, 9 if version == 3 else 12, 6)
    struct.pack_into("<II", header, 40, n_dir if version == 4 else 0, n_fat)
    struct.pack_into("<I", header, 48, dir_start)
    struct.pack_into("<IIIII", header, 56, CUTOFF,
                     minifat_start if minifat else ENDOFCHAIN, n_minifat, ENDOFCHAIN, 0)
    for k in range(109):
        struct.pack_into("<I", header, 76 + 4 * k, k if k < n_fat else FREESECT)
    if version == 4:
        header += bytes(sector - 512)
    fat_bytes = b"".join(struct.pack("<I", v) for v in fat)
    return bytes(header) + fat_bytes + b"".join(body)


# --- the message layer -------------------------------------------------------------------------

class Props:
    """The properties of one object, in the order given."""

    def __init__(self, codepage="cp1252"):
        self.items = []  # (tag, kind, value)
        self.codepage = codepage

    def add(self, prop_id, prop_type, value):
        self.items.append((prop_id << 16 | prop_type, value))
        return self


def encode_props(props, storage, header, terminated_unicode=False):
    """Adds the property stream and the value streams of `props` to `storage`."""
    out = bytearray(header)
    for tag, value in props.items:
        ptype = tag & 0xFFFF
        entry = struct.pack("<II", tag, 6)
        name = "__substg1.0_%08X" % tag
        if ptype == 0x0003:
            entry += struct.pack("<iI", value, 0)
        elif ptype == 0x000B:
            entry += struct.pack("<BxxxI", 1 if value else 0, 0)
        elif ptype in (0x0005,):
            entry += struct.pack("<d", value)
        elif ptype in (0x0040, 0x0014):
            entry += struct.pack("<Q", value)
        elif ptype == 0x001E:
            data = value.encode(props.codepage)
            storage.stream(name, data)
            entry += struct.pack("<II", len(data) + 1, 0)
        elif ptype == 0x001F:
            data = value.encode("utf-16-le")
            if terminated_unicode:
                data += b"\0\0"
                entry += struct.pack("<II", len(data), 0)
            else:
                entry += struct.pack("<II", len(data) + 2, 0)
            storage.stream(name, data)
        elif ptype == 0x0102:
            storage.stream(name, value)
            entry += struct.pack("<II", len(value), 0)
        elif ptype == 0x101F:
            lengths = b""
            for i, item in enumerate(value):
                data = item.encode("utf-16-le") + b"\0\0"
                storage.stream("%s-%08X" % (name, i), data)
                lengths += struct.pack("<I", len(data))
            storage.stream(name, lengths)
            entry += struct.pack("<II", len(lengths), 0)
        elif ptype == 0x000D:
            entry += struct.pack("<II", 0xFFFFFFFF, 0)
        else:
            raise ValueError(hex(tag))
        out += entry
    storage.stream("__properties_version1.0", bytes(out))


def message_header(recipients, attachments, top):
    head = bytes(8) + struct.pack("<IIII", recipients, attachments, recipients, attachments)
    return head + (bytes(8) if top else b"")


def add_message(storage, props, recipients, attachments, top, terminated_unicode=False):
    encode_props(props, storage, message_header(len(recipients), len(attachments), top),
                 terminated_unicode)
    for i, r in enumerate(recipients):
        encode_props(r, storage.storage("__recip_version1.0_#%08X" % i), bytes(8))
    for i, (a, content) in enumerate(attachments):
        s = storage.storage("__attach_version1.0_#%08X" % i)
        if isinstance(content, tuple):  # an embedded message: (props, recipients, attachments)
            a.add(0x3701, 0x000D, None)
            encode_props(a, s, bytes(8))
            inner = s.storage("__substg1.0_3701000D", CLSID_MESSAGE)
            add_message(inner, *content, top=False)
        else:
            a.add(0x3701, 0x0102, content)
            encode_props(a, s, bytes(8))


def add_names(root, names):
    """names: (property index, property set, LID or string) in the order of the entry stream."""
    storage = root.storage("__nameid_version1.0")
    guids = []
    entries = b""
    strings = b""
    for index, pset, name in names:
        if pset == PS_MAPI:
            gi = 1
        elif pset == PS_PUBLIC_STRINGS:
            gi = 2
        else:
            if pset not in guids:
                guids.append(pset)
            gi = 3 + guids.index(pset)
        if isinstance(name, str):
            raw = name.encode("utf-16-le")
            entries += struct.pack("<II", len(strings), index << 16 | gi << 1 | 1)
            strings += struct.pack("<I", len(raw)) + raw
            strings += bytes(-len(strings) % 4)
        else:
            entries += struct.pack("<II", name, index << 16 | gi << 1)
    storage.stream("__substg1.0_00020102", b"".join(guid_bytes(g) for g in guids))
    storage.stream("__substg1.0_00030102", entries)
    storage.stream("__substg1.0_00040102", strings)


def recipient(name, address, kind, codepage="cp1252", string8=True):
    t = 0x001E if string8 else 0x001F
    p = Props(codepage)
    p.add(0x3001, t, name).add(0x3002, t, "SMTP").add(0x3003, t, address)
    p.add(0x0C15, 0x0003, kind).add(0x3000, 0x0003, 0)
    return p


def string8_cp1252():
    """A mail whose texts are String8 in Windows-1252, laid out with balanced sibling trees."""
    root = Node("Root Entry", clsid=CLSID_MESSAGE)
    m = Props("cp1252")
    m.add(0x001A, 0x001E, "IPM.Note")
    m.add(0x0037, 0x001E, "Caf\u00e9 \u2013 \u20acuro")
    m.add(0x1000, 0x001E, "Line one\r\nLine two \u2018quoted\u2019")
    m.add(0x3FFD, 0x0003, 1252)
    m.add(0x0E07, 0x0003, 1)
    m.add(0x0039, 0x0040, 132223104000000000)  # 2020-01-01T00:00:00Z
    att = Props("cp1252")
    att.add(0x3707, 0x001E, "notes.txt").add(0x3705, 0x0003, 1)
    add_message(root, m,
                [recipient("J\u00fcrgen", "jurgen@example.org", 1),
                 recipient("Ana", "ana@example.org", 2)],
                [(att, b"small attachment in the mini stream\n")], top=True)
    add_names(root, [])
    return write_cfb(root, version=3, tree="balanced", seed=1)


def cp1251_chain():
    """Cyrillic String8 text in Windows-1251; every sibling tree a chain in no useful order."""
    root = Node("Root Entry", clsid=CLSID_MESSAGE)
    m = Props("cp1251")
    m.add(0x001A, 0x001E, "IPM.Note")
    m.add(0x0037, 0x001E, "\u041f\u0440\u0438\u0432\u0435\u0442, \u043c\u0438\u0440")
    m.add(0x1000, 0x001E, "\u0422\u0435\u043a\u0441\u0442 \u043f\u0438\u0441\u044c\u043c\u0430")
    m.add(0x3FFD, 0x0003, 1251)
    recips = [recipient("\u0418\u0432\u0430\u043d %d" % i, "ivan%d@example.org" % i, 1, "cp1251")
              for i in range(12)]
    add_message(root, m, recips, [], top=True)
    add_names(root, [])
    return write_cfb(root, version=3, tree="chain", seed=7)


def embedded_v4():
    """Version 4 sectors, Unicode text, named properties and an embedded message."""
    root = Node("Root Entry", clsid=CLSID_MESSAGE)
    add_names(root, [(0, PS_PUBLIC_STRINGS, "Drumel"), (1, PSETID_APPOINTMENT, 0x8205),
                     (2, CUSTOM_SET, 0x0001), (3, PS_PUBLIC_STRINGS, "Keywords")])
    m = Props()
    m.add(0x001A, 0x001F, "IPM.Appointment")
    m.add(0x0037, 0x001F, "Planning \u65e5\u672c \U0001F600")
    m.add(0x1000, 0x001F, "Agenda attached.")
    m.add(0x8000, 0x001F, "mark-42")          # Drumel
    m.add(0x8001, 0x0003, 2)                  # busy status
    m.add(0x8002, 0x0102, b"\x01\x02\x03")
    m.add(0x8003, 0x101F, ["alpha", "\u03b2eta"])
    m.add(0x0E1B, 0x000B, True)
    m.add(0x7FFF, 0x0005, 2.5)
    inner = Props()
    inner.add(0x001A, 0x001F, "IPM.Note").add(0x0037, 0x001F, "Inner note")
    inner.add(0x1000, 0x001F, "Inside the attachment")
    inner_att = Props().add(0x3707, 0x001F, "deep.bin").add(0x3705, 0x0003, 1)
    embedded = (inner, [recipient("Inner Person", "inner@example.org", 1, string8=False)],
                [(inner_att, bytes(range(256)) * 2)])
    big = Props().add(0x3707, 0x001F, "agenda.pdf").add(0x3705, 0x0003, 1)
    carrier = Props().add(0x3001, 0x001F, "Inner note").add(0x3705, 0x0003, 5)
    add_message(root, m, [recipient("Bo", "bo@example.org", 1, string8=False)],
                [(big, bytes((i * 7) % 251 for i in range(6000))), (carrier, embedded)],
                top=True, terminated_unicode=True)
    return write_cfb(root, version=4, tree="balanced", seed=3)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for name, make in (("string8_cp1252.msg", string8_cp1252), ("cp1251_chain.msg", cp1251_chain),
                       ("embedded_v4.msg", embedded_v4)):
        with open(os.path.join(here, name), "wb") as f:
            f.write(make())


if __name__ == "__main__":
    main()
