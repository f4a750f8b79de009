#!/usr/bin/python3
"""Line-oriented bridge between the HPACK corpus, python3-hpack and our tests.

Commands (output on stdout, one record a line, texts as hex):
  flatten DIR        every story of every encoder folder under DIR:
                       STORY <folder/file>
                       CASE <wire> <header_table_size or ->
                       H <name> <value>
  raw DIR            the raw-data stories, same format with wire "-"
  py-encode DIR      the raw-data stories encoded by python3-hpack
  py-decode          reads STORY/CASE lines on stdin, decodes each wire with
                     python3-hpack (one decoder per story), prints H lines and
                     "END" after each case
"""
import json
import os
import sys


def hexs(s):
    if isinstance(s, str):
        s = s.encode("utf-8")
    return s.hex() or "-"


def unhex(s):
    return b"" if s == "-" else bytes.fromhex(s)


def stories(root, folders):
    for folder in folders:
        d = os.path.join(root, folder)
        for name in sorted(os.listdir(d)):
            if name.endswith(".json"):
                yield folder + "/" + name, json.load(open(os.path.join(d, name)))


def emit(label, story, wire_of):
    print("STORY", label)
    for case in story["cases"]:
        size = case.get("header_table_size")
        print("CASE", wire_of(case), "-" if size is None else size)
        for h in case["headers"]:
            (k, v), = h.items()
            print("H", hexs(k), hexs(v))


def main():
    cmd = sys.argv[1]
    if cmd == "flatten":
        root = sys.argv[2]
        folders = sorted(f for f in os.listdir(root)
                         if os.path.isdir(os.path.join(root, f)) and f != "raw-data")
        for label, story in stories(root, folders):
            emit(label, story, lambda c: c["wire"])
    elif cmd == "raw":
        for label, story in stories(sys.argv[2], ["raw-data"]):
            emit(label, story, lambda c: "-")
    elif cmd == "py-encode":
        import hpack
        for label, story in stories(sys.argv[2], ["raw-data"]):
            enc = hpack.Encoder()
            def wire(case, enc=enc):
                headers = [next(iter(h.items())) for h in case["headers"]]
                return hexs(enc.encode(headers, huffman=True))
            emit(label, story, wire)
    elif cmd == "py-decode":
        import hpack
        dec = None
        for line in sys.stdin:
            parts = line.split()
            if parts[0] == "STORY":
                dec = hpack.Decoder()
                dec.max_header_list_size = 1 << 30
            elif parts[0] == "CASE":
                for k, v in dec.decode(unhex(parts[1]), raw=True):
                    print("H", hexs(k), hexs(v))
                print("END")
                sys.stdout.flush()
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()
