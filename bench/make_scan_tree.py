#!/usr/bin/env python3
"""Generates the tree that bench_scan walks: FILES small files spread evenly
over FOLDERS folders (a top level of 50 folders, the rest one level below).

usage: bench/make_scan_tree.py DEST [--files 100000] [--folders 5000]
"""
import argparse
import os
import random
import shutil


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dest")
    ap.add_argument("--files", type=int, default=100_000)
    ap.add_argument("--folders", type=int, default=5_000)
    args = ap.parse_args()

    if os.path.exists(args.dest):
        shutil.rmtree(args.dest)
    top = 50
    folders = [f"d{i:02}" for i in range(top)]
    for n in range(args.folders - top):
        folders.append(f"d{n % top:02}/sub{n // top:03}")
    rng = random.Random(1)
    names = ["IMG_{:06}.jpg", "scan {:06} (2).png", "report_{:06} - Copy.pdf", "notes_{:06}_v2.txt"]
    for f in folders:
        os.makedirs(os.path.join(args.dest, f), exist_ok=True)
    for n in range(args.files):
        folder = folders[n % len(folders)]
        name = names[n % len(names)].format(n)
        with open(os.path.join(args.dest, folder, name), "wb") as out:
            out.write(rng.randbytes(64 + n % 200))
    print(f"{args.files} files in {len(folders)} folders under {args.dest}")


if __name__ == "__main__":
    main()
