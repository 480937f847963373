// The archive search engine: `searchArchive`, which runs a search's statements against a statement
// handle (`prepare(sql)` → statement with `bind(...values)` and an asynchronous `all()` that
// resolves to `{ results: rows }`), the filters' fragment and the statement of the text hits. Its
// parts: the folio references (references.js), the full-text query (fulltext.js) and the excerpts
// (excerpts.js).
//
// User text reaches SQL only as bound values, and every MATCH alternative is quoted, so nothing a
// user types can change what a statement or the full-text query does.
import {
  EXCERPT_COLUMNS,
  excerptProbes,
  excerptSlices,
  excerptText,
  makeSnippet,
} from './excerpts.js';
import { buildMatch, loadAbbreviations } from './fulltext.js';
import { ARTICLE_SELECT_LIST } from './query.js';
import { parseRef } from './references.js';

// The WHERE fragment for the tractate and type filters (" AND a.masechta = ? AND a.type = ?" or
// less) and its values; an absent or empty filter adds nothing.
export function filterSql(filters, alias = 'a') {
  const conditions = [];
  const binds = [];
  if (filters?.masechta) {
    conditions.push(`${alias}.masechta = ?`);
    binds.push(filters.masechta);
  }
  if (filters?.type) {
    conditions.push(`${alias}.type = ?`);
    binds.push(filters.type);
  }
  return { sql: conditions.length ? ` AND ${conditions.join(' AND ')}` : '', binds };
}

const MAX_REF_HITS = 200;
const MAX_TEXT_HITS = 500;
const SNIPPET_RADIUS = 110;

// The statement of the text hits (its values: the MATCH text, then `filter`'s), for the filter
// fragment `filter` of `filterSql` with the alias `a`.
//
// The full-text row's rowid is its article's id, and the archive's writers keep a full-text row
// only for an article that exists (a row is rebuilt from its article, and goes with it), while no
// writer gives an article a status other than 'published'. Without a filter the join to `articles`
// would therefore keep every row, at the price of reading each matching article's row: the
// statement reads the full-text table alone, and gives the same rows in the same order (both read
// the matches in rowid order and rank them alike). With a filter, the join, on the rowid rather
// than on the `article_id` column, which would read every matching row's stored text.
export function textHitsSql(filter) {
  const ranked = `ORDER BY bm25(articles_fts, 4.0, 1.0) LIMIT ${MAX_TEXT_HITS}`;
  if (filter.sql === '') {
    return `SELECT rowid AS id FROM articles_fts WHERE articles_fts MATCH ? ${ranked}`;
  }
  return (
    'SELECT a.id FROM articles_fts JOIN articles a ON a.id = articles_fts.rowid ' +
    `WHERE articles_fts MATCH ? AND a.status = 'published'${filter.sql} ${ranked}`
  );
}

// The statement of the rows of a page of `count` hits, with their excerpts' slices; its values are
// the ids, then the probes' JSON text. A hit's article holds `ARTICLE_COLUMNS` (the search page
// adds whether its body is stored); of the body, which can run to megabytes, the excerpt reads
// slices only.
export function hitRowsSql(count) {
  return (
    `WITH ${excerptSlices(count)}\n` +
    `SELECT ${ARTICLE_SELECT_LIST},\n${EXCERPT_COLUMNS}\n` +
    'FROM excerpt_at e JOIN articles a ON a.id = e.id JOIN articles m ON m.id = e.id ' +
    'LEFT JOIN institutions i ON i.id = a.institution_id'
  );
}

const rowsOf = async (db, sql, values) => (await db.prepare(sql).bind(...values).all()).results;

// One page of the archive's articles for `text`: first those whose references name the folio the
// text names (main source first, newest first), then the full-text hits (best first), each article
// once; every hit with its row and an excerpt. Filters narrow both parts. When the full-text
// statement fails, the result holds the reference hits alone and, as `textError`, that failure.
export async function searchArchive(db, text, filters = {}, page = 1, perPage = 20) {
  const ref = parseRef(text);
  const pairs = await loadAbbreviations(db);
  const match = buildMatch(text, pairs);
  const filter = filterSql(filters, 'a');

  let refIds = [];
  if (ref) {
    const values = ref.amud ? [ref.ref, ref.ref, ref.ref] : [ref.ref, `${ref.ref}a`, `${ref.ref}b`];
    const rows = await rowsOf(
      db,
      'SELECT DISTINCT a.id FROM refs r JOIN articles a ON a.id = r.article_id ' +
        `WHERE a.status = 'published' AND r.ref IN (?, ?, ?)${filter.sql} ` +
        `ORDER BY r.is_main DESC, a.published_at DESC LIMIT ${MAX_REF_HITS}`,
      [...values, ...filter.binds],
    );
    refIds = rows.map((row) => row.id);
  }

  let textIds = [];
  // `textError` is a key of the result only when the text statement failed.
  let failed = {};
  if (match) {
    try {
      const rows = await rowsOf(db, textHitsSql(filter), [match.match, ...filter.binds]);
      textIds = rows.map((row) => row.id);
    } catch (error) {
      // The read ran out of time, or the index is gone: the reference hits still stand, and the
      // caller learns that the words were not searched, so that it never reports them not found.
      console.error('fts query failed', match.match, error);
      failed = { textError: error };
    }
  }

  const bySource = new Map();
  for (const id of refIds) if (!bySource.has(id)) bySource.set(id, true);
  for (const id of textIds) if (!bySource.has(id)) bySource.set(id, false);
  const total = bySource.size;
  const pageIds = [...bySource.keys()].slice((page - 1) * perPage, page * perPage);
  if (pageIds.length === 0) return { hits: [], total, ref, page, perPage, ...failed };

  const terms = match?.terms ?? [];
  const rows = await rowsOf(db, hitRowsSql(pageIds.length), [
    ...pageIds,
    JSON.stringify(excerptProbes(terms)),
  ]);
  const rowById = new Map(rows.map((row) => [row.id, row]));
  const hits = [];
  for (const id of pageIds) {
    const row = rowById.get(id);
    if (!row) continue; // removed between the statements; `total` still counts it
    const article = {};
    for (const [key, value] of Object.entries(row)) if (!key.startsWith('excerpt_')) article[key] = value;
    hits.push({
      article,
      bySource: bySource.get(id),
      snippet: makeSnippet(excerptText(row), terms, SNIPPET_RADIUS),
    });
  }
  return { hits, total, ref, page, perPage, ...failed };
}
