// A real archive for the page's tests and benchmark: an in-memory SQLite database made with the
// archive's own schema script, rows written as the archive store writes them, and a statement
// handle of the shape the page's search engine is written against.

import { readFileSync } from 'node:fs';
import Database from 'better-sqlite3';
import { normalize } from '../../../web/hebrew.js';

const SCHEMA_SQL = readFileSync(new URL('../../../src/db/schema.sql', import.meta.url), 'utf8');

// JSON values as the back end's read-only query binds them: booleans as 1 and 0, arrays and
// objects as their JSON text.
function bindable(value) {
  if (typeof value === 'boolean') return value ? 1 : 0;
  if (value !== null && typeof value === 'object') return JSON.stringify(value);
  return value;
}

// Runs one read-only statement the way the page's `query` command does, answering on a later turn
// of the event loop. Refuses a statement that writes, as the back end's read-only connection does.
function runQuery(db, sql, params) {
  return new Promise((resolve, reject) => {
    setImmediate(() => {
      try {
        const statement = db.prepare(sql);
        if (!statement.reader) throw new Error('attempt to write a readonly database');
        resolve(statement.all(...params.map(bindable)));
      } catch (error) {
        reject(error);
      }
    });
  });
}

// The archive, filled through `addArticle`, `addRef`, `addAbbreviation` and `addInstitution`;
// `handle` is the page's statement handle over it, and `statements` lists every statement that
// went through the handle, as { sql, params }. `beforeStatement(sql)`, when set, runs just before
// a statement does (to change the archive between two statements of one search). With `json`,
// parameters and rows also make the round trip through JSON text that the page's bridge makes.
export class TestArchive {
  constructor({ json = false } = {}) {
    this.json = json;
    this.db = new Database(':memory:');
    // The archive runs with foreign keys off, as the back end opens it.
    this.db.pragma('foreign_keys = OFF');
    this.db.exec(SCHEMA_SQL);
    this.statements = [];
    this.beforeStatement = null;
    this.insertArticle = this.db.prepare(
      `INSERT INTO articles (id, title, type, author_name, anonymous, institution_id,
         main_source, main_ref, masechta, daf_sort, topics, summary, version, responds_to,
         date_hebrew, published_at, updated_at, views, size, body_html, body_text, index_title,
         index_meta, index_body)
       VALUES (@id, @title, @type, @author_name, @anonymous, @institution_id,
         @main_source, @main_ref, @masechta, @daf_sort, @topics, @summary, @version, @responds_to,
         @date_hebrew, @published_at, @updated_at, @views, @size, @body_html, @body_text,
         @index_title, @index_meta, @index_body)`,
    );
    this.insertFts = this.db.prepare(
      'INSERT INTO articles_fts (rowid, title, body, article_id) VALUES (?, ?, ?, ?)',
    );
    this.insertRef = this.db.prepare(
      'INSERT INTO refs (article_id, ref, source_text, is_main, position) VALUES (?, ?, ?, ?, ?)',
    );
    this.insertAbbreviation = this.db.prepare(
      'INSERT INTO abbreviations (abbr, expansion) VALUES (?, ?)',
    );
    const archive = this;
    const statement = (sql, params) =>
      Object.freeze({
        bind: (...values) => statement(sql, values),
        all: async () => ({ results: await archive.run(sql, params) }),
        first: async () => (await archive.run(sql, params))[0] ?? null,
      });
    this.handle = Object.freeze({ prepare: (sql) => statement(sql, []) });
  }

  async run(sql, params) {
    this.statements.push({ sql, params });
    this.beforeStatement?.(sql);
    if (!this.json) return runQuery(this.db, sql, params);
    const request = JSON.parse(JSON.stringify({ sql, params }));
    return JSON.parse(JSON.stringify(await runQuery(this.db, request.sql, request.params)));
  }

  // Writes one article and its full-text row. The index texts not given default to the normalised
  // title, the normalised author, source and summary, and the normalised body text, as the site
  // sends them.
  addArticle(fields) {
    const meta = [fields.author_name, fields.main_source, fields.summary].filter(Boolean).join(' ');
    const row = {
      type: 'chabura',
      author_name: null,
      anonymous: 0,
      institution_id: null,
      main_source: null,
      main_ref: null,
      masechta: null,
      daf_sort: null,
      topics: '[]',
      summary: null,
      version: 1,
      responds_to: null,
      date_hebrew: null,
      published_at: null,
      updated_at: '2024-01-01T00:00:00Z',
      views: 0,
      size: 0,
      body_html: null,
      body_text: null,
      index_title: normalize(fields.title),
      index_meta: normalize(meta),
      index_body: typeof fields.body_text === 'string' ? normalize(fields.body_text) : null,
      ...fields,
    };
    this.insertArticle.run(row);
    // As in SQL, a NULL meta text makes the whole body NULL.
    const body = row.index_meta === null ? null : `${row.index_meta}\n${row.index_body ?? ''}`;
    this.insertFts.run(row.id, row.index_title, body, row.id);
    return row;
  }

  addRef(articleId, ref, { isMain = false, position = 0, sourceText = ref ?? '' } = {}) {
    this.insertRef.run(articleId, ref, sourceText, isMain ? 1 : 0, position);
  }

  addAbbreviation(abbr, expansion) {
    this.insertAbbreviation.run(abbr, expansion);
  }

  addInstitution(id, name) {
    this.db.prepare('INSERT INTO institutions (id, name) VALUES (?, ?)').run(id, name);
  }

  // The statements whose SQL text holds `fragment`, in the order they ran.
  statementsLike(fragment) {
    return this.statements.filter(({ sql }) => sql.includes(fragment));
  }

  close() {
    this.db.close();
  }
}
