#!/usr/bin/env python3
"""Reads the volume header and the catalog and extents B-tree header records
of an HFS Plus (plain or inside an HFS wrapper) or plain HFS volume, on its
own: nothing of the C++ engine is used.

usage: btree_headers.py IMAGE [BYTE-OFFSET] [--fields]

Prints the 17 values of one half of the rebuild's display record, joined by
"|": the volume header's folderCount, fileCount, blockSize, totalBlocks,
freeBlocks (zeros on plain HFS), then treeDepth, nodeSize, leafRecords,
maxKeyLength, totalNodes, freeNodes of the catalog tree and of the extents
tree. With --fields: one "name=value" line per field instead, with the
trees' rootNode, firstLeafNode and lastLeafNode as well.
"""
import struct
import sys

TREE_FIELDS = ("treeDepth", "rootNode", "leafRecords", "firstLeafNode", "lastLeafNode",
               "nodeSize", "maxKeyLength", "totalNodes", "freeNodes")
DISPLAY_TREE_FIELDS = ("treeDepth", "nodeSize", "leafRecords", "maxKeyLength", "totalNodes", "freeNodes")


class Damaged(Exception):
    pass


def read_at(f, offset, length):
    f.seek(offset)
    data = f.read(length)
    if len(data) != length:
        raise Damaged("short read of %d bytes at %d" % (length, offset))
    return data


def tree_header(f, node_offset):
    node = read_at(f, node_offset, 14 + 106)
    if node[8] != 1:
        raise Damaged("node at %d is not a header node (kind %d)" % (node_offset, node[8]))
    values = struct.unpack(">HIIIIHHII", node[14:14 + 30])
    return dict(zip(TREE_FIELDS, values))


def hfs_plus(f, base):
    vh = read_at(f, base + 1024, 512)
    sig = vh[0:2]
    if sig not in (b"H+", b"HX"):
        raise Damaged("no HFS Plus signature at %d" % (base + 1024))
    file_count, folder_count, block_size, total_blocks, free_blocks = struct.unpack(">IIIII", vh[32:52])
    fields = {"folderCount": folder_count, "fileCount": file_count, "blockSize": block_size,
              "totalBlocks": total_blocks, "freeBlocks": free_blocks}
    trees = {}
    for name, fork in (("extents", 192), ("catalog", 272)):
        start, _count = struct.unpack(">II", vh[fork + 16:fork + 24])
        trees[name] = tree_header(f, base + start * block_size)
    return fields, trees


def hfs(f, base):
    mdb = read_at(f, base + 1024, 162)
    if mdb[0:2] != b"BD":
        raise Damaged("no volume signature at %d" % (base + 1024))
    block_size = struct.unpack(">I", mdb[20:24])[0]
    first = struct.unpack(">H", mdb[28:30])[0] * 512
    embed = mdb[124:126]
    if embed == b"H+":
        embed_start = struct.unpack(">H", mdb[126:128])[0]
        return hfs_plus(f, base + first + embed_start * block_size)
    fields = {"folderCount": 0, "fileCount": 0, "blockSize": 0, "totalBlocks": 0, "freeBlocks": 0}
    trees = {}
    for name, rec in (("extents", 134), ("catalog", 150)):
        start = struct.unpack(">H", mdb[rec:rec + 2])[0]
        trees[name] = tree_header(f, base + first + start * block_size)
    return fields, trees


def main(argv):
    args = [a for a in argv[1:] if not a.startswith("--")]
    if not args or len(args) > 2:
        sys.stderr.write(__doc__)
        return 64
    offset = int(args[1]) if len(args) == 2 else 0
    try:
        with open(args[0], "rb") as f:
            sig = read_at(f, offset + 1024, 2)
            fields, trees = hfs(f, offset) if sig == b"BD" else hfs_plus(f, offset)
    except (OSError, Damaged) as e:
        sys.stderr.write("btree_headers: %s\n" % e)
        return 1
    if "--fields" in argv:
        for k, v in fields.items():
            print("%s=%d" % (k, v))
        for tree in ("catalog", "extents"):
            for k in TREE_FIELDS:
                print("%s.%s=%d" % (tree, k, trees[tree][k]))
        return 0
    values = [fields[k] for k in ("folderCount", "fileCount", "blockSize", "totalBlocks", "freeBlocks")]
    for tree in ("catalog", "extents"):
        values += [trees[tree][k] for k in DISPLAY_TREE_FIELDS]
    sys.stdout.write("|".join(str(v) for v in values))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
