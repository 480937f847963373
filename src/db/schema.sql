-- The archive's schema as a new archive is made. An older archive reaches the same schema through
-- the steps of db/migrate.cpp: a change here is a new version with a step of its own. Table and
-- column names, declared types and defaults are read by the page's own SQL and must stay as they
-- are. Each index follows its table.

CREATE TABLE institutions (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE
);

CREATE TABLE articles (
  id INTEGER PRIMARY KEY,
  title TEXT NOT NULL,
  type TEXT NOT NULL DEFAULT 'chabura',
  author_name TEXT,
  anonymous INTEGER NOT NULL DEFAULT 0,
  institution_id INTEGER REFERENCES institutions(id),
  main_source TEXT,
  main_ref TEXT,
  masechta TEXT,
  daf_sort INTEGER,
  topics TEXT,
  summary TEXT,
  version INTEGER NOT NULL DEFAULT 1,
  responds_to INTEGER,
  date_hebrew TEXT,
  published_at TEXT,
  updated_at TEXT NOT NULL,
  views INTEGER NOT NULL DEFAULT 0,
  size INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'published',
  body_html TEXT,
  body_text TEXT,
  body_updated_at TEXT,
  index_title TEXT,
  index_meta TEXT,
  index_body TEXT
);
CREATE INDEX articles_published ON articles (published_at DESC);
CREATE INDEX articles_masechta ON articles (masechta, daf_sort);
CREATE INDEX articles_responds_to ON articles (responds_to);
-- The articles whose body is stored: counted from here, without reading a row of `articles`.
CREATE INDEX articles_stored ON articles (id) WHERE body_html IS NOT NULL;

CREATE TABLE refs (
  article_id INTEGER NOT NULL,
  ref TEXT,
  source_text TEXT NOT NULL,
  is_main INTEGER NOT NULL DEFAULT 0,
  position INTEGER
);
CREATE INDEX refs_ref ON refs (ref);
CREATE INDEX refs_article ON refs (article_id);

-- One row per article; its rowid is the article id. The prefix index on one and two characters
-- answers the search's short prefix terms (a folio's numeral, a letter of an abbreviation)
-- without merging the doclists of every word that begins with them.
CREATE VIRTUAL TABLE articles_fts USING fts5(title, body, article_id UNINDEXED, tokenize = 'unicode61 remove_diacritics 0', prefix = '1 2');

CREATE TABLE topics (
  name TEXT PRIMARY KEY
);

CREATE TABLE abbreviations (
  abbr TEXT NOT NULL,
  expansion TEXT NOT NULL,
  kind TEXT NOT NULL DEFAULT 'abbr'
);

CREATE TABLE kv (
  key TEXT PRIMARY KEY,
  value TEXT
);

CREATE TABLE wanted (
  kind TEXT NOT NULL,
  value TEXT NOT NULL,
  PRIMARY KEY (kind, value)
);

CREATE TABLE outbox (
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL,
  fields TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT
);

CREATE TABLE outbox_files (
  outbox_id INTEGER NOT NULL REFERENCES outbox(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  type TEXT NOT NULL,
  data BLOB NOT NULL
);

CREATE TABLE source_cache (
  ref TEXT PRIMARY KEY,
  body TEXT NOT NULL,
  fetched_at TEXT NOT NULL DEFAULT (datetime('now'))
);

-- Which article bodies belong on this computer, stated once for the program and the page: the
-- synchronisation fetches the stale bodies among `wanted_articles`, and the page drops the stored
-- bodies of articles that have left `chosen_articles`. Views hold no rows: every migration makes
-- them again as this script has them.

-- The articles the user chose: a kept essay (a `wanted` row of kind article holding its id in
-- decimal), an article of a followed tractate (kind masechta, its `masechta` key) and an article
-- with a followed topic (kind topic, a name of its `topics` list).
CREATE VIEW chosen_articles AS
SELECT a.id FROM articles a
WHERE EXISTS (SELECT 1 FROM wanted w WHERE w.kind = 'article' AND w.value = CAST(a.id AS TEXT))
   OR EXISTS (SELECT 1 FROM wanted w WHERE w.kind = 'masechta' AND w.value = a.masechta)
   OR EXISTS (SELECT 1 FROM wanted w, json_each(a.topics) t
              WHERE w.kind = 'topic' AND w.value = t.value);

-- The articles whose bodies belong on this computer. Under download mode "chosen" (the `kv` key
-- `download` holding exactly that text): those whose body is stored, so that it stays current,
-- and those chosen. Under any other mode, or none, every article.
CREATE VIEW wanted_articles AS
SELECT a.id FROM articles a
WHERE (SELECT value FROM kv WHERE key = 'download') IS NOT 'chosen'
   OR a.body_html IS NOT NULL
   OR EXISTS (SELECT 1 FROM chosen_articles c WHERE c.id = a.id);
