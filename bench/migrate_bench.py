#!/usr/bin/env python3
"""Times the migration of a version-4 archive to the current version (the full-text table made anew
with its prefix index and refilled, every row keyed by its article; the index of stored bodies
added; topic names trimmed), and the page's reads on the migrated
file through a read-only connection with the reader's settings (memory map, larger cache) beside
SQLite's defaults (a 2 MB page cache, no map).

The version-4 archive is written directly with the rows of the import benchmark's generator
(every article with a catalogue row and a body of about 8 KB of Hebrew HTML, as much plain text
and search text), its full-text rows in shuffled order, so keyed by rowids that are not their
articles' ids, as another writer may have left them. The migration is timed as `velmorin --sync`
of a copy of it against a closed port: the job opens (and so migrates) the archive, then fails at
its first request; the same job on the migrated copy is subtracted.

usage: bench/migrate_bench.py [--build build] [--runs 3] [articles]   (default 50000)
"""
import argparse
import pathlib
import re
import random
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench"))
from import_bench import TRACTATES, hebrew  # noqa: E402

# Mirrors db::READER_MMAP_SIZE and db::READER_CACHE_KIB.
READER_SETTINGS = "PRAGMA mmap_size = 1073741824; PRAGMA cache_size = -65536;"
CLOSED_SITE = "http://127.0.0.1:9"
# The version a migrated archive ends at, as the code states it.
SCHEMA_VERSION = int(re.search(r"SCHEMA_VERSION = (\d+);",
                               (ROOT / "src/db/db.hpp").read_text()).group(1))

# Statements of the kinds the page runs: full-text searches ranked by bm25 (whole words, and
# prefixes of one and two letters, which the prefix index serves), a tractate's list, an article.
READS = [
    ("SELECT a.id, a.title FROM articles_fts JOIN articles a ON a.id = articles_fts.rowid "
     "WHERE articles_fts MATCH ? ORDER BY bm25(articles_fts, 4.0, 1.0) LIMIT 20", (q,))
    for q in ['"גמרא"', '"סברא" "מחלוקת"', 'ש*', 'תו*', '"רש"*', 'ב* ד*']
] + [
    ("SELECT id, title, main_ref, daf_sort, size FROM articles WHERE masechta = ? "
     "ORDER BY daf_sort, published_at DESC", (t,)) for t in TRACTATES[:4]
] + [
    ("SELECT body_html, body_text FROM articles WHERE id = ?", (i,)) for i in (7, 12345, 40000)
]


def write_v4_archive(path, count):
    """A version-4 archive of `count` articles whose full-text rows are keyed by other rowids."""
    # Today's schema less what versions 5, 6 and 8 added: the prefix index, the index of stored
    # bodies, the views of wanted bodies (the migration builds them all).
    schema = (ROOT / "src/db/schema.sql").read_text()
    prefix = ", prefix = '1 2'"
    stored = "CREATE INDEX articles_stored ON articles (id) WHERE body_html IS NOT NULL;"
    if prefix not in schema or stored not in schema or "CREATE VIEW wanted_articles" not in schema:
        raise SystemExit("schema.sql changed: write_v4_archive no longer knows version 4")
    schema = re.sub(r"CREATE VIEW .*?;", "", schema.replace(prefix, "").replace(stored, ""),
                    flags=re.S)
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA journal_mode = WAL")
    db.executescript(schema)
    rng = random.Random(count)
    db.execute("BEGIN")
    for i in range(1, count + 1):
        title = hebrew(rng, 60)
        summary = hebrew(rng, 400)
        author = "הרב " + hebrew(rng, 16)
        tractate = TRACTATES[i % len(TRACTATES)]
        daf = 2 + i % 60
        paragraphs = []
        while sum(len(p.encode()) for p in paragraphs) < 8000:
            paragraphs.append("<p>" + hebrew(rng, 400) + "</p>")
        html = "".join(paragraphs)
        text = html.replace("<p>", "").replace("</p>", "\n")
        db.execute(
            "INSERT INTO articles (id, title, author_name, main_source, main_ref, masechta, "
            "daf_sort, topics, summary, published_at, updated_at, size, body_html, body_text, "
            "body_updated_at, index_title, index_meta, index_body) VALUES (?, ?, ?, ?, ?, ?, ?, "
            "'[]', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            (i, title, author, f"{tractate} {daf}.", f"{tractate.title()} {daf}a", tractate,
             daf * 2, summary, f"2024-03-{1 + i % 28:02d}", "2024-03-04", 8000 + i, html, text,
             "2024-03-04", title, f"{title} {author} {summary}", text))
    ids = list(range(1, count + 1))
    rng.shuffle(ids)
    db.execute("INSERT INTO articles_fts (title, body, article_id) SELECT index_title, "
               "index_meta || char(10) || coalesce(index_body, ''), articles.id FROM articles "
               "JOIN json_each(?) AS j ON j.value = articles.id ORDER BY j.key",
               (str(ids),))
    db.execute("COMMIT")
    db.execute("PRAGMA user_version = 4")
    db.close()


def sync_seconds(velmorin, directory):
    """Runs `velmorin --sync` against a closed port; gives its wall time."""
    start = time.perf_counter()
    ran = subprocess.run([velmorin, "--sync", directory], capture_output=True,
                         env={"VELMORIN_SITE": CLOSED_SITE, "PATH": "/usr/bin:/bin"})
    seconds = time.perf_counter() - start
    if ran.returncode != 1 or "אין חיבור לאתר." not in ran.stderr.decode():
        raise SystemExit(f"unexpected sync outcome: {ran.returncode} {ran.stderr.decode()}")
    return seconds


def read_seconds(path, settings, rounds):
    """The median over `rounds` of the time the reads take together, on one read-only connection
    kept open (as the page's is) after one pass that warms it."""
    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    db.executescript(settings)
    totals = []
    for _ in range(rounds + 1):
        start = time.perf_counter()
        for sql, params in READS:
            db.execute(sql, params).fetchall()
        totals.append(time.perf_counter() - start)
    db.close()
    return statistics.median(totals[1:])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("articles", nargs="?", type=int, default=50000)
    args = parser.parse_args()
    velmorin = pathlib.Path(args.build) / "velmorin"
    work = pathlib.Path(tempfile.mkdtemp(prefix="migrate_bench."))
    try:
        (work / "v4").mkdir()
        write_v4_archive(work / "v4/archive.sqlite", args.articles)
        size = (work / "v4/archive.sqlite").stat().st_size
        migrations, baselines = [], []
        for _ in range(args.runs):
            shutil.rmtree(work / "copy", ignore_errors=True)
            shutil.copytree(work / "v4", work / "copy")
            migrations.append(sync_seconds(velmorin, work / "copy"))
            baselines.append(sync_seconds(velmorin, work / "copy"))
        check = sqlite3.connect(work / "copy/archive.sqlite")
        version = check.execute("PRAGMA user_version").fetchone()[0]
        keyed = check.execute("SELECT count(*) FROM articles_fts WHERE rowid = article_id")
        keyed = keyed.fetchone()[0]
        check.close()
        if version != SCHEMA_VERSION or keyed != args.articles:
            raise SystemExit(f"migration incomplete: version {version}, {keyed} rows keyed")
        migrated = work / "copy/archive.sqlite"
        read_seconds(migrated, "", 1)  # brings the file's pages into the system's cache
        default = read_seconds(migrated, "", 15)
        reader = read_seconds(migrated, READER_SETTINGS, 15)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    migration = min(migrations) - min(baselines)
    print(f"| articles | archive | migration to version {SCHEMA_VERSION} | reads, default settings "
          f"| reads, reader's settings | ratio |")
    print("|---|---|---|---|---|---|")
    print(f"| {args.articles:,} | {size / 1e9:.2f} GB | {migration:.1f} s | {default * 1e3:.0f} ms "
          f"| {reader * 1e3:.0f} ms | {reader / default:.2f} |")


if __name__ == "__main__":
    main()
