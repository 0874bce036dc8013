#!/usr/bin/env python3
"""Prints the volume header counts and the catalog and extents B-tree header
fields of a plain HFS Plus image, in the order of the tool's display record:
folders|files|block size|total blocks|free blocks, then for the catalog and
the extents tree: depth|node size|leaf records|max key length|total nodes|free nodes."""
import struct
import sys


def main(path):
    with open(path, "rb") as f:
        f.seek(1024)
        vh = f.read(512)
        if vh[0:2] not in (b"H+", b"HX"):
            sys.exit("not an HFS Plus volume header")
        files, folders, block_size, total, free = struct.unpack(">IIIII", vh[32:52])
        fields = [folders, files, block_size, total, free]
        for fork_at in (272, 192):  # catalog file, extents file
            first_block = struct.unpack(">I", vh[fork_at + 16:fork_at + 20])[0]
            f.seek(first_block * block_size)
            node = f.read(512)
            depth, _root, leaves = struct.unpack(">HII", node[14:24])
            node_size, max_key, total_nodes, free_nodes = struct.unpack(">HHII", node[32:44])
            fields += [depth, node_size, leaves, max_key, total_nodes, free_nodes]
        print("|".join(str(v) for v in fields), end="")


if __name__ == "__main__":
    main(sys.argv[1])
