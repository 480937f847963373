// Every read of the archive: SQL text with positional parameters, sent to the back end's read-only
// `query` command; `ARTICLE` and `ARTICLE_WITH_BODY`, the base statements from which the views
// select articles; and the statement handle over `query` for code written against a database
// handle.
import { invoke } from './bridge.js';
import { KV } from './kv-keys.js';

// An article as the views read it, the one list of its columns: every column of `articles` that the
// catalogue writes but the search texts, with `institution`, the name of the institution the
// article names (or null), in place of `institution_id`. A column the catalogue gains is added
// here; tests/shell/page_names_test.cpp holds this list to the archive's schema.
export const ARTICLE_COLUMNS = Object.freeze([
  'id', 'title', 'type', 'author_name', 'anonymous', 'institution', 'main_source', 'main_ref',
  'masechta', 'daf_sort', 'topics', 'summary', 'version', 'responds_to', 'date_hebrew',
  'published_at', 'updated_at', 'views', 'size',
]);

// `ARTICLE_COLUMNS` as a select list over `articles a LEFT JOIN institutions i ON i.id =
// a.institution_id`.
export const ARTICLE_SELECT_LIST = ARTICLE_COLUMNS.map((key) =>
  key === 'institution' ? 'i.name AS institution' : `a.${key}`,
).join(', ');

// The article row: `ARTICLE_COLUMNS` and whether the body is on the computer (`downloaded`); with
// `body`, the stored body (`body_html`) too, after the size. Views append their own clauses after a
// space.
function articleSelect(body) {
  return [
    `SELECT ${ARTICLE_SELECT_LIST}, ${body ? 'a.body_html, ' : ''}a.body_html IS NOT NULL AS downloaded`,
    '  FROM articles a LEFT JOIN institutions i ON i.id = a.institution_id',
  ].join('\n');
}

// The article row, without its body.
export const ARTICLE = articleSelect(false);
// The article row with its stored body.
export const ARTICLE_WITH_BODY = articleSelect(true);

// A column that is 1 while the first start's import of the archive that came with the program
// runs, else 0: the back end marks the import in the archive from before the page's first read
// until the import has ended, and then says "archive-changed". Until then an archive without
// articles is one being filled, not an empty one.
export const FIRST_RUN_IMPORTING = `(SELECT count(*) FROM kv WHERE key = '${KV.bundledImporting}') AS importing`;

// What the page says of the archive while the first start's import runs.
export const FIRST_RUN_IMPORT_TEXT = 'מייבא את המאגר…';

// Every row of `sql` run with `params`, in the statement's order.
export function all(sql, ...params) {
  return invoke('query', { sql, params });
}

// The first row of `sql` run with `params`, or null. The statement is sent as it is: it should
// select one row by key or aggregate, or carry its own limit.
export async function first(sql, ...params) {
  const rows = await all(sql, ...params);
  return rows[0] ?? null;
}

// The statement handle over the read-only `query` command, for code written against a database
// handle (`prepare`, `bind`, `all`, `first`, `run`), such as the archive search engine.

// An immutable statement: `sql` with `params` in placeholder order.
export function readOnlyStatement(sql, params) {
  const values = Object.freeze([...params]);
  return Object.freeze({
    // A new statement of the same SQL with exactly these values.
    bind: (...bound) => readOnlyStatement(sql, bound),
    all: async () => ({ results: await all(sql, ...values) }),
    first: () => first(sql, ...values),
    run: () => Promise.reject(new Error('the archive is read-only here')),
  });
}

export const readOnlyDb = Object.freeze({
  prepare: (sql) => readOnlyStatement(sql, []),
});
