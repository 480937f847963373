import assert from 'node:assert/strict';
import { test } from 'node:test';
import { buildMatch, loadAbbreviations } from '../../web/fulltext.js';
import { footnoteText, makeSnippet } from '../../web/excerpts.js';
import { normalize } from '../../web/hebrew.js';
import { filterSql, searchArchive } from '../../web/search.js';
import { TestArchive } from './support/archive.mjs';
import { mockClock } from './support/timers.mjs';
import './support/bodies.mjs';

// The abbreviation cache lives for the whole module, as it does on the page. Every test runs on a
// mocked clock that starts an hour after the previous test's, so each begins with a stale cache.
let clock = 1_700_000_000_000;
function startClock(t) {
  clock += 3_600_000;
  return mockClock(t, clock);
}

const ids = (result) => result.hits.map((hit) => hit.article.id);
const found = (result) => result.hits.map((hit) => [hit.article.id, hit.bySource]);

// Articles on folio 12 of Ketubot and around it: three cite it (one as its main source), two
// only speak of it, the same words once in the title and once in the body, and one cites
// another folio.
function ketubotArchive() {
  const archive = new TestArchive();
  archive.addInstitution(1, 'ישיבת אור');
  archive.addArticle({
    id: 1,
    title: 'חזקה דמעיקרא',
    published_at: '2024-03-01',
    body_text: 'הסוגיא בכתובות יב על חזקה.',
    institution_id: 1,
  });
  archive.addRef(1, 'Ketubot 12b');
  archive.addArticle({ id: 2, title: 'ענין אחר', published_at: '2024-01-01', body_text: 'אחר' });
  archive.addRef(2, 'Ketubot 12', { isMain: true });
  archive.addArticle({ id: 3, title: 'שונה', published_at: '2024-02-01', body_text: 'שונה' });
  archive.addRef(3, 'Ketubot 12a');
  archive.addArticle({
    id: 4,
    title: 'חזקה',
    published_at: '2023-01-01',
    body_text: 'על כתובות יב',
    type: 'shiur',
  });
  archive.addArticle({
    id: 5,
    title: 'מאמר',
    published_at: '2023-02-01',
    body_text: 'חזקה על כתובות יב',
  });
  archive.addArticle({ id: 6, title: 'כתובות יג', published_at: '2024-04-01', body_text: 'חזקה' });
  archive.addRef(6, 'Ketubot 13', { isMain: true });
  archive.addRef(6, 'Ketubot 12bb');
  return archive;
}

test('reference hits come first, main source and newest first, then text hits by rank', async (t) => {
  startClock(t);
  const archive = ketubotArchive();
  const result = await searchArchive(archive.handle, 'כתובות יב חזקה');
  assert.deepEqual(found(result), [
    [2, true],
    [1, true],
    [3, true],
    [4, false],
    [5, false],
  ]);
  assert.equal(result.total, 5);
  assert.equal(result.ref.ref, 'Ketubot 12');
  assert.equal(result.ref.he, 'כתובות יב');
  assert.equal(result.page, 1);
  assert.equal(result.perPage, 20);
  // The reference statement asks for the folio and its two sides.
  assert.deepEqual(archive.statementsLike('FROM refs')[0].params, [
    'Ketubot 12',
    'Ketubot 12a',
    'Ketubot 12b',
  ]);
  assert.equal(archive.statements.length, 4);
  assert.equal('textError' in result, false);

  const first = result.hits[1].article;
  assert.equal(first.institution, 'ישיבת אור');
  // The row is the catalogue's; the body is read only in slices, for the excerpt.
  assert.equal(first.title, 'חזקה דמעיקרא');
  assert.equal('body_text' in first || 'body_html' in first, false);
  assert.equal(result.hits[0].article.institution, null);
  assert.equal(result.hits[1].snippet, 'הסוגיא <mark>בכתובות</mark> <mark>יב</mark> על <mark>חזקה</mark>.');
});

test('a reference with a side looks up that side only', async (t) => {
  startClock(t);
  const archive = ketubotArchive();
  const result = await searchArchive(archive.handle, 'כתובות יב.');
  assert.deepEqual(archive.statementsLike('FROM refs')[0].params, Array(3).fill('Ketubot 12a'));
  assert.deepEqual(found(result).slice(0, 1), [[3, true]]);
  assert.deepEqual(
    found(result).slice(1).sort(([x], [y]) => x - y),
    [
      [1, false],
      [4, false],
      [5, false],
    ],
  );
});

test('pages slice the merged hits; a page past the end reads no rows', async (t) => {
  startClock(t);
  const archive = ketubotArchive();
  const cases = [
    [1, 2, [2, 1]],
    [2, 2, [3, 4]],
    [3, 2, [5]],
    [4, 2, []],
    [2, 20, []],
  ];
  for (const [page, perPage, want] of cases) {
    archive.statements = [];
    const result = await searchArchive(archive.handle, 'כתובות יב חזקה', {}, page, perPage);
    assert.deepEqual(ids(result), want, `page ${page} of ${perPage}`);
    assert.equal(result.total, 5);
    assert.equal(result.page, page);
    assert.equal(result.perPage, perPage);
    assert.equal(archive.statementsLike('FROM excerpt_at').length, want.length ? 1 : 0);
  }
});

test('filters narrow the reference and the text hits alike', async (t) => {
  startClock(t);
  const archive = ketubotArchive();
  archive.db.exec("UPDATE articles SET masechta = 'ketubot' WHERE id IN (1, 2, 5)");
  const cases = [
    [{ masechta: 'ketubot' }, [2, 1, 5]],
    [{ type: 'shiur' }, [4]],
    [{ type: 'chabura', masechta: 'ketubot' }, [2, 1, 5]],
    [{ type: '', masechta: '' }, [2, 1, 3, 4, 5]],
    [{ masechta: "ketubot' OR '1'='1" }, []],
  ];
  for (const [filters, want] of cases) {
    const result = await searchArchive(archive.handle, 'כתובות יב חזקה', filters);
    assert.deepEqual(ids(result), want, JSON.stringify(filters));
    assert.equal(result.total, want.length);
  }
});

test('at most 200 reference hits and 500 text hits are read', async (t) => {
  startClock(t);
  const archive = new TestArchive();
  archive.db.transaction(() => {
    for (let id = 1; id <= 250; id++) {
      archive.addArticle({ id, title: 'אחר', body_text: 'אחר', published_at: `2024-${id}` });
      archive.addRef(id, 'Shabbat 2', { isMain: id % 2 === 0 });
    }
    for (let id = 251; id <= 850; id++) {
      archive.addArticle({ id, title: 'שבת', body_text: 'שבת ב' });
    }
  })();
  const result = await searchArchive(archive.handle, 'שבת ב', {}, 1, 1000);
  assert.equal(result.total, 700);
  assert.equal(result.hits.length, 700);
  const byRef = result.hits.filter((hit) => hit.bySource);
  assert.equal(byRef.length, 200);
  // Main sources first, each half newest first (published_at compares as text).
  assert.ok(byRef.slice(0, 125).every((hit) => hit.article.id % 2 === 0));
  assert.deepEqual(
    byRef.slice(0, 3).map((hit) => hit.article.published_at),
    ['2024-98', '2024-96', '2024-94'],
  );
  assert.ok(result.hits.slice(200).every((hit) => hit.article.id > 250));
});

test('prefixes widen a word; a typed prefix is not taken off', async (t) => {
  startClock(t);
  const archive = new TestArchive();
  archive.addArticle({ id: 1, title: 'והחזקה', body_text: null });
  archive.addArticle({ id: 2, title: 'חזקה', body_text: null });
  archive.addArticle({ id: 3, title: 'חזקות', body_text: null });
  archive.addArticle({ id: 4, title: 'אחזקה', body_text: null });
  const cases = [
    ['חזקה', [1, 2]],
    ['והחזקה', [1]],
    ['חזק', [1, 2, 3]],
  ];
  for (const [text, want] of cases) {
    const result = await searchArchive(archive.handle, text);
    assert.deepEqual(ids(result).sort(), want, text);
  }
});

test('user text cannot change the full-text query; excerpts are escaped', async (t) => {
  startClock(t);
  const errors = t.mock.method(console, 'error', () => {});
  const archive = new TestArchive();
  archive.addArticle({ id: 1, title: 'near or and not', body_text: 'x' });
  archive.addArticle({ id: 2, title: 'near', body_text: 'or' });
  archive.addArticle({
    id: 3,
    title: 'חזקה',
    summary: null,
    body_text: '<b>חזקה</b> & "עוד" \'שם\'',
  });
  const cases = [
    ['NEAR(OR "AND" NOT*', [1]],
    ['near OR NOT', [1]],
    ['"near" -or', [1, 2]],
    ["'; DROP TABLE articles; --", []],
    ['title:חזקה', []],
    ['{title} : ^חזקה', []],
    ['חזקה*', [3]],
  ];
  for (const [text, want] of cases) {
    const result = await searchArchive(archive.handle, text);
    assert.deepEqual(ids(result).sort(), want, text);
  }
  assert.equal(errors.mock.callCount(), 0);
  const result = await searchArchive(archive.handle, '"<b>" חזקה');
  assert.equal(
    result.hits[0].snippet,
    '&lt;<mark>b</mark>&gt;<mark>חזקה</mark>&lt;/<mark>b</mark>&gt; &amp; &quot;עוד&quot; \'שם\'',
  );
  assert.equal(archive.db.prepare('SELECT count(*) AS n FROM articles').get().n, 3);
});

test('the excerpt is drawn from the summary, the body text and the footnotes', async (t) => {
  startClock(t);
  const archive = new TestArchive();
  archive.addArticle({
    id: 1,
    title: 'חזקה',
    summary: 'סיכום',
    body_text: 'גוף   הדברים',
    body_html: '<p>גוף<span class="fn"><span class="fn-body">הערה על <i>חזקה</i></span></span></p>',
  });
  archive.addArticle({ id: 2, title: 'חזקה' });
  const result = await searchArchive(archive.handle, 'חזקה');
  assert.deepEqual(
    result.hits.map((hit) => [hit.article.id, hit.snippet]).sort(),
    [
      [1, 'סיכום גוף הדברים הערה על <mark>חזקה</mark>'],
      [2, ''],
    ],
  );
});

test('a failing full-text statement leaves the reference hits and gives its error', async (t) => {
  startClock(t);
  const errors = t.mock.method(console, 'error', () => {});
  const archive = ketubotArchive();
  archive.db.exec('DROP TABLE articles_fts');
  const result = await searchArchive(archive.handle, 'כתובות יב חזקה');
  assert.deepEqual(found(result), [
    [2, true],
    [1, true],
    [3, true],
  ]);
  assert.equal(result.total, 3);
  assert.match(String(result.textError), /no such table: articles_fts/);
  assert.equal(errors.mock.callCount(), 1);
  const [label, match, error] = errors.mock.calls[0].arguments;
  assert.equal(label, 'fts query failed');
  assert.match(match, /^\("כתובות" \* OR /);
  assert.match(String(error), /no such table: articles_fts/);
});

test('other failing statements fail the search', async (t) => {
  const time = startClock(t);
  const cases = [
    ['abbreviations', 'DROP TABLE abbreviations', 'חזקה', /no such table: abbreviations/],
    ['references', 'DROP TABLE refs', 'כתובות יב', /no such table: refs/],
    ['rows', 'DROP TABLE institutions', 'חזקה', /no such table: institutions/],
  ];
  for (const [name, sql, text, want] of cases) {
    clock += 3_600_000;
    time.setTime(clock);
    const archive = ketubotArchive();
    archive.db.exec(sql);
    await assert.rejects(searchArchive(archive.handle, text), want, name);
  }
});

test('an article removed between the statements is left out but still counted', async (t) => {
  startClock(t);
  const archive = ketubotArchive();
  archive.beforeStatement = (sql) => {
    if (sql.includes('FROM excerpt_at')) archive.db.exec('DELETE FROM articles WHERE id = 1');
  };
  const result = await searchArchive(archive.handle, 'כתובות יב חזקה');
  assert.deepEqual(ids(result), [2, 3, 4, 5]);
  assert.equal(result.total, 5);
});

test('a text without words or reference runs no search', async (t) => {
  startClock(t);
  const archive = ketubotArchive();
  const want = { hits: [], total: 0, ref: null, page: 1, perPage: 20 };
  assert.deepEqual(await searchArchive(archive.handle, ' ?! ״ '), want);
  assert.deepEqual(archive.statements.map(({ sql }) => sql), ['SELECT abbr, expansion FROM abbreviations']);
  archive.statements = [];
  assert.deepEqual(await searchArchive(archive.handle, ''), want);
  assert.deepEqual(archive.statements, []);
});

test('abbreviations widen words both ways and are read at most once a minute', async (t) => {
  const time = startClock(t);
  const archive = new TestArchive();
  const bodies = [
    'כמו שכתוב בבא מציעא',
    'כמו שכתוב ב״מ',
    'כמבואר תו״כ כאן',
    'כמבואר ספרא כאן',
    'כדברי הרמב״ם',
    'כדברי רבנו משה בן מימון',
  ];
  bodies.forEach((body, i) => archive.addArticle({ id: i + 1, title: 'דין', body_text: body }));
  archive.addAbbreviation('ב״מ', 'בבא מציעא');
  archive.addAbbreviation('תו"כ', 'ספרא');

  const search = async (text) => ids(await searchArchive(archive.handle, text)).sort();
  const cases = [
    ['ב״מ', [1, 2]],
    ['במ', [1, 2]],
    ['בבא מציעא', [1]],
    ['תו״כ', [3, 4]],
    ['ספרא', [3, 4]],
    ['בספרא', []],
    ['רמב״ם', [5]],
  ];
  for (const [text, want] of cases) assert.deepEqual(await search(text), want, text);
  assert.equal(archive.statementsLike('FROM abbreviations').length, 1);

  // A new pair reaches the search once the list read is a minute old, not before.
  archive.addAbbreviation('רמב"ם', 'רבנו משה בן מימון');
  time.tick(59_999);
  assert.deepEqual(await search('רמב״ם'), [5]);
  assert.equal(archive.statementsLike('FROM abbreviations').length, 1);
  time.tick(1);
  assert.deepEqual(await search('רמב״ם'), [5, 6]);
  assert.equal(archive.statementsLike('FROM abbreviations').length, 2);

  const pairs = await loadAbbreviations(archive.handle);
  assert.deepEqual(pairs, [
    { from: 'במ', to: 'בבא מציעא' },
    { from: 'תוכ', to: 'ספרא' },
    { from: 'רמבמ', to: 'רבנו משה בנ מימונ' },
  ]);
  assert.equal(archive.statementsLike('FROM abbreviations').length, 2);

  // The cache is one slot for every handle; a failed read passes its error on.
  const other = new TestArchive();
  assert.equal(await loadAbbreviations(other.handle), pairs);
  time.tick(60_000);
  other.db.exec('DROP TABLE abbreviations');
  await assert.rejects(loadAbbreviations(other.handle), /no such table: abbreviations/);
  assert.deepEqual(await loadAbbreviations(archive.handle), pairs);
});

// The text hits as the plain statement gives them: the full-text table joined to the articles by
// the `article_id` column, published articles only, ranked, at most 500.
async function plainTextHits(archive, match, filters) {
  const filter = filterSql(filters, 'a');
  const rows = archive.db
    .prepare(
      'SELECT a.id FROM articles_fts JOIN articles a ON a.id = articles_fts.article_id ' +
        `WHERE articles_fts MATCH ? AND a.status = 'published'${filter.sql} ` +
        'ORDER BY bm25(articles_fts, 4.0, 1.0) LIMIT 500',
    )
    .all(match, ...filter.binds);
  return rows.map((row) => row.id);
}

test('text hits are those of the plain joined statement, in its order; without a filter the full-text table is read alone', async (t) => {
  startClock(t);
  // 700 articles in three tractates and two types: many with equal ranks (more than 500 of one
  // word), and fewer for the others.
  const archive = new TestArchive();
  const tractates = ['ketubot', 'gittin', 'shabbat'];
  archive.db.transaction(() => {
    for (let id = 1; id <= 700; id++) {
      const words = ['חזקה', id % 3 ? 'שבועה' : 'קנין', id % 7 ? '' : 'מיגו מיגו'].join(' ');
      archive.addArticle({
        id,
        title: id % 5 ? 'חבורה' : 'חזקה',
        body_text: words,
        masechta: tractates[id % 3],
        type: id % 4 ? 'chabura' : 'shiur',
      });
    }
  })();
  const cases = [
    ['חזקה', {}],
    ['שבועה', {}],
    ['מיגו', {}],
    ['חזקה קנין', {}],
    ['חזקה', { masechta: 'gittin' }],
    ['שבועה', { type: 'shiur' }],
    ['חזקה', { masechta: 'ketubot', type: 'shiur' }],
  ];
  for (const [text, filters] of cases) {
    archive.statements = [];
    const result = await searchArchive(archive.handle, text, filters, 1, 1000);
    const { match } = buildMatch(text);
    assert.deepEqual(ids(result), await plainTextHits(archive, match, filters), text);
    const filtered = Object.keys(filters).length > 0;
    const [statement] = archive.statementsLike('MATCH');
    assert.equal(/\barticles a\b/.test(statement.sql), filtered, `${text} ${JSON.stringify(filters)}`);
  }
});

// The statement handle of `archive`, recording the length of each reply as JSON text (what the
// bridge carries) with its statement.
function measuredHandle(archive, replies) {
  const wrap = (sql, statement) => ({
    bind: (...values) => wrap(sql, statement.bind(...values)),
    all: async () => {
      const answer = await statement.all();
      replies.push({ sql, size: JSON.stringify(answer.results).length });
      return answer;
    },
  });
  return { prepare: (sql) => wrap(sql, archive.handle.prepare(sql)) };
}

// A long text of words that none of the searches below begins or holds.
const filler = (chars) => 'דברים אחרים נאמרו כאן בענין. '.repeat(Math.ceil(chars / 28)).slice(0, chars);

test('the excerpt of a long body, read in slices, is the excerpt of its whole text', async (t) => {
  startClock(t);
  const archive = new TestArchive({ json: true });
  archive.addAbbreviation('ב״מ', 'בבא מציעא');
  const long = 200_000;
  const note = (text) => `<span class="fn"><span class="fn-body">${text}</span></span>`;
  const cases = [
    // name, search, summary, body text, body markup
    ['near the start', 'חזקה', null, `פתיחה חזקה ${filler(long)}`, null],
    ['in the middle', 'חזקה', null, `${filler(long / 2)} החזקה ${filler(long / 2)}`, null],
    ['at the end', 'חזקה', null, `${filler(long)} וחזקה`, null],
    ['written with a final letter', 'שלום', null, `${filler(long / 2)} שלום ${filler(long / 2)}`, null],
    ['an abbreviation', 'ב״מ', null, `${filler(long / 2)} בב״מ כא ${filler(long / 2)}`, null],
    ['its expansion', 'ב״מ', null, `${filler(long / 2)} בבא מציעא ${filler(long / 2)}`, null],
    ['in the summary', 'חזקה', 'סיכום על חזקה', `${filler(long / 2)} חזקה ${filler(long / 2)}`, null],
    ['in a footnote', 'חזקה', null, 'פתיחה', `<p>${filler(long)}</p>${note('אחת')}${note('על חזקה')}`],
    ['nowhere but the title', 'חזקה', 'סיכום', filler(long), `<p>${filler(long)}</p>`],
  ];
  const wanted = new Map();
  cases.forEach(([name, , summary, body_text, body_html], i) => {
    const whole = [summary, body_text, body_html ? footnoteText(body_html) : '']
      .filter((part) => part)
      .join('\n');
    const title = name === 'nowhere but the title' ? 'חזקה' : 'x';
    archive.addArticle({ id: i + 1, title, summary, body_text, body_html, index_body: normalize(whole) });
    wanted.set(i + 1, whole);
  });
  for (const [i, [name, text]] of cases.entries()) {
    const replies = [];
    const result = await searchArchive(measuredHandle(archive, replies), text, {}, 1, 1000);
    const hit = result.hits.find((h) => h.article.id === i + 1);
    assert.ok(hit, name);
    const { terms } = buildMatch(text, await loadAbbreviations(archive.handle));
    assert.equal(hit.snippet, makeSnippet(wanted.get(i + 1), terms), name);
    assert.ok(!('body_text' in hit.article) && !('body_html' in hit.article), name);
    const rows = replies.at(-1);
    assert.ok(rows.size < 20_000 * result.hits.length, `${name}: ${rows.size}`);
  }
});

test('a search over hits with 10 MB bodies reads a few kilobytes of each', async (t) => {
  startClock(t);
  const archive = new TestArchive({ json: true });
  const body = filler(10_000_000);
  const html = `<p>${body}</p><span class="fn"><span class="fn-body">הערה ${body}</span></span>`;
  // Where the word stands in each body, and whether its excerpt is to mark it: a hit deep in a
  // body of megabytes is not looked for.
  const places = [
    [0, true],
    [100_000, true],
    [200_000, true],
    [5_000_000, false],
  ];
  places.forEach(([at], i) => {
    archive.addArticle({
      id: i + 1,
      title: 'x',
      body_text: `${body.slice(0, at)} חזקה ${body.slice(at)}`,
      body_html: html,
      index_body: 'חזקה',
    });
  });
  const replies = [];
  const result = await searchArchive(measuredHandle(archive, replies), 'חזקה');
  assert.deepEqual(ids(result).sort(), [1, 2, 3, 4]);
  const read = replies.reduce((sum, reply) => sum + reply.size, 0);
  assert.ok(read < 100_000, `${read} characters read`);
  for (const hit of result.hits) {
    if (places[hit.article.id - 1][1]) assert.match(hit.snippet, /<mark>חזקה<\/mark>/, String(hit.article.id));
  }
});
