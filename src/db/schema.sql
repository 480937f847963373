-- The archive's schema. Every statement is IF NOT EXISTS, so the script can run again on any file
-- and adds only what is missing. Table and column names, declared types and defaults are read by
-- the page's own SQL and must stay as they are. Each index follows its table.

CREATE TABLE IF NOT EXISTS institutions (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE
);

CREATE TABLE IF NOT EXISTS articles (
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
CREATE INDEX IF NOT EXISTS articles_published ON articles (published_at DESC);
CREATE INDEX IF NOT EXISTS articles_masechta ON articles (masechta, daf_sort);
CREATE INDEX IF NOT EXISTS articles_responds_to ON articles (responds_to);
-- The articles whose body is stored: counted from here, without reading a row of `articles`.
CREATE INDEX IF NOT EXISTS articles_stored ON articles (id) WHERE body_html IS NOT NULL;

CREATE TABLE IF NOT EXISTS refs (
  article_id INTEGER NOT NULL,
  ref TEXT,
  source_text TEXT NOT NULL,
  is_main INTEGER NOT NULL DEFAULT 0,
  position INTEGER
);
CREATE INDEX IF NOT EXISTS refs_ref ON refs (ref);
CREATE INDEX IF NOT EXISTS refs_article ON refs (article_id);

-- One row per article; its rowid is the article id. The prefix index on one and two characters
-- answers the search's short prefix terms (a folio's numeral, a letter of an abbreviation)
-- without merging the doclists of every word that begins with them.
CREATE VIRTUAL TABLE IF NOT EXISTS articles_fts USING fts5(title, body, article_id UNINDEXED, tokenize = 'unicode61 remove_diacritics 0', prefix = '1 2');

CREATE TABLE IF NOT EXISTS topics (
  name TEXT PRIMARY KEY
);

CREATE TABLE IF NOT EXISTS abbreviations (
  abbr TEXT NOT NULL,
  expansion TEXT NOT NULL,
  kind TEXT NOT NULL DEFAULT 'abbr'
);

CREATE TABLE IF NOT EXISTS kv (
  key TEXT PRIMARY KEY,
  value TEXT
);

CREATE TABLE IF NOT EXISTS wanted (
  kind TEXT NOT NULL,
  value TEXT NOT NULL,
  PRIMARY KEY (kind, value)
);

CREATE TABLE IF NOT EXISTS outbox (
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL,
  fields TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT
);

CREATE TABLE IF NOT EXISTS outbox_files (
  outbox_id INTEGER NOT NULL REFERENCES outbox(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  type TEXT NOT NULL,
  data BLOB NOT NULL
);

CREATE TABLE IF NOT EXISTS source_cache (
  ref TEXT PRIMARY KEY,
  body TEXT NOT NULL,
  fetched_at TEXT NOT NULL DEFAULT (datetime('now'))
);
