#!/usr/bin/env python3
"""Times `velmorin --import` of generated packs on an empty directory, beside the sqlite3 shell
loading the same rows into the same schema (full-text rows included) in one transaction and then
optimising the full-text index as the import does, and reports the import's peak memory against
the size of the decompressed pack (its JSON text).

With --before, a second build (for instance the code before a change) imports the same rows in
the same rounds, interleaved with the first and the shell, its pack signed with its own key.

usage: bench/import_bench.py [--build build] [--before DIR] [--runs 3] [sizes...]
       (default sizes: 20000 40000)
"""
import argparse
import json
import os
import pathlib
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
WORDS = ("תלמוד בבלי מסכת ברכות דף עמוד שבת קושיא תירוץ רש\"י תוספות גמרא משנה הלכה סברא "
         "מחלוקת ראשונים אחרונים פירוש שיטה ראיה דחיה").split()
TRACTATES = ["berakhot", "shabbat", "eruvin", "pesachim", "yoma", "sukkah", "beitzah", "taanit"]


def hebrew(rng, size):
    out = []
    length = 0
    while length < size:
        word = rng.choice(WORDS)
        out.append(word)
        length += len(word.encode()) + 1
    return " ".join(out)


def make_pack(count):
    rng = random.Random(count)
    topics = [f"נושא {i} " + hebrew(rng, 12) for i in range(200)]
    catalog, bodies = [], []
    for i in range(1, count + 1):
        title = hebrew(rng, 60)
        summary = hebrew(rng, 400)
        author = None if i % 7 == 0 else "הרב " + hebrew(rng, 16)
        tractate = TRACTATES[i % len(TRACTATES)]
        daf = 2 + i % 60
        catalog.append({
            "id": i, "title": title, "type": "chabura", "author": author,
            "institution": f"ישיבה {i % 50}", "main_source": f"{tractate} {daf}.",
            "main_ref": f"{tractate.title()} {daf}a", "masechta": tractate, "daf_sort": daf * 2,
            "topics": [topics[i % 200], topics[(i * 7) % 200]], "summary": summary, "version": 1,
            "responds_to": None, "date_hebrew": "כ\"ג אדר תשפ\"ד",
            "published_at": f"2024-03-{1 + i % 28:02d}T10:00:00Z",
            "updated_at": "2024-03-04T08:15:00Z", "views": i * 3, "size": 8000 + i,
            "index": {"title": title, "body": f"{title} {author or ''} {summary}"},
        })
        paragraphs = []
        while sum(len(p.encode()) for p in paragraphs) < 8000:
            paragraphs.append("<p>" + hebrew(rng, 400) + "</p>")
        html = "".join(paragraphs)
        text = html.replace("<p>", "").replace("</p>", "\n")
        refs = [{"ref": f"{tractate.title()} {daf + k}a", "source_text": f"{tractate} {daf + k}.",
                 "is_main": 1 if k == 0 else 0} for k in range(3)]
        bodies.append({"id": i, "updated_at": "2024-03-04T08:15:00Z", "body_html": html,
                       "body_text": text, "refs": refs, "index_body": text})
    abbreviations = [{"abbr": f"א{i}\"ב", "expansion": hebrew(rng, 20), "kind": "abbr"}
                     for i in range(500)]
    return {"format": "velmorin-pack", "version": 2, "created": "2024-03-04",
            "cursor": "2024-03-04T08:15:00Z#1", "ids": list(range(1, count + 1)),
            "catalog": catalog, "bodies": bodies,
            "meta": {"topics": topics, "abbreviations": abbreviations}}


def sql_text(value):
    if value is None:
        return "NULL"
    if isinstance(value, int):
        return str(value)
    return "'" + value.replace("'", "''") + "'"


def sql_script(pack):
    """The same rows as the import writes, as plain SQL for the sqlite3 shell."""
    lines = ["PRAGMA journal_mode = WAL;", (ROOT / "src/db/schema.sql").read_text(), "BEGIN;"]
    institutions = {}
    for row in pack["catalog"]:
        name = row["institution"]
        if name and name not in institutions:
            institutions[name] = len(institutions) + 1
            lines.append(f"INSERT INTO institutions (id, name) VALUES "
                         f"({institutions[name]}, {sql_text(name)});")
    bodies = {b["id"]: b for b in pack["bodies"]}
    for row in pack["catalog"]:
        body = bodies.get(row["id"])
        topics = json.dumps(row["topics"], ensure_ascii=False, separators=(",", ":"))
        values = [row["id"], row["title"], row["type"], row["author"],
                  1 if row["author"] is None else 0, institutions.get(row["institution"]),
                  row["main_source"], row["main_ref"], row["masechta"], row["daf_sort"], topics,
                  row["summary"], row["version"], row["responds_to"], row["date_hebrew"],
                  row["published_at"], row["updated_at"], row["views"], row["size"],
                  body and body["body_html"], body and body["body_text"],
                  body and body["updated_at"], row["index"]["title"], row["index"]["body"],
                  body and body["index_body"]]
        lines.append(
            "INSERT INTO articles (id, title, type, author_name, anonymous, institution_id, "
            "main_source, main_ref, masechta, daf_sort, topics, summary, version, responds_to, "
            "date_hebrew, published_at, updated_at, views, size, body_html, body_text, "
            "body_updated_at, index_title, index_meta, index_body) VALUES ("
            + ", ".join(sql_text(v) for v in values) + ");")
        for position, ref in enumerate(body["refs"] if body else []):
            lines.append("INSERT INTO refs (article_id, ref, source_text, is_main, position) "
                         f"VALUES ({row['id']}, {sql_text(ref['ref'])}, "
                         f"{sql_text(ref['source_text'])}, {ref['is_main']}, {position});")
        fts_body = row["index"]["body"] + "\n" + (body["index_body"] if body else "")
        lines.append("INSERT INTO articles_fts (rowid, title, body, article_id) VALUES "
                     f"({row['id']}, {sql_text(row['index']['title'])}, {sql_text(fts_body)}, "
                     f"{row['id']});")
    for name in pack["meta"]["topics"]:
        lines.append(f"INSERT OR IGNORE INTO topics (name) VALUES ({sql_text(name)});")
    for a in pack["meta"]["abbreviations"]:
        lines.append("INSERT INTO abbreviations (abbr, expansion, kind) VALUES "
                     f"({sql_text(a['abbr'])}, {sql_text(a['expansion'])}, {sql_text(a['kind'])});")
    lines.append(f"INSERT INTO kv (key, value) VALUES ('cursor', {sql_text(pack['cursor'])}), "
                 f"('imported_at', {sql_text(pack['created'])});")
    lines.append("COMMIT;")
    # The import ends by merging the full-text index into one segment; so does the shell.
    lines.append("INSERT INTO articles_fts (articles_fts) VALUES ('optimize');")
    return "\n".join(lines) + "\n"


def timed(argv, stdin=None):
    """Runs argv; gives (seconds, peak resident KiB, processor seconds of the child)."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    seconds = time.perf_counter() - start
    if status != 0:
        raise SystemExit(f"{argv[0]} failed: {proc.stderr.read().decode()}")
    return seconds, usage.ru_maxrss, usage.ru_utime + usage.ru_stime


def generate(count, work):
    """Writes pack.json and load.sql for `count` articles into `work`."""
    pack = make_pack(count)
    (work / "pack.json").write_bytes(
        json.dumps(pack, ensure_ascii=False, separators=(",", ":")).encode())
    (work / "load.sql").write_text(sql_script(pack))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--before", help="a second build directory, run in the same rounds")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--generate", type=pathlib.Path, help=argparse.SUPPRESS)
    parser.add_argument("sizes", nargs="*", type=int, default=[20000, 40000])
    args = parser.parse_args()
    if args.generate:
        generate(args.sizes[0], args.generate)
        return
    builds = [pathlib.Path(args.build)] + ([pathlib.Path(args.before)] if args.before else [])
    work = pathlib.Path(tempfile.mkdtemp(prefix="import_bench."))
    results = []
    load = " ".join("%.1f" % x for x in os.getloadavg())
    try:
        for count in args.sizes:
            # Generated by another process: the peak memory of a child counts what the parent
            # held when it forked, and this one must stay small.
            subprocess.run([sys.executable, __file__, "--generate", work, str(count)], check=True)
            text = (work / "pack.json").stat().st_size
            for k, build in enumerate(builds):
                subprocess.run([build / "tools/velmorin_make_pack", work / "pack.json",
                                work / ("pack-%d.velmorin" % k)], check=True)
            imports = [[] for _ in builds]
            rss = [[] for _ in builds]
            cpus = [[] for _ in builds]
            shells, shell_cpus = [], []
            for _ in range(args.runs):
                for k, build in enumerate(builds):
                    shutil.rmtree(work / "archive", ignore_errors=True)
                    seconds, peak, cpu = timed([build / "velmorin", "--import",
                                                work / ("pack-%d.velmorin" % k), work / "archive"])
                    imports[k].append(seconds)
                    rss[k].append(peak)
                    cpus[k].append(cpu)
                (work / "shell.sqlite").unlink(missing_ok=True)
                for suffix in ("-wal", "-shm"):
                    (work / ("shell.sqlite" + suffix)).unlink(missing_ok=True)
                with open(work / "load.sql", "rb") as script:
                    seconds, _, cpu = timed(["sqlite3", work / "shell.sqlite"], stdin=script)
                    shells.append(seconds)
                    shell_cpus.append(cpu)
            for k, build in enumerate(builds):
                ratios = [i / s for i, s in zip(imports[k], shells)]
                results.append((build, count, text, (work / "pack-0.velmorin").stat().st_size,
                                min(imports[k]), min(shells), max(rss[k]),
                                statistics.median(ratios), min(ratios), max(ratios),
                                statistics.median(cpus[k]), statistics.median(shell_cpus)))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    load += " to " + " ".join("%.1f" % x for x in os.getloadavg())

    print(f"{args.runs} rounds, load {load}")
    print("| build | articles | pack (gzip) | JSON text | import | sqlite3 shell | import / shell "
          "| each round's import / shell: median (range) | CPU import / shell: medians "
          "| peak memory | memory / JSON text |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for build, count, text, packed, imp, shell, rss, median, low, high, cpu, shell_cpu in results:
        mb = text / 1e6
        print(f"| {build} | {count:,} | {packed / 1e6:.1f} MB | {mb:.1f} MB | {imp:.2f} s "
              f"| {shell:.2f} s | {imp / shell:.2f} | {median:.2f} ({low:.2f}–{high:.2f}) "
              f"| {cpu:.2f} / {shell_cpu:.2f} s ({cpu / shell_cpu:.2f}) | {rss / 1024:.0f} MiB | {rss * 1024 / text:.2f} |")
    first = [r for r in results if r[0] == builds[0]]
    if len(first) >= 2:
        print(f"\n{first[-1][1]:,} articles take {first[-1][4] / first[0][4]:.2f} times as "
              f"long as {first[0][1]:,}.")


if __name__ == "__main__":
    main()
