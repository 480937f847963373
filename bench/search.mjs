// Times the page's archive search over a generated archive of 50,000 articles (bench/archive.mjs,
// the archive that bench/window.mjs times in the window), in an in-memory database, through a
// statement handle that, like the page's, answers asynchronously and passes parameters and rows
// through JSON text.
//
//   node bench/search.mjs [articles] [rounds]
//
// Goal on the development machine: median under 20 ms and worst case under 100 ms per search.
// VELMORIN_FTS_PREFIX="1 2" builds the full-text table with that FTS5 prefix index instead, to
// measure what such an index would change.

import { performance } from 'node:perf_hooks';
import { searchArchive } from '../web/search.js';
import { TestArchive } from '../tests/web/support/archive.mjs';
import '../tests/web/support/bodies.mjs';
import { ABBREVIATIONS, QUERIES, generateArchive } from './archive.mjs';

const ARTICLES = Number(process.argv[2] ?? 50_000);
const ROUNDS = Number(process.argv[3] ?? 15);
const FTS_PREFIX = process.env.VELMORIN_FTS_PREFIX ?? '';
if (!/^[\d ]*$/.test(FTS_PREFIX)) throw new Error('VELMORIN_FTS_PREFIX holds lengths, as "1 2"');

function buildArchive() {
  const archive = new TestArchive({ json: true });
  if (FTS_PREFIX) {
    archive.db.exec(
      'DROP TABLE articles_fts; CREATE VIRTUAL TABLE articles_fts USING fts5(title, body, ' +
        "article_id UNINDEXED, tokenize = 'unicode61 remove_diacritics 0', " +
        `prefix = '${FTS_PREFIX}')`,
    );
  }
  for (const [abbr, expansion] of ABBREVIATIONS) archive.addAbbreviation(abbr, expansion);
  const generated = generateArchive(ARTICLES);
  for (const [id, name] of generated.institutions) archive.addInstitution(id, name);
  archive.db.transaction(() => {
    for (const { article, refs } of generated.articles) {
      archive.addArticle({ ...article, topics: JSON.stringify(article.topics) });
      for (const { ref, isMain, position } of refs) {
        archive.addRef(article.id, ref, { isMain, position });
      }
    }
  })();
  return archive;
}

const median = (values) => {
  const sorted = [...values].sort((x, y) => x - y);
  const middle = sorted.length >> 1;
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};
const ms = (value) => value.toFixed(1);

const started = performance.now();
const archive = buildArchive();
const seconds = ((performance.now() - started) / 1000).toFixed(1);
const prefixNote = FTS_PREFIX ? ` with the FTS5 prefix index '${FTS_PREFIX}'` : '';
console.log(`built ${ARTICLES} articles${prefixNote} in ${seconds} s`);

// One untimed pass warms the engine, the statement cache and SQLite's pages.
for (const [, text] of QUERIES) await searchArchive(archive.handle, text);

const all = [];
const row = (kind, total, middle, worst, text) =>
  console.log(
    `${kind.padEnd(16)}${total.padStart(6)} ${middle.padStart(7)} ${worst.padStart(7)}  ${text}`,
  );
console.log();
row('kind', 'total', 'median', 'worst', 'query');
for (const [kind, text] of QUERIES) {
  const times = [];
  let total = 0;
  for (let round = 0; round < ROUNDS; round++) {
    const before = performance.now();
    const result = await searchArchive(archive.handle, text);
    times.push(performance.now() - before);
    total = result.total;
  }
  all.push(...times);
  row(kind, String(total), ms(median(times)), ms(Math.max(...times)), text);
}
console.log(
  `\nall ${all.length} searches: median ${ms(median(all))} ms, worst ${ms(Math.max(...all))} ms`,
);
archive.close();
