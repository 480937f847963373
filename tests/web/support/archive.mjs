// A real archive for the page's tests and benchmark: the program's own archive file, written by
// the program itself (the articles given are made into a pack, signed by the build's pack tool
// and key, and imported with `velmorin --import`), read and changed here with better-sqlite3, and
// a statement handle of the shape the page's search engine is written against.

import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import Database from 'better-sqlite3';
import { normalize } from '../../../web/hebrew.js';
import { KV } from '../../../web/kv-keys.js';
import { bodyRow, catalogRow } from '../../support/records.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const EXE = process.env.VELMORIN_EXE ?? path.join(ROOT, 'build', 'velmorin');
const MAKE_PACK = path.join(path.dirname(EXE), 'tools', 'velmorin_make_pack');
const SIGNING_KEY_FILE = path.join(path.dirname(EXE), 'tests', 'signing-key.txt');

// The private key that signs the build's packs; a clear failure when the build is missing.
function signingKey() {
  for (const file of [EXE, MAKE_PACK, SIGNING_KEY_FILE]) {
    if (!existsSync(file)) {
      throw new Error(`the page's test archives are written by the built program, and ${file} is missing: build first (cmake -S . -B build && cmake --build build)`);
    }
  }
  const key = readFileSync(SIGNING_KEY_FILE, 'utf8').trim();
  if (key === '') throw new Error('this build has no private key to sign the test archives with (VELMORIN_PACK_PUBLIC_KEY was given)');
  return key;
}

// Runs one of the build's programs, failing with what it wrote on standard error.
function runTool(file, args) {
  try {
    execFileSync(file, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  } catch (error) {
    throw new Error(`${path.basename(file)} ${args.join(' ')}: ${error.stderr?.toString() || error.message}`);
  }
}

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

// The archive, filled through `addArticle`, `addRef`, `addAbbreviation` and `addInstitution`, which
// the program writes at the next read (`db`, or a statement of the handle); `handle` is the page's
// statement handle over it, and `statements` lists every statement that went through the handle,
// as { sql, params }. `beforeStatement(sql)`, when set, runs just before a statement does (to
// change the archive between two statements of one search). With `json`, parameters and rows also
// make the round trip through JSON text that the page's bridge makes.
export class TestArchive {
  constructor({ json = false } = {}) {
    this.json = json;
    this.dir = mkdtempSync(path.join(os.tmpdir(), 'velmorin-page-'));
    this.database = null;
    this.articles = new Map(); // id -> the row as given, with its defaults
    this.refs = new Map(); // article id -> [{ ref, sourceText, isMain, position }]
    this.abbreviations = [];
    this.institutions = new Map(); // id -> name
    this.written = false; // whether the archive holds everything added
    this.statements = [];
    this.beforeStatement = null;
    const archive = this;
    const statement = (sql, params) =>
      Object.freeze({
        bind: (...values) => statement(sql, values),
        all: async () => ({ results: await archive.run(sql, params) }),
        first: async () => (await archive.run(sql, params))[0] ?? null,
      });
    this.handle = Object.freeze({ prepare: (sql) => statement(sql, []) });
  }

  // The archive's database, once the program has written what was added.
  get db() {
    if (!this.written) this.write();
    return this.database;
  }

  // Writes everything added as the program would: one pack of every article (its catalogue row
  // and, when it has body text, its body with its references) and the abbreviations, imported
  // into the archive (rows already written are written again, as a newer pack does).
  write() {
    const key = signingKey();
    const catalog = [];
    const bodies = [];
    for (const row of this.articles.values()) {
      // The columns named otherwise in the record, and the body's; the others are the record's keys.
      const { author_name, institution_id, topics, body_html, body_text, index_body, ...same } = row;
      const record = catalogRow({
        ...same,
        author: author_name,
        institution: institution_id === null ? null : (this.institutions.get(institution_id) ?? null),
        topics: topics === null ? [] : JSON.parse(topics),
      });
      catalog.push(record);
      if (typeof body_html === 'string' || typeof body_text === 'string') {
        const refs = [...(this.refs.get(row.id) ?? [])].sort((a, b) => a.position - b.position);
        bodies.push(
          bodyRow({
            id: row.id,
            updated_at: record.updated_at,
            body_html: body_html ?? '',
            body_text: body_text ?? '',
            refs: refs.map((r) => ({ ref: r.ref, source_text: r.sourceText, is_main: r.isMain ? 1 : 0 })),
            index_body: index_body ?? '',
          }),
        );
      }
    }
    const pack = {
      format: 'velmorin-pack',
      version: 2,
      created: '2024-01-01T00:00:00Z',
      cursor: '',
      ids: [...this.articles.keys()],
      catalog,
      bodies,
      meta: { topics: [], abbreviations: this.abbreviations },
    };
    const json = path.join(this.dir, 'pack.json');
    const file = path.join(this.dir, 'pack.velmorin');
    writeFileSync(json, JSON.stringify(pack));
    runTool(MAKE_PACK, ['--key', key, json, file]);
    runTool(EXE, ['--import', file, this.dir]);
    rmSync(json);
    rmSync(file);
    if (this.database === null) {
      this.database = new Database(path.join(this.dir, 'archive.sqlite'));
      // The archive runs with foreign keys off, as the back end opens it.
      this.database.pragma('foreign_keys = OFF');
    }
    // The import's own marks go: each test sets the settings it reads.
    this.database.prepare('DELETE FROM kv WHERE key IN (?, ?)').run(KV.cursor, 'imported_at');
    this.written = true;
  }

  async run(sql, params) {
    this.statements.push({ sql, params });
    this.beforeStatement?.(sql);
    const db = this.db;
    if (!this.json) return runQuery(db, sql, params);
    const request = JSON.parse(JSON.stringify({ sql, params }));
    return JSON.parse(JSON.stringify(await runQuery(db, request.sql, request.params)));
  }

  // Adds one article, given by its columns of `articles`: those of the catalogue (the others as
  // `catalogRow` has them), `body_html`, `body_text` and `index_body`. The search texts are those
  // the site sends (`catalogRow`); the body's, when not given, is the normalised body text. An
  // article with body text (or a body) is stored with its body.
  addArticle(fields) {
    const row = { author_name: null, institution_id: null, topics: '[]', body_html: null, body_text: null, ...fields };
    row.index_body ??= typeof row.body_text === 'string' ? normalize(row.body_text) : null;
    this.articles.set(row.id, row);
    this.written = false;
  }

  // Adds a reference to the body of article `articleId`, at `position` in its list.
  addRef(articleId, ref, { isMain = false, position, sourceText = ref ?? '' } = {}) {
    const refs = this.refs.get(articleId) ?? [];
    refs.push({ ref, sourceText, isMain, position: position ?? refs.length });
    this.refs.set(articleId, refs);
    this.written = false;
  }

  addAbbreviation(abbr, expansion) {
    this.abbreviations.push({ abbr, expansion, kind: 'abbr' });
    this.written = false;
  }

  // Names the institution that articles name by `institution_id`.
  addInstitution(id, name) {
    this.institutions.set(id, name);
    this.written = false;
  }

  // The statements whose SQL text holds `fragment`, in the order they ran.
  statementsLike(fragment) {
    return this.statements.filter(({ sql }) => sql.includes(fragment));
  }

  close() {
    this.database?.close();
    rmSync(this.dir, { recursive: true, force: true });
  }
}
