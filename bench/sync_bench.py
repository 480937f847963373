#!/usr/bin/env python3
"""Times `velmorin --sync` of an empty archive against the fake site on 127.0.0.1 serving the
catalogue rows of a generated pack with their bodies (about 8 KB each, 50 a request), beside
`velmorin --import` of the signed pack holding the same rows; then the peak memory of a sync
whose catalogue answer is about 200 MB, against the size of the records that answer holds.

usage: bench/sync_bench.py [--build build] [--runs 3] [--rows 10000] [--big-mb 200]
"""
import argparse
import json
import os
import pathlib
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import import_bench  # noqa: E402  (the pack generator the import benchmark uses)

ROOT = pathlib.Path(__file__).resolve().parent.parent
BATCH = 50
# The in-memory size of one catalogue row besides its texts: the record's fixed part (about
# 570 bytes on x86-64) and the allocator's overhead of its heap texts.
ROW_OVERHEAD = 700


class Site:
    """The tests' fake site, driven over its standard input."""

    def __init__(self):
        self.proc = subprocess.Popen(
            [sys.executable, str(ROOT / "tests/fake_site/fake_site.py")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.origin = "http://127.0.0.1:%d" % json.loads(self.proc.stdout.readline())["port"]

    def command(self, command):
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def route(self, target, answer):
        self.command({"op": "route", "method": "GET", "target": target, "answers": [answer]})

    def close(self):
        self.command({"op": "stop"})
        self.proc.wait()


# Runs one command and writes its time and peak memory to the file named first. A child's peak
# memory counts the memory of the process it was forked from, so the benchmark, which holds the
# generated rows, starts each run from this small launcher.
LAUNCHER = """
import json, os, sys, time
start = time.perf_counter()
pid = os.posix_spawn(sys.argv[2], sys.argv[2:], os.environ)
_, status, usage = os.wait4(pid, 0)
with open(sys.argv[1], "w") as f:
    json.dump({"seconds": time.perf_counter() - start, "peak_kb": usage.ru_maxrss,
               "status": os.waitstatus_to_exitcode(status)}, f)
"""


def run(args, env=None):
    """Runs the executable to its end: (seconds, peak resident memory in MB, standard output)."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err, \
            tempfile.NamedTemporaryFile() as result:
        subprocess.run([sys.executable, "-c", LAUNCHER, result.name, *map(str, args)], stdout=out,
                       stderr=err, env={**os.environ, **(env or {})}, check=True)
        measured = json.load(open(result.name))
        out.seek(0)
        err.seek(0)
        if measured["status"]:
            sys.exit("%s failed: %s" % (" ".join(map(str, args)), err.read().decode()))
        return measured["seconds"], measured["peak_kb"] / 1024, out.read().decode().strip()


def dump(path, value):
    path.write_text(json.dumps(value, ensure_ascii=False, separators=(",", ":")))


def rows_and_import(exe, make_pack, work, count, runs):
    pack = import_bench.make_pack(count)
    # Distinct publication times, so the order of the stale bodies (newest first) is known.
    for row in pack["catalog"]:
        row["published_at"] = "2024-03-04T08:15:00Z#%06d" % row["id"]
    dump(work / "pack.json", pack)
    subprocess.run([make_pack, work / "pack.json", work / "pack.velmorin"], check=True)

    site = Site()
    dump(work / "catalog.json", {"version": 2, "cursor": pack["cursor"], "rows": pack["catalog"],
                                 "ids": pack["ids"]})
    dump(work / "meta.json", pack["meta"])
    site.route("/api/sync/catalog", {"body_file": str(work / "catalog.json")})
    site.route("/api/sync/meta", {"body_file": str(work / "meta.json")})
    bodies = {b["id"]: b for b in pack["bodies"]}
    order = sorted(bodies, reverse=True)
    for start in range(0, len(order), BATCH):
        ids = order[start:start + BATCH]
        path = work / ("bodies-%d.json" % start)
        dump(path, {"rows": [bodies[i] for i in ids]})
        site.route("/api/sync/bodies?ids=" + ",".join(map(str, ids)), {"body_file": str(path)})

    syncs, imports = [], []
    for i in range(runs):
        seconds, peak, out = run([exe, "--import", work / "pack.velmorin", work / ("i%d" % i)])
        assert json.loads(out)["bodies"] == count, out
        imports.append((seconds, peak))
        seconds, peak, out = run([exe, "--sync", work / ("s%d" % i)], {"VELMORIN_SITE": site.origin})
        assert json.loads(out)["bodies"] == count, out
        syncs.append((seconds, peak))
    site.close()
    catalog_mb = (work / "catalog.json").stat().st_size / 1e6
    return syncs, imports, catalog_mb


def big_catalog(exe, work, megabytes):
    """A sync whose catalogue answer is about `megabytes` MB, in mode chosen with nothing chosen,
    so the run reads and writes the catalogue and fetches no body."""
    site = Site()
    archive = work / "big"
    site.route("/api/sync/catalog",
               {"body": '{"version":2,"cursor":"c0","rows":[],"ids":[]}'})
    site.route("/api/sync/meta", {"body": '{"topics":[],"abbreviations":[]}'})
    _, baseline, _ = run([exe, "--sync", archive], {"VELMORIN_SITE": site.origin})
    with sqlite3.connect(archive / "archive.sqlite") as db:
        db.execute("INSERT INTO kv (key, value) VALUES ('download', 'chosen')")

    words = import_bench.WORDS
    text_bytes, count = 0, 0
    path = work / "big.json"
    with open(path, "w", encoding="utf-8") as f:
        f.write('{"version":2,"cursor":"c1","rows":[')
        written = 0
        while written < megabytes * 1e6:
            count += 1
            summary = " ".join(words[(count + k) % len(words)] for k in range(180))
            row = {"id": count, "title": "מאמר %d" % count, "type": "chabura",
                   "author": "הרב %d" % count, "institution": "ישיבה %d" % (count % 50),
                   "main_source": "ברכות ב.", "main_ref": "Berakhot 2a", "masechta": "berakhot",
                   "daf_sort": 4, "topics": ["נושא %d" % (count % 200)], "summary": summary,
                   "version": 1, "responds_to": None, "date_hebrew": "כ\"ג אדר",
                   "published_at": "2024-03-04", "updated_at": "2024-03-04", "views": 1,
                   "size": 8000, "index": {"title": "מאמר %d" % count, "body": summary}}
            text = json.dumps(row, ensure_ascii=False, separators=(",", ":"))
            f.write(("," if count > 1 else "") + text)
            written += len(text.encode())
            text_bytes += sum(len(str(v).encode()) for v in row.values() if isinstance(v, str))
            text_bytes += len(summary.encode()) + len(row["index"]["title"].encode())
            text_bytes += sum(len(t.encode()) for t in row["topics"])
        f.write('],"ids":[' + ",".join(map(str, range(1, count + 1))) + "]}")
    site.route("/api/sync/catalog?since=c0", {"body_file": str(path)})
    seconds, peak, out = run([exe, "--sync", archive], {"VELMORIN_SITE": site.origin})
    assert json.loads(out)["added"] == count, out
    site.close()
    records_mb = (text_bytes + count * ROW_OVERHEAD) / 1e6
    return path.stat().st_size / 1e6, count, records_mb, baseline, peak, seconds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--rows", type=int, default=10000)
    parser.add_argument("--big-mb", type=int, default=200)
    args = parser.parse_args()
    build = (ROOT / args.build).resolve()
    exe, make_pack = build / "velmorin", build / "tools/velmorin_make_pack"

    work = pathlib.Path(tempfile.mkdtemp(prefix="sync-bench-"))
    try:
        syncs, imports, catalog_mb = rows_and_import(exe, make_pack, work, args.rows, args.runs)
        sync_s = statistics.median(s for s, _ in syncs)
        import_s = statistics.median(s for s, _ in imports)
        print("%d rows with bodies (catalogue answer %.1f MB, %d bodies requests):"
              % (args.rows, catalog_mb, (args.rows + BATCH - 1) // BATCH))
        print("  --import: median %.2f s, peak %.0f MB" % (import_s, max(p for _, p in imports)))
        print("  --sync:   median %.2f s, peak %.0f MB  (%.2f x the import)"
              % (sync_s, max(p for _, p in syncs), sync_s / import_s))

        answer_mb, count, records_mb, baseline, peak, seconds = big_catalog(exe, work, args.big_mb)
        print("catalogue answer of %.0f MB (%d rows), no bodies: %.1f s" % (answer_mb, count, seconds))
        print("  peak %.0f MB; records about %.0f MB; empty sync %.0f MB; margin %.0f MB"
              % (peak, records_mb, baseline, peak - records_mb))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
