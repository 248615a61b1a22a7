#!/usr/bin/env python3
"""Plays damaged copies of recordings through qvrplay and counts the plays
that do not end by themselves.

    tools/mutation_run.py QVRPLAY OUTDIR SEED... [--count N] [--speed X]
                          [--jobs J] [--seed S]

Each SEED (an MP4, AVI or QVR file) gets N damaged copies (default 400
spread over the seeds): a few of the numbers in its headers and tables
(MP4 boxes outside mdat, AVI chunks outside movi, QVR INFO and INDX chunks
and record headers) set to 0, to the largest 32-bit values, to a value
near the old one or to random bytes. Each copy is played paced at --speed
(default 8) with a guard far above qvrplay's own 30 s watchdog, and the
play is counted as:
  ended    qvrplay ended by itself (exit 0, or the engine's refusal of the
           file: the open, configure or play failed with a code of its own)
  watchdog qvrplay's own watchdog ended it (exit 13: nothing came for 30 s)
  hung     the guard killed it
  crashed  a signal, or a sanitizer report on standard error
The damaged copies that did not end are kept in OUTDIR with their output,
the others removed; the last line gives the figures.
"""

import argparse
import concurrent.futures
import os
import random
import struct
import subprocess
import sys
import time

EXTREMES = [0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFF0000]


def mp4_regions(data):
    """Byte ranges of every box body but mdat's, walking containers."""
    containers = {b"moov", b"trak", b"mdia", b"minf", b"stbl", b"edts", b"dinf", b"udta"}
    regions = []

    def walk(start, end):
        at = start
        while at + 8 <= end:
            size, tag = struct.unpack(">I4s", data[at:at + 8])
            if size < 8 or at + size > end:
                break
            if tag in containers:
                walk(at + 8, at + size)
            elif tag != b"mdat":
                regions.append((at + 8, at + size))
            at += size

    walk(0, len(data))
    return regions


def avi_regions(data):
    """The RIFF header lists and idx1: everything but the movi data."""
    movi = data.find(b"movi")
    regions = [(12, movi if movi > 0 else min(len(data), 4096))]
    idx1 = data.find(b"idx1")
    if idx1 > 0:
        regions.append((idx1 + 8, len(data)))
    return regions


def qvr_regions(data):
    """The INFO chunk, the INDX chunk and the 12-byte record headers."""
    regions = []
    info = struct.unpack(">I", data[4:8])[0]
    regions.append((8, min(len(data), 4 + info)))
    at = 4 + info
    while at + 8 <= len(data):
        size, tag = struct.unpack(">I4s", data[at:at + 8])
        if size < 8:
            break
        if tag == b"DATA":
            record = at + 8
            while record + 12 <= min(len(data), at + size):
                regions.append((record, record + 12))
                record_size = struct.unpack(">I", data[record:record + 4])[0]
                if record_size < 12:
                    break
                record += record_size
        else:
            regions.append((at + 8, min(len(data), at + size)))
        at += size
    return regions


def regions_of(path, data):
    if data[4:8] == b"ftyp":
        return mp4_regions(data)
    if data[:4] == b"RIFF":
        return avi_regions(data)
    if data[:4] == b"QVR1":
        return qvr_regions(data)
    raise SystemExit(f"{path}: neither MP4, AVI nor QVR")


def mutate(data, regions, rng):
    out = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        start, end = rng.choice(regions)
        if end - start < 4:
            continue
        at = start + rng.randrange(0, (end - start - 4) // 4 + 1) * 4
        old = struct.unpack(">I", out[at:at + 4])[0]
        kind = rng.random()
        if kind < 0.4:
            new = rng.choice(EXTREMES)
        elif kind < 0.7:
            new = (old + rng.choice([-1, 1]) * rng.randint(1, 1 << rng.randint(1, 31))) & 0xFFFFFFFF
        else:
            new = rng.getrandbits(32)
        struct.pack_into(">I", out, at, new)
    return bytes(out)


def play(qvrplay, path, speed, guard):
    started = time.monotonic()
    try:
        run = subprocess.run([qvrplay, path, "--speed", str(speed)], capture_output=True, timeout=guard)
    except subprocess.TimeoutExpired as expired:
        return "hung", guard, (expired.stderr or b"").decode(errors="replace")
    seconds = time.monotonic() - started
    err = run.stderr.decode(errors="replace")
    if run.returncode < 0 or "Sanitizer" in err or "runtime error" in err:
        return "crashed", seconds, err
    if run.returncode == 13:
        return "watchdog", seconds, err
    return "ended", seconds, err


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("qvrplay")
    parser.add_argument("outdir")
    parser.add_argument("seeds", nargs="+")
    parser.add_argument("--count", type=int, default=400)
    parser.add_argument("--speed", type=float, default=8)
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--guard", type=float, default=120)
    args = parser.parse_args()
    os.makedirs(args.outdir, exist_ok=True)
    rng = random.Random(args.seed)
    jobs = []
    for k in range(args.count):
        seed = args.seeds[k % len(args.seeds)]
        with open(seed, "rb") as f:
            data = f.read()
        name = f"{k:04d}_{os.path.basename(seed)}"
        path = os.path.join(args.outdir, name)
        with open(path, "wb") as f:
            f.write(mutate(data, regions_of(seed, data), rng))
        jobs.append(path)
    counts = {"ended": 0, "watchdog": 0, "hung": 0, "crashed": 0}
    longest = 0.0
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        results = pool.map(lambda p: (p, *play(args.qvrplay, p, args.speed, args.guard)), jobs)
        for path, outcome, seconds, err in results:
            counts[outcome] += 1
            longest = max(longest, seconds) if outcome == "ended" else longest
            if outcome == "ended":
                os.remove(path)
            else:
                with open(path + ".err", "w") as f:
                    f.write(err)
                print(f"{outcome} {seconds:.1f}s {path}", flush=True)
    print(" ".join(f"{k}={v}" for k, v in counts.items()) + f" plays={len(jobs)} longest_end={longest:.1f}s")
    return 0 if counts["ended"] == len(jobs) else 1


if __name__ == "__main__":
    sys.exit(main())
