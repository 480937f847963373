// An archive file for the window's tests, written from a pack document's records (the sample
// content of resources/sample-archive.json by default) straight into SQLite with the archive's own
// schema, as the store lays the rows out. The executable migrates the file when it opens it.
import Database from 'better-sqlite3';
import fs from 'node:fs/promises';
import path from 'node:path';

import { ROOT } from './harness.mjs';

export const SAMPLE = path.join(ROOT, 'resources', 'sample-archive.json');

// Writes `dir`/archive.sqlite from the pack document at `packFile`; `kv` adds settings (such as
// the download mode). Resolves to the pack document.
export async function writeArchive(dir, { packFile = SAMPLE, kv = {} } = {}) {
  const pack = JSON.parse(await fs.readFile(packFile, 'utf8'));
  await fs.mkdir(dir, { recursive: true });
  const db = new Database(path.join(dir, 'archive.sqlite'));
  try {
    db.exec(await fs.readFile(path.join(ROOT, 'src', 'db', 'schema.sql'), 'utf8'));
    const institution = db.prepare(
      'INSERT INTO institutions (name) VALUES (?) ON CONFLICT(name) DO UPDATE SET name = name RETURNING id',
    );
    const article = db.prepare(
      `INSERT INTO articles (id, title, type, author_name, anonymous, institution_id, main_source, main_ref,
         masechta, daf_sort, topics, summary, version, responds_to, date_hebrew, published_at, updated_at,
         views, size, index_title, index_meta)
       VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)`,
    );
    const body = db.prepare(
      `UPDATE articles SET body_html = ?, body_text = ?, body_updated_at = ?, index_body = ? WHERE id = ?`,
    );
    const ref = db.prepare(
      'INSERT INTO refs (article_id, ref, source_text, is_main, position) VALUES (?, ?, ?, ?, ?)',
    );
    const fts = db.prepare('INSERT INTO articles_fts (rowid, title, body, article_id) VALUES (?, ?, ?, ?)');
    const setting = db.prepare('INSERT OR REPLACE INTO kv (key, value) VALUES (?, ?)');
    db.transaction(() => {
      for (const row of pack.catalog) {
        const institutionId = row.institution ? institution.get(row.institution).id : null;
        article.run(
          row.id, row.title, row.type, row.author, row.author ? 0 : 1, institutionId, row.main_source,
          row.main_ref, row.masechta, row.daf_sort, JSON.stringify(row.topics), row.summary, row.version,
          row.responds_to, row.date_hebrew, row.published_at, row.updated_at, row.views, row.size,
          row.index.title, row.index.body,
        );
      }
      const bodies = new Map(pack.bodies.map((b) => [b.id, b]));
      for (const b of pack.bodies) {
        body.run(b.body_html, b.body_text ?? '', b.updated_at, b.index_body, b.id);
        b.refs.forEach((r, i) => ref.run(b.id, r.ref ?? null, r.source_text, r.is_main, i));
      }
      for (const row of pack.catalog) {
        fts.run(row.id, row.index.title, `${row.index.body}\n${bodies.get(row.id)?.index_body ?? ''}`, row.id);
      }
      for (const a of pack.meta.abbreviations) {
        db.prepare('INSERT INTO abbreviations (abbr, expansion, kind) VALUES (?, ?, ?)').run(a.abbr, a.expansion, a.kind);
      }
      setting.run('cursor', pack.cursor);
      setting.run('imported_at', pack.created);
      for (const [key, value] of Object.entries(kv)) setting.run(key, value);
    })();
  } finally {
    db.close();
  }
  return pack;
}
