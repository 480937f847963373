#!/usr/bin/env python3
"""Times `velmorin --sync` of an empty archive against the fake site on 127.0.0.1 serving the
catalogue rows of a generated pack with their bodies (50 a request), beside `velmorin --import` of
the signed pack holding the same rows, the two interleaved round by round; checks that both leave
the same archive; then the peak memory of a sync whose catalogue answer is about 200 MB, against
the size of the records that answer holds (every build).

Two kinds of content (--content): "bench", the import benchmark's rows (every article with a body
of about 8 KB, a vocabulary of twenty words, published in the order of their ids, so the bodies
come in order); "archive", the window benchmark's archive of bench/archive.mjs (60% of the
articles with a body of about 2 KB, a Zipf vocabulary, publication months drawn at random, so the
bodies come scattered over the archive, as a site's do).

With --before, a second build (for instance the code before a change) runs in the same rounds,
its import and sync interleaved with the first's, so that both see the same load.

usage: bench/sync_bench.py [--build build] [--before DIR] [--runs 5] [--rows 10000] [--big-mb 200]
                           [--content bench|archive]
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

    def route_path(self, path, answer):
        self.command({"op": "route", "method": "GET", "path": path, "answers": [answer]})

    def close(self):
        self.command({"op": "stop"})
        self.proc.wait()


# Runs one command and writes its time, CPU time and peak memory to the file named first. A
# child's peak memory counts the memory of the process it was forked from, so the benchmark,
# which holds the generated rows, starts each run from this small launcher.
LAUNCHER = """
import json, os, sys, time
start = time.perf_counter()
pid = os.posix_spawn(sys.argv[2], sys.argv[2:], os.environ)
_, status, usage = os.wait4(pid, 0)
with open(sys.argv[1], "w") as f:
    json.dump({"seconds": time.perf_counter() - start, "cpu": usage.ru_utime + usage.ru_stime,
               "peak_kb": usage.ru_maxrss, "status": os.waitstatus_to_exitcode(status)}, f)
"""


def run(args, env=None):
    """Runs the executable to its end: {seconds, cpu, peak (MB), out}."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err, \
            tempfile.NamedTemporaryFile() as result:
        subprocess.run([sys.executable, "-c", LAUNCHER, result.name, *map(str, args)], stdout=out,
                       stderr=err, env={**os.environ, **(env or {})}, check=True)
        measured = json.load(open(result.name))
        out.seek(0)
        err.seek(0)
        if measured["status"]:
            sys.exit("%s failed: %s" % (" ".join(map(str, args)), err.read().decode()))
        return {"seconds": measured["seconds"], "cpu": measured["cpu"],
                "peak": measured["peak_kb"] / 1024, "out": out.read().decode().strip()}


def dump(path, value):
    path.write_text(json.dumps(value, ensure_ascii=False, separators=(",", ":")))


# What two archives must hold alike: every table the writers fill, the full-text rows by article.
CONTENT = [
    "SELECT * FROM articles ORDER BY id",
    "SELECT * FROM institutions ORDER BY id",
    "SELECT * FROM refs ORDER BY article_id, position",
    "SELECT rowid, title, body, article_id FROM articles_fts ORDER BY rowid",
    "SELECT * FROM topics ORDER BY name",
    "SELECT * FROM abbreviations ORDER BY rowid",
]


def same_content(a, b):
    """Whether the archives in directories `a` and `b` hold the same rows; else the first table
    that differs."""
    with sqlite3.connect(a / "archive.sqlite") as x, sqlite3.connect(b / "archive.sqlite") as y:
        for sql in CONTENT:
            if x.execute(sql).fetchall() != y.execute(sql).fetchall():
                return sql
    return None


def make_content(work, count, content):
    """The pack document of `count` articles of the kind `content` (see the module's text)."""
    if content == "archive":
        path = work / "pack.json"
        subprocess.run(["node", "--input-type=module", "-e",
                        "import { writePackDocument } from %s; writePackDocument(%s, %d);"
                        % (json.dumps(str(ROOT / "bench/archive.mjs")), json.dumps(str(path)),
                           count)], check=True)
        return json.loads(path.read_text())
    pack = import_bench.make_pack(count)
    # Distinct publication times in the order of the ids, so the bodies come in order.
    for row in pack["catalog"]:
        row["published_at"] = "2024-03-04T08:15:00Z#%06d" % row["id"]
    return pack


def prepare_site(builds, work, count, content):
    """Generates the rows, signs their pack with each build's own key, and starts a site serving
    the same rows. Gives the site and the number of bodies."""
    pack = make_content(work, count, content)
    dump(work / "pack.json", pack)
    for k, (_, exe) in enumerate(builds):
        subprocess.run([exe.parent / "tools/velmorin_make_pack", work / "pack.json",
                        work / ("pack-%d.velmorin" % k)], check=True)

    site = Site()
    dump(work / "catalog.json", {"version": 2, "cursor": pack["cursor"], "rows": pack["catalog"],
                                 "ids": pack["ids"]})
    dump(work / "meta.json", pack["meta"])
    site.route("/api/sync/catalog", {"body_file": str(work / "catalog.json")})
    site.route("/api/sync/meta", {"body_file": str(work / "meta.json")})
    rows = work / "bodies"
    rows.mkdir()
    for body in pack["bodies"]:
        dump(rows / ("%d.json" % body["id"]), body)
    site.route_path("/api/sync/bodies", {"rows_dir": str(rows)})
    return site, len(pack["bodies"])


def rounds(builds, site, work, bodies, runs):
    """`runs` rounds; in each, every build imports the pack and synchronises from the site, each
    into an empty directory, the builds' order alternating from round to round. Gives, per build,
    the list of (import, sync) measurements."""
    results = {name: [] for name, _ in builds}
    for i in range(runs):
        order = list(enumerate(builds))
        if i % 2:
            order.reverse()
        for k, (name, exe) in order:
            imported, synced = work / ("import-%d" % k), work / ("sync-%d" % k)
            for d in (imported, synced):
                shutil.rmtree(d, ignore_errors=True)
            imp = run([exe, "--import", work / ("pack-%d.velmorin" % k), imported])
            assert json.loads(imp["out"])["bodies"] == bodies, imp["out"]
            syn = run([exe, "--sync", synced], {"VELMORIN_SITE": site.origin})
            assert json.loads(syn["out"])["bodies"] == bodies, syn["out"]
            if i == 0:
                differs = same_content(imported, synced)
                if differs:
                    sys.exit("%s: the sync's archive differs from the import's in %s"
                             % (name, differs))
            results[name].append((imp, syn))
            for d in (imported, synced):
                shutil.rmtree(d, ignore_errors=True)
    return results


def report(results, count, bodies, content, catalog_mb, runs, load):
    print("%d rows of the %s content, %d with a body (catalogue answer %.1f MB, %d bodies "
          "requests), %d rounds, load %s:"
          % (count, content, bodies, catalog_mb, (count + BATCH - 1) // BATCH, runs, load))
    print("| build | import: median / worst | sync: median / worst | sync / import: median "
          "(range) | CPU import / sync: medians (ratio) | peak import / sync |")
    print("|---|---|---|---|---|---|")
    for name, pairs in results.items():
        imports = [i["seconds"] for i, _ in pairs]
        syncs = [s["seconds"] for _, s in pairs]
        ratios = [s["seconds"] / i["seconds"] for i, s in pairs]
        cpu_import = statistics.median(i["cpu"] for i, _ in pairs)
        cpu_sync = statistics.median(s["cpu"] for _, s in pairs)
        print("| %s | %.2f / %.2f s | %.2f / %.2f s | %.2f (%.2f–%.2f) | %.2f / %.2f s (%.2f) "
              "| %.0f / %.0f MB |"
              % (name, statistics.median(imports), max(imports), statistics.median(syncs),
                 max(syncs), statistics.median(ratios), min(ratios), max(ratios), cpu_import,
                 cpu_sync, cpu_sync / cpu_import,
                 max(i["peak"] for i, _ in pairs), max(s["peak"] for _, s in pairs)))


def big_answer(work, megabytes):
    """Writes a catalogue answer of about `megabytes` MB; gives its path, its row count and the
    estimated size of the records it holds (MB)."""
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
    return path, count, (text_bytes + count * ROW_OVERHEAD) / 1e6


def big_catalog(exe, work, answer, count):
    """A sync of the catalogue answer `answer` (`count` rows) into an archive in mode chosen with
    nothing chosen, so the run reads and writes the catalogue and fetches no body; gives the peak
    memory of an empty sync (MB), and the big sync's peak memory (MB) and time."""
    site = Site()
    archive = work / "big"
    shutil.rmtree(archive, ignore_errors=True)
    site.route("/api/sync/catalog", {"body": '{"version":2,"cursor":"c0","rows":[],"ids":[]}'})
    site.route("/api/sync/meta", {"body": '{"topics":[],"abbreviations":[]}'})
    baseline = run([exe, "--sync", archive], {"VELMORIN_SITE": site.origin})["peak"]
    # Nothing chosen, and no cursor, so the next run asks for the whole catalogue again and adds
    # every row of it.
    with sqlite3.connect(archive / "archive.sqlite") as db:
        db.execute("INSERT INTO kv (key, value) VALUES ('download', 'chosen')")
        db.execute("DELETE FROM kv WHERE key = 'cursor'")
    site.route("/api/sync/catalog", {"body_file": str(answer)})
    big = run([exe, "--sync", archive], {"VELMORIN_SITE": site.origin})
    assert json.loads(big["out"])["added"] == count, big["out"]
    site.close()
    shutil.rmtree(archive, ignore_errors=True)
    return baseline, big["peak"], big["seconds"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--before", help="a second build directory, run in the same rounds")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--rows", type=int, default=10000)
    parser.add_argument("--big-mb", type=int, default=200, help="0 skips the large catalogue")
    parser.add_argument("--content", choices=["bench", "archive"], default="bench")
    args = parser.parse_args()
    # Each build is named as given (two build directories are often both called "build").
    builds = [(args.build, (ROOT / args.build).resolve() / "velmorin")]
    if args.before:
        builds.append((args.before, (ROOT / args.before).resolve() / "velmorin"))
    if len(builds) == 2 and builds[0][0] == builds[1][0]:
        sys.exit("--build and --before name the same build")

    work = pathlib.Path(tempfile.mkdtemp(prefix="sync-bench-"))
    try:
        site, bodies = prepare_site(builds, work, args.rows, args.content)
        load = " ".join("%.1f" % x for x in os.getloadavg())
        results = rounds(builds, site, work, bodies, args.runs)
        load += " to " + " ".join("%.1f" % x for x in os.getloadavg())
        site.close()
        report(results, args.rows, bodies, args.content,
               (work / "catalog.json").stat().st_size / 1e6, args.runs, load)

        if args.big_mb > 0:
            answer, count, records_mb = big_answer(work, args.big_mb)
            print("\ncatalogue answer of %.0f MB (%d rows, records about %.0f MB), no bodies, "
                  "load %s:" % (answer.stat().st_size / 1e6, count, records_mb,
                                " ".join("%.1f" % x for x in os.getloadavg())))
            print("| build | time | peak memory | empty sync's peak | peak − records |")
            print("|---|---|---|---|---|")
            for name, exe in builds:
                baseline, peak, seconds = big_catalog(exe, work, answer, count)
                print("| %s | %.1f s | %.0f MB | %.0f MB | %.0f MB |"
                      % (name, seconds, peak, baseline, peak - records_mb))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
