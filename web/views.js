// The page's views: each an asynchronous function that reads the archive and returns the HTML text
// of the whole view, or null when its route names nothing. Views neither write the archive nor
// touch the document; the router writes what they return and dispatches every `data-action` in it.
// Every text from the archive goes through `escapeHtml`; statements run one after another.
import { errorText, invoke, openDialog } from './bridge.js';
import { normalize } from './hebrew.js';
import { ARTICLE, all, first } from './localdb.js';
import {
  TYPE_LABELS,
  articleItem,
  authorLabel,
  escapeHtml,
  folioLabel,
  sizeLabel,
  typeLabel,
  viewsLabel,
} from './markup.js';
import { searchArchive } from './search.js';
import { ORDERS, TRACTATES, tractateByEnglish, tractateBySlug } from './tractates.js';

// ---------------------------------------------------------------------------------------------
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

// ---------------------------------------------------------------------------------------------
// Follow state

// "chosen" when only chosen bodies stay on the computer, else "all" (also when never set).
export async function downloadMode() {
  const row = await first("SELECT value AS v FROM kv WHERE key = 'download'");
  return row?.v === 'chosen' ? 'chosen' : 'all';
}

// Whether the user follows the tractate or topic, or keeps the article, named by `kind`, `value`.
export async function isWanted(kind, value) {
  return (await first('SELECT 1 AS x FROM wanted WHERE kind = ? AND value = ?', kind, value)) !== null;
}

const bodySizes = (rows) => rows.reduce((sum, row) => sum + (row.size || 0), 0);
const articleCount = (n) => `${n} חבורות`;

// The follow button of a tractate or topic in mode "chosen": data-on "1" starts following, "0"
// stops. `value` is written as the attribute's text; `label` is markup.
const followButton = (kind, value, followed, label) =>
  `<p><button type="button" class="ghost" data-action="follow" data-kind="${kind}"` +
  ` data-value="${escapeHtml(value)}" data-on="${followed ? '0' : '1'}">${label}</button></p>`;

// ---------------------------------------------------------------------------------------------
// Home page and tractates

export async function homeView() {
  const count = (await first('SELECT count(*) AS n FROM articles'))?.n ?? 0;
  if (count === 0) {
    return (
      '<section class="section"><h1>ברוכים הבאים</h1>' +
      '<p>עוד אין חבורות במחשב הזה. אפשר להכניס את כל המאגר מקובץ מאגר — מורידים אותו באתר\n' +
      'במחשב שיש בו רשת, ומעבירים בדיסק-און-קי.</p>' +
      '<p><a class="button" href="#/import">ייבוא קובץ מאגר</a></p></section>'
    );
  }
  const newest = await all(`${ARTICLE} ORDER BY a.published_at DESC LIMIT 10`);
  const grid = await shasGrid();
  return (
    '<section class="section"><div class="section-head"><h2>חדש במאגר</h2></div>' +
    `<ul class="list">${newest.map((row) => articleItem(row)).join('')}</ul></section>` +
    `<section class="section"><div class="section-head"><h2>הש"ס</h2></div>${grid}</section>`
  );
}

// Tractate slug → number of its articles; tractates without articles are absent.
export async function shasCounts() {
  const rows = await all(
    'SELECT masechta, count(*) AS n FROM articles WHERE masechta IS NOT NULL GROUP BY masechta',
  );
  return new Map(rows.map((row) => [row.masechta, row.n]));
}

// Every tractate, order by order; those with articles carry their count, the others are greyed.
export async function shasGrid() {
  const counts = await shasCounts();
  const orders = ORDERS.map((order) => {
    const tractates = TRACTATES.filter((t) => t.seder === order);
    if (tractates.length === 0) return '';
    const items = tractates.map((t) => {
      const n = counts.get(t.slug);
      const count = n === undefined ? '' : `<span class="n">${n}</span>`;
      return (
        `<li><a href="#/shas/${t.slug}" class="${n === undefined ? 'none' : ''}">` +
        `<span>${escapeHtml(t.he)}</span>${count}</a></li>`
      );
    });
    return `<div class="seder"><h3>סדר ${escapeHtml(order)}</h3><ul>${items.join('')}</ul></div>`;
  });
  return `<div class="shas">${orders.join('')}</div>`;
}

export async function shasView() {
  return `<h1>ש"ס</h1>${await shasGrid()}`;
}

// One tractate's articles, grouped by folio; null for a slug that names no tractate.
export async function tractateView(slug) {
  const tractate = tractateBySlug(slug);
  if (!tractate) return null;
  const rows = await all(
    `${ARTICLE} WHERE a.masechta = ? ORDER BY a.daf_sort, a.published_at DESC`,
    tractate.slug,
  );

  // Only neighbours merge: a heading that comes back after another opens a group of its own.
  const groups = [];
  for (const row of rows) {
    const label = folioLabel(row);
    if (groups.at(-1)?.label === label) groups.at(-1).rows.push(row);
    else groups.push({ label, rows: [row] });
  }

  let follow = '';
  if (rows.length > 0 && (await downloadMode()) === 'chosen') {
    const name = escapeHtml(tractate.he);
    const followed = await isWanted('masechta', tractate.slug);
    const label = followed
      ? `הפסק לעקוב אחרי מסכת ${name}`
      : `עקוב והורד את כל מסכת ${name} (${articleCount(rows.length)}, ${sizeLabel(bodySizes(rows))})`;
    follow = followButton('masechta', tractate.slug, followed, label);
  }

  const count = rows.length > 0 ? articleCount(rows.length) : 'אין חבורות במחשב';
  const sections = groups.map(
    (group) =>
      `<section class="daf"><h2>${escapeHtml(group.label)}</h2>` +
      `<ul class="list">${group.rows.map((row) => articleItem(row, false)).join('')}</ul></section>`,
  );
  return (
    `<h1>מסכת ${escapeHtml(tractate.he)}</h1>` +
    `<p class="muted">סדר ${escapeHtml(tractate.seder)} · ${count}</p>` +
    follow +
    sections.join('')
  );
}

// ---------------------------------------------------------------------------------------------
// Topics

// The link of a topic page: the topic encoded as a URI component.
const topicHref = (topic) => `#/topics/${encodeURIComponent(topic)}`;

export async function topicsView() {
  const rows = await all(
    'SELECT t.value AS name, count(*) AS n FROM articles a, json_each(a.topics) t\n' +
      'WHERE a.topics IS NOT NULL GROUP BY t.value ORDER BY t.value',
  );
  const index =
    rows.length > 0
      ? '<ul class="topic-index">' +
        rows
          .map(
            (row) =>
              `<li><a href="${escapeHtml(topicHref(String(row.name)))}"><span>${escapeHtml(row.name)}</span>` +
              `<span class="n">${row.n}</span></a></li>`,
          )
          .join('') +
        '</ul>'
      : '<p class="empty">עדיין אין חבורות מסווגות לפי נושא. אפשר <a href="#/shas">לגלוש לפי הש"ס</a> או לחפש.</p>';
  return (
    '<h1>נושאים</h1><p class="muted">נושאים שחוצים מסכתות. המספר הוא כמה חבורות יש בכל נושא.</p>' +
    index
  );
}

// The articles of one topic, newest first; `segment` is the route's percent-encoded topic. Null
// when no article carries the topic. A malformed escape rejects.
export async function topicView(segment) {
  const topic = decodeURIComponent(segment).trim();
  const rows =
    topic === ''
      ? []
      : await all(
          `${ARTICLE} WHERE EXISTS (SELECT 1 FROM json_each(a.topics) t WHERE t.value = ?) ORDER BY a.published_at DESC`,
          topic,
        );
  if (rows.length === 0) return null;

  let follow = '';
  if ((await downloadMode()) === 'chosen') {
    const followed = await isWanted('topic', topic);
    const label = followed
      ? 'הפסק לעקוב אחרי הנושא'
      : `עקוב והורד את כל הנושא (${articleCount(rows.length)}, ${sizeLabel(bodySizes(rows))})`;
    follow = followButton('topic', topic, followed, label);
  }

  const count = rows.length === 1 ? 'חבורה אחת' : articleCount(rows.length);
  const search = `#/search?${new URLSearchParams({ q: topic })}`;
  return (
    '<p class="small"><a class="muted" href="#/topics">כל הנושאים</a></p>' +
    `<h1>${escapeHtml(topic)}</h1>` +
    `<p class="muted">${count} · <a href="${escapeHtml(search)}">חיפוש המילים בתוך החבורות</a></p>` +
    follow +
    `<ul class="list">${rows.map((row) => articleItem(row)).join('')}</ul>`
  );
}

// ---------------------------------------------------------------------------------------------
// Article page

// The article row with its stored body.
const ARTICLE_WITH_BODY = ARTICLE.replace('a.size,', 'a.size, a.body_html,');
const MISSING_BODY_SQL = 'SELECT 1 AS x FROM articles WHERE id = ? AND body_html IS NULL';
const SOURCES_SQL = 'SELECT ref, source_text, is_main FROM refs WHERE article_id = ? ORDER BY position';

const isSet = (value) => value !== null && value !== undefined && value !== '';
const placeholders = (values) => values.map(() => '?').join(',');

// A heading of the body written exactly as <h2> or <h3>, with the first closing tag of its level.
const HEADING_RE = /<h([23])>([\s\S]*?)<\/h\1>/g;
const TAG_RE = /<[^>]*>/g;
const HEADING_ENTITIES = Object.freeze({ '&quot;': '"', '&amp;': '&', '&lt;': '<', '&gt;': '>' });
// One pass, so each reference is decoded once: "&amp;lt;" gives the text "&lt;".
const HEADING_ENTITY_RE = /&(?:quot|amp|lt|gt);/g;

// The body with ids "s-1", "s-2", … on its second- and third-level headings, numbered in document
// order, and the table of contents: one entry { id, text, level } per heading, its text plain.
export function buildToc(html) {
  if (typeof html !== 'string' || html === '') return { html: '', entries: [] };
  const entries = [];
  const numbered = html.replace(HEADING_RE, (heading, level, content) => {
    const id = `s-${entries.length + 1}`;
    const text = content
      .replace(TAG_RE, '')
      .replace(HEADING_ENTITY_RE, (entity) => HEADING_ENTITIES[entity])
      .trim();
    entries.push({ id, text, level: Number(level) });
    return `<h${level} id="${id}">${content}</h${level}>`;
  });
  return { html: numbered, entries };
}

const tocNav = (entries) =>
  '<nav class="toc" aria-label="תוכן החבורה"><ol>' +
  entries
    .map(
      (entry) =>
        `<li class="${entry.level === 3 ? 'sub' : ''}">` +
        `<a href="#${entry.id}">${escapeHtml(entry.text)}</a></li>`,
    )
    .join('') +
  '</ol></nav>';

// A stored body as the parser reads it on its own: a stray closing tag in it cannot close the
// element that holds it, and an element it leaves open is closed at its end, so the whole body
// stays inside `.prose`. The template is inert: nothing in the body loads or runs here.
function isolatedBody(html) {
  const template = document.createElement('template');
  template.innerHTML = html;
  return template.innerHTML;
}

// The tractate that a main reference ("Ketubot 12b") names, or null.
function mainRefTractate(mainRef) {
  if (typeof mainRef !== 'string' || mainRef === '') return null;
  return tractateByEnglish(mainRef.replace(/ [0-9]+[ab]?$/, ''));
}

// The article's details, each item as markup: author, institution, main source (a link to its
// tractate when the reference names one), type, date, version and read count.
function articleDetails(row) {
  const tractate = mainRefTractate(row.main_ref);
  let source = null;
  if (isSet(row.main_source)) {
    source = escapeHtml(row.main_source);
    if (tractate) source = `<a href="#/shas/${tractate.slug}">${source}</a>`;
  }
  return [
    escapeHtml(authorLabel(row)),
    isSet(row.institution) ? escapeHtml(row.institution) : null,
    source,
    row.type !== 'chabura' && isSet(typeLabel(row.type)) ? escapeHtml(typeLabel(row.type)) : null,
    isSet(row.date_hebrew) ? escapeHtml(row.date_hebrew) : null,
    row.version > 1 ? `גרסה ${escapeHtml(row.version)}` : null,
    row.views > 0 ? escapeHtml(viewsLabel(row.views)) : null,
  ].filter((item) => item !== null);
}

// The body with its table of contents, or the notice that the body is not on the computer, with
// the download's failure when there was one.
function bodyBlock(html, downloadError) {
  if (typeof html === 'string' && html !== '') {
    const { html: numbered, entries } = buildToc(html);
    const toc = entries.length >= 2 ? tocNav(entries) : '';
    return `${toc}<div class="prose">${isolatedBody(numbered)}</div>`;
  }
  const reason = downloadError === null ? '' : ` (${escapeHtml(downloadError.replace(/\.$/, ''))})`;
  return (
    `<p class="notice">החבורה הזאת לא במחשב${reason}. ` +
    'היא תיפתח כשתהיה רשת, או אחרי ייבוא של קובץ מאגר חדש.</p>'
  );
}

// "Keep on the computer" or "remove from the computer", in mode "chosen" only.
async function keepButton(id, hasBody) {
  if ((await downloadMode()) !== 'chosen') return '';
  const kept = await isWanted('article', String(id));
  if (!hasBody) return '';
  return (
    `<button type="button" class="ghost" data-action="${kept ? 'unkeep' : 'keep'}" data-id="${id}">` +
    `${kept ? 'הסר מהמחשב' : 'שמור במחשב'}</button>`
  );
}

function responsesSection(responses) {
  const count = responses.length > 0 ? ` <span class="muted">(${responses.length})</span>` : '';
  const list =
    responses.length > 0
      ? `<ul class="list">${responses.map((row) => articleItem(row)).join('')}</ul>`
      : '<p class="muted small">עדיין אין הערות על החבורה.</p>';
  return `<section class="responses"><h2>הערות והשגות${count}</h2>${list}</section>`;
}

function sourcesSection(sources) {
  if (sources.length === 0) return '';
  const items = sources.map((source) => {
    const main = source.is_main ? '<span class="muted small"> · המקור המרכזי</span>' : '';
    const open = isSet(source.ref)
      ? '<button type="button" class="ghost link-button small" data-action="source"' +
        ` data-ref="${escapeHtml(source.ref)}" data-label="${escapeHtml(source.source_text)}">בספריא</button>`
      : '';
    return `<li><span>${escapeHtml(source.source_text)}${main}</span>${open}</li>`;
  });
  return `<section class="app-sources"><h2>מקורות</h2><ul class="sources">${items.join('')}</ul></section>`;
}

function topicsSection(topics) {
  if (topics.length === 0) return '';
  const chips = topics.map(
    (topic) => `<a class="chip" href="${escapeHtml(topicHref(String(topic)))}">${escapeHtml(topic)}</a>`,
  );
  return `<section class="app-topics"><h2>נושאים</h2><div class="chips">${chips.join('')}</div></section>`;
}

// The page of one article; null when the archive has no such article. A body that is not on the
// computer is downloaded first, every time the page is rendered; until that settles the page waits.
export async function articleView(id) {
  if (!Number.isSafeInteger(id)) return null;
  let downloadError = null;
  if (await first(MISSING_BODY_SQL, id)) {
    try {
      await invoke('download', { ids: [id] });
    } catch (error) {
      downloadError = errorText(error);
    }
  }
  const row = await first(`${ARTICLE_WITH_BODY} WHERE a.id = ?`, id);
  if (!row) return null;
  const parent = isSet(row.responds_to) ? await first(`${ARTICLE} WHERE a.id = ?`, row.responds_to) : null;
  const sources = await all(SOURCES_SQL, id);
  const parsed = isSet(row.topics) ? JSON.parse(row.topics) : [];
  const topics = Array.isArray(parsed) ? parsed : [];
  const responses = await all(`${ARTICLE} WHERE a.responds_to = ? ORDER BY a.published_at`, id);
  const hasBody = typeof row.body_html === 'string' && row.body_html !== '';
  const keep = await keepButton(id, hasBody);

  const respondsTo = parent
    ? `<p class="responds-to small">הערה על <a href="#/chabura/${parent.id}">${escapeHtml(parent.title)}</a></p>`
    : '';
  const details = articleDetails(row).map((item) => `<li>${item}</li>`);
  const actions = [
    hasBody ? '<button type="button" class="ghost" data-action="print">הדפסה</button>' : '',
    keep,
    '<button type="button" class="ghost" data-action="share">שליחה במייל</button>',
    `<a class="button ghost" href="#/send?re=${id}">הערה על החבורה</a>`,
    hasBody ? '' : `<span class="muted small">${sizeLabel(row.size)}</span>`,
  ];
  const summary = isSet(row.summary) ? `<p class="summary">${escapeHtml(row.summary)}</p>` : '';
  return (
    '<article>' +
    `<header class="article-head">${respondsTo}<h1>${escapeHtml(row.title)}</h1>` +
    `<ul class="meta-list">${details.join('')}</ul></header>` +
    `<div class="actions article-actions">${actions.join('')}</div>` +
    summary +
    bodyBlock(row.body_html, downloadError) +
    responsesSection(responses) +
    sourcesSection(sources) +
    topicsSection(topics) +
    '</article>' +
    shareDialog(id) +
    sourceDialog()
  );
}

// The dialog that shows the text of one source; `openSource` fills it.
export function sourceDialog() {
  return (
    '<dialog class="app-dlg source-dlg" id="source-dlg">' +
    '<div class="share-head"><h2 class="source-title">מקור</h2>' +
    '<button type="button" class="ghost link-button" data-action="close-dlg" aria-label="סגירה">✕</button></div>' +
    '<div class="source-text" aria-live="polite"></div>' +
    '</dialog>'
  );
}

// The newest request of the source dialog: an answer to an older one is dropped.
let sourceRequest = 0;
const UNREADABLE_SOURCE = 'תשובה לא צפויה מהאתר: אין בה את טקסט המקור.';

// Opens `dialog` with the title `label` and fills it with the text of the source `ref`: one
// paragraph per element of the answer's `text`, or the failure's text.
export async function openSource(dialog, ref, label) {
  if (!dialog) return;
  const request = ++sourceRequest;
  const text = dialog.querySelector('.source-text');
  dialog.querySelector('.source-title').textContent = label;
  text.textContent = 'טוען…';
  if (!dialog.open) dialog.showModal();
  try {
    const paragraphs = (await invoke('source', { ref }))?.text;
    if (!Array.isArray(paragraphs) || paragraphs.some((p) => typeof p !== 'string')) {
      throw new Error(UNREADABLE_SOURCE);
    }
    if (request === sourceRequest) text.innerHTML = paragraphs.map((p) => `<p>${escapeHtml(p)}</p>`).join('');
  } catch (error) {
    if (request === sourceRequest) text.textContent = errorText(error);
  }
}

// ---------------------------------------------------------------------------------------------
// Search page

const SEARCH_MAX_CHARS = 200;
const HITS_PER_PAGE = 20;
// The article types in the order of their filter chips.
export const TYPE_KEYS = Object.freeze(Object.keys(TYPE_LABELS));

const SEARCH_HELP =
  '<h1>חיפוש</h1><p class="muted">אפשר לחפש מקור ("כתובות יג", "ב״מ כא."), נושא ("חזקה דמעיקרא") או מילים\n' +
  '    מתוך החבורה. החיפוש מוצא גם צורות עם ו, ה, ב, כ, ל, מ, ש בתחילת המילה, ולא משנה אם יש ניקוד או איזה גרשיים.</p>';

// The link of a search: `q`, `m`, `type` and `page` in this order, each only when it has a value.
function searchHref({ q, m, type, page }) {
  const params = new URLSearchParams();
  for (const [key, value] of Object.entries({ q, m, type, page })) {
    if (value) params.append(key, String(value));
  }
  return `#/search?${params}`;
}

// The page asked for: a whole number from 1; a missing or unreadable value is page 1.
function pageNumber(value) {
  const page = Math.trunc(Number(value ?? ''));
  return Number.isSafeInteger(page) && page >= 1 ? page : 1;
}

const chip = (href, text, on) =>
  `<a class="${on ? 'chip on' : 'chip'}" href="${escapeHtml(href)}">${escapeHtml(text)}</a>`;

const countText = (total) =>
  total > 1 ? `${total} תוצאות` : total === 1 ? 'תוצאה אחת' : 'לא נמצאו תוצאות';

// The filter chips: the tractates that the archive has articles on, and the article types.
function filterChips(search, tractates) {
  const { m, type } = search;
  const actives = [tractateBySlug(m)?.he, type ? typeLabel(type) : null].filter(Boolean);
  const summary = actives.length > 0 ? `סינון: ${escapeHtml(actives.join(', '))}` : 'סינון';
  const byTractate =
    tractates.length > 0
      ? '<div class="chips" aria-label="מסכת">' +
        chip(searchHref({ ...search, m: '', page: 0 }), 'כל הש"ס', !m) +
        tractates
          .map((t) => chip(searchHref({ ...search, m: t.slug, page: 0 }), t.he, t.slug === m))
          .join('') +
        '</div>'
      : '';
  const byType =
    '<div class="chips" aria-label="סוג">' +
    chip(searchHref({ ...search, type: '', page: 0 }), 'הכל', !type) +
    TYPE_KEYS.map((key) =>
      chip(searchHref({ ...search, type: key, page: 0 }), typeLabel(key), key === type),
    ).join('') +
    '</div>';
  return (
    `<details class="filters"${actives.length > 0 ? ' open' : ''}><summary>${summary}</summary>` +
    `<div class="inner">${byTractate}${byType}</div></details>`
  );
}

function pager(search, pages) {
  const { page } = search;
  const link = (to, text) => `<a href="${escapeHtml(searchHref({ ...search, page: to }))}">${text}</a>`;
  const previous = page > 1 ? link(page - 1, 'הקודם') : '<span></span>';
  const next = page < pages ? link(page + 1, 'הבא') : '<span></span>';
  return (
    `<nav class="pager" aria-label="עמודים">${previous}` +
    `<span class="muted small">עמוד ${page} מתוך ${pages}</span>${next}</nav>`
  );
}

// The search page for the route's parameters `q`, `m`, `type` and `page`: the archive's hits for
// the text with filter chips, a count line, how much of the archive the text search covers, a
// placeholder for the site's extra hits, the list and a pager. Without a text, a help text only.
export async function searchView(params) {
  const q = (params.get('q') ?? '').trim().slice(0, SEARCH_MAX_CHARS);
  if (q === '') return SEARCH_HELP;
  const m = tractateBySlug(params.get('m'))?.slug ?? '';
  const type = TYPE_KEYS.includes(params.get('type')) ? params.get('type') : '';
  const search = { q, m, type, page: pageNumber(params.get('page')) };

  const result = await searchArchive(readOnlyDb, q, { masechta: m, type }, search.page, HITS_PER_PAGE);
  const ids = result.hits.map((hit) => hit.article.id);
  const downloaded = new Set();
  if (ids.length > 0) {
    const rows = await all(
      `SELECT id FROM articles WHERE body_html IS NOT NULL AND id IN (${placeholders(ids)})`,
      ...ids,
    );
    for (const row of rows) downloaded.add(row.id);
  }
  const present = await all('SELECT DISTINCT masechta FROM articles WHERE masechta IS NOT NULL');
  const totals = await first('SELECT count(*) AS n, count(body_html) AS d FROM articles');
  const tractates = TRACTATES.filter((t) => present.some((row) => row.masechta === t.slug));

  const { total, ref } = result;
  const pages = Math.ceil(total / HITS_PER_PAGE);
  const byRef = result.hits.filter((hit) => hit.bySource).length;
  let count = countText(total);
  if (ref && byRef > 0) {
    count += total > 1 ? ` · ${byRef} מהן על ${escapeHtml(ref.he)}` : ` · על ${escapeHtml(ref.he)}`;
  }
  const coverage =
    totals && totals.d < totals.n
      ? `<p class="muted small">החיפוש בתוך הטקסט כולל ${totals.d} מתוך ${totals.n} חבורות — ` +
        'אלה שבמחשב. את השאר הוא מוצא רק לפי כותרת, כותב, ישיבה ומקור.</p>'
      : '';
  const list =
    result.hits.length > 0
      ? '<ul class="list">' +
        result.hits
          .map((hit) => {
            const row = { ...hit.article, downloaded: downloaded.has(hit.article.id) ? 1 : 0 };
            return articleItem(row, true, hit.snippet);
          })
          .join('') +
        '</ul>'
      : '';
  let empty = '';
  if (total === 0) {
    const folio = ref
      ? ` או לראות את <a href="#/shas/${ref.masechta.slug}">כל החבורות על מסכת ${escapeHtml(ref.masechta.he)}</a>.`
      : '';
    empty = `<p class="empty">אפשר לנסות מילה אחרת או פחות מילים.${folio}</p>`;
  }
  return (
    `<h1>חיפוש: ${escapeHtml(q)}</h1>` +
    filterChips(search, tractates) +
    `<p class="count">${count}</p>` +
    coverage +
    `<p class="muted small site-more" data-q="${escapeHtml(q)}"></p>` +
    list +
    empty +
    (pages > 1 ? pager(search, pages) : '')
  );
}

// Fills the placeholder of a search page with how many of the site's hits for its text the
// computer does not have yet. Any failure leaves the placeholder as it is.
export async function siteMore(element) {
  try {
    const q = element.getAttribute('data-q') ?? '';
    const answer = await invoke('site_search', { q });
    // An article the site lists twice is one result.
    const ids = [...new Set(answer.hits.map((hit) => hit.article.id))];
    if (ids.length === 0) return;
    const rows = await all(`SELECT id FROM articles WHERE id IN (${placeholders(ids)})`, ...ids);
    const missing = ids.length - rows.length;
    if (missing <= 0) return;
    element.textContent =
      `באתר יש עוד ${missing === 1 ? 'תוצאה אחת' : `${missing} תוצאות`} ` +
      'שעוד לא הגיעו למחשב. הן יגיעו בסנכרון הבא.';
  } catch {
    // The site or the archive could not answer: nothing to add.
  }
}

// ---------------------------------------------------------------------------------------------
// Send form and share dialog

// The address test of both forms: one "@", something without blanks or "@" on either side, and a
// full stop inside the part after it.
export const EMAIL_PATTERN = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

const EMAIL_PLACEHOLDER = 'name@example.com';
const BAD_EMAIL = 'המייל לא נראה תקין. בדוק אותו ונסה שוב.';
const NO_FILE = 'חסר קובץ. בחר את קובץ החבורה.';
const NO_CONSENT = 'צריך לסמן שאתה הכותב ושמותר לפרסם.';
const SENDING = 'שולח…';
// The attachments that the back end accepts.
const SEND_EXTENSIONS = Object.freeze(['doc', 'docx', 'pdf', 'jpg', 'jpeg', 'png', 'heic']);

// The paths picked for each send form, in the order the file dialog gave them, held by the form
// element: a form built afresh has none, and a render that leaves a form on screen leaves its
// files with it. A form's list goes after a sending that was taken or queued.
const sendFiles = new WeakMap();

// Whether files are picked for `form` and not yet sent.
export const sendFilesPicked = (form) => (sendFiles.get(form)?.length ?? 0) > 0;

const fileName = (path) => String(path).split(/[\\/]/).pop();
const isRecord = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

// A value of a site's answer as text: a text itself, a list as its items joined by blanks, anything
// else as JSON.
function asText(value) {
  if (typeof value === 'string') return value;
  if (Array.isArray(value)) return value.map(asText).join(' ');
  return JSON.stringify(value) ?? String(value);
}

// The texts of a refusal's `errors`: the values of an object or a list, or the one value; null
// values give nothing.
function refusalTexts(errors) {
  const values = errors !== null && typeof errors === 'object' ? Object.values(errors) : [errors];
  return values.filter((value) => value !== null && value !== undefined).map(asText);
}

const unexpected = (outcome) => `תשובה לא צפויה: ${asText(outcome)}`;

// The form of a new chabura, or of a comment on the article that `params`' `re` names.
export async function sendView(params = new URLSearchParams()) {
  const re = Number(params.get('re') ?? '');
  const article =
    Number.isFinite(re) && re !== 0
      ? await first('SELECT id, title FROM articles WHERE id = ?', re)
      : null;
  const s = article ? 'ההערה' : 'החבורה';
  const notice = article
    ? `<p class="notice">על: <a href="#/chabura/${escapeHtml(article.id)}">${escapeHtml(article.title)}</a></p>`
    : '';
  return (
    `<h1>${article ? 'הערה על חבורה' : 'שליחת חבורה או מאמר'}</h1>` +
    notice +
    `<form class="submit app-send" data-re="${article ? escapeHtml(article.id) : ''}">` +
    '<div class="field"><span class="label">הקובץ</span>' +
    '<p style="margin:0"><button type="button" class="ghost" data-action="pick-files">בחירת קובץ…</button> ' +
    '<span class="files muted small">Word, \u200FPDF או צילום, עד 25MB</span></p>' +
    '<span class="err" data-for="file"></span></div>' +
    '<div class="field"><label for="email">המייל שלך</label>' +
    `<input type="email" id="email" name="email" autocomplete="off" placeholder="${EMAIL_PLACEHOLDER}">` +
    `<span class="muted small">אליו יגיע הקישור לאישור, והודעה כש${s} מתפרסמת. הוא לא מוצג באתר.</span>` +
    '<span class="err" data-for="email"></span></div>' +
    '<div class="field"><span class="label">איך להציג</span><div class="seg" role="radiogroup">' +
    '<label><input type="radio" name="display" value="name" checked>בשמי</label>' +
    '<label><input type="radio" name="display" value="anon">בעילום שם</label></div></div>' +
    '<div class="field"><label for="name">שם (לא חובה)</label><input type="text" id="name" name="name"></div>' +
    '<div class="field"><label for="inst">ישיבה או כולל (לא חובה)</label><input type="text" id="inst" name="inst"></div>' +
    `<label class="check"><input type="checkbox" name="show_email" value="yes"> להציג את המייל שלי ליד ${s}, לתגובות</label>` +
    `<label class="check"><input type="checkbox" name="consent" value="yes"> אני הכותב, ומותר לפרסם את ${s} במאגר</label>` +
    '<span class="err" data-for="consent"></span>' +
    '<p class="send-msg" role="status" aria-live="polite"></p>' +
    '<button type="submit">שליחה</button>' +
    `<p class="muted small">אין רשת? ${s} תישמר במחשב ותישלח בסנכרון הבא. עד אז המייל והקובץ שמורים כאן, ונמחקים אחרי השליחה.</p>` +
    '</form>'
  );
}

// The file dialog of the send form: a choice replaces the earlier one and its names are shown;
// cancelling keeps the earlier one.
export async function pickFiles(form) {
  const chosen = await openDialog({
    multiple: true,
    filters: [{ name: 'חבורה', extensions: [...SEND_EXTENSIONS] }],
  });
  const paths = chosen === null || chosen === undefined ? [] : [chosen].flat();
  if (paths.length === 0) return;
  sendFiles.set(form, paths);
  form.querySelector('.files').textContent = paths.map(fileName).join(', ');
}

// Writes `errors` (field key → text) into the form's error spans: each span of class `err` gets
// the text under its `data-for` key, or the empty text. Returns the texts that have no span.
export function showFieldErrors(form, errors) {
  const keys = new Set();
  for (const span of form.querySelectorAll('.err')) {
    const key = span.dataset.for;
    keys.add(key);
    const value = Object.hasOwn(errors, key) ? errors[key] : null;
    span.textContent = value === null || value === undefined ? '' : asText(value);
  }
  return Object.entries(errors)
    .filter(([key, value]) => !keys.has(key) && value !== null && value !== undefined)
    .map(([, value]) => asText(value));
}

// Checks the send form and sends it. The submit button stays disabled while the request runs, and
// a submit meanwhile does nothing. Never rejects.
export async function submitSend(form) {
  const button = form.querySelector('button[type="submit"]');
  if (button.disabled) return;
  const message = form.querySelector('.send-msg');
  const fields = {};
  // The form's own window's FormData: the controls' values as a submission would send them.
  for (const [name, value] of new form.ownerDocument.defaultView.FormData(form)) {
    if (typeof value === 'string' && value.trim() !== '') fields[name] = value.trim();
  }
  if (form.dataset.re) fields.re = form.dataset.re;

  const errors = {};
  const files = sendFiles.get(form) ?? [];
  if (files.length === 0) errors.file = NO_FILE;
  if (!EMAIL_PATTERN.test(fields.email ?? '')) errors.email = BAD_EMAIL;
  if (fields.consent !== 'yes') errors.consent = NO_CONSENT;
  showFieldErrors(form, errors);
  if (Object.keys(errors).length > 0) return;

  button.disabled = true;
  message.textContent = SENDING;
  try {
    const outcome = await invoke('send', { kind: 'submit', fields, files });
    const l = fields.re ? 'ההערה' : 'החבורה';
    if (outcome?.status === 'rejected') {
      // Texts under the form's keys go beside their fields, the others into the message line;
      // a refusal that says nothing the form can show still says that it was refused.
      const keyed = isRecord(outcome.errors);
      const rest = showFieldErrors(form, keyed ? outcome.errors : {});
      const texts = keyed ? rest : refusalTexts(outcome.errors);
      const placed = [...form.querySelectorAll('.err')].some((span) => span.textContent !== '');
      if (!placed && texts.length === 0) texts.push(`האתר לא קיבל את ${l}.`);
      message.innerHTML = texts.length > 0 ? `<span class="error">${escapeHtml(texts.join(' '))}</span>` : '';
      return;
    }
    let text;
    if (outcome?.status === 'queued') {
      text = `<strong>${l} נשמרה במחשב.</strong> אין עכשיו רשת; היא תישלח בסנכרון הבא.`;
    } else if (outcome?.status === 'sent') {
      text =
        outcome.answer?.sent === 'review'
          ? `<strong>${l} התקבלה.</strong> המייל שלך כבר מאושר, אז היא עברה ישר לבדיקה.`
          : `<strong>${l} התקבלה.</strong> שלחנו מייל עם קישור לאישור. אחרי שתלחץ עליו, היא תעבור לבדיקה.`;
    } else {
      throw new Error(unexpected(outcome));
    }
    form.reset();
    // Files picked while the request ran are a new choice, for the next sending.
    if (sendFiles.get(form) === files) {
      sendFiles.delete(form);
      form.querySelector('.files').textContent = '';
    }
    message.innerHTML = text;
  } catch (error) {
    message.innerHTML = `<span class="error">${escapeHtml(errorText(error))}</span>`;
  } finally {
    button.disabled = false;
  }
}

// The share dialog of an article page: mails the article `id`, or a link to it.
export function shareDialog(id) {
  return (
    '<dialog class="app-dlg share-dlg" id="share-dlg">' +
    `<form class="share-form" method="dialog" data-id="${escapeHtml(id)}">` +
    '<div class="share-head"><h2>שליחה במייל</h2>' +
    '<button type="button" class="ghost link-button" data-action="close-dlg" aria-label="סגירה">✕</button></div>' +
    '<div class="field"><label for="share-to">לאיזה מייל לשלוח</label>' +
    `<input type="email" id="share-to" name="to" placeholder="${EMAIL_PLACEHOLDER}" required></div>` +
    '<div class="field"><span class="label">מה לשלוח</span><div class="seg" role="radiogroup">' +
    '<label><input type="radio" name="kind" value="full" checked>החבורה עצמה</label>' +
    '<label><input type="radio" name="kind" value="link">קישור בלבד</label></div></div>' +
    '<p class="share-msg" role="status" aria-live="polite"></p>' +
    '<button type="submit">שליחה</button>' +
    '</form></dialog>'
  );
}

// Checks the share form and sends it; every text it shows is plain text. The submit button stays
// disabled while the request runs. Never rejects.
export async function submitShare(form) {
  const button = form.querySelector('button[type="submit"]');
  if (button.disabled) return;
  const input = form.querySelector('input[name="to"]');
  const to = input.value.trim();
  const kind = form.querySelector('input[name="kind"]:checked')?.value ?? 'full';
  const message = form.querySelector('.share-msg');
  if (!EMAIL_PATTERN.test(to)) {
    message.textContent = BAD_EMAIL;
    return;
  }
  button.disabled = true;
  message.textContent = SENDING;
  try {
    const fields = { article: Number(form.dataset.id), to, kind };
    const outcome = await invoke('send', { kind: 'share', fields, files: [] });
    let text;
    if (outcome?.status === 'queued') {
      text = 'אין עכשיו רשת. המייל יישלח בסנכרון הבא.';
    } else if (outcome?.status === 'rejected') {
      text = refusalTexts(outcome.errors).join(' ') || 'האתר לא קיבל את השליחה.';
    } else if (outcome?.status === 'sent') {
      const said = outcome.answer?.message;
      text = said === null || said === undefined ? 'נשלח.' : asText(said);
    } else {
      throw new Error(unexpected(outcome));
    }
    if (outcome.status !== 'rejected') input.value = '';
    message.textContent = text;
  } catch (error) {
    message.textContent = errorText(error);
  } finally {
    button.disabled = false;
  }
}

// ---------------------------------------------------------------------------------------------
// Storage page

const TOTALS_SQL = [
  'SELECT count(*) AS n, count(body_html) AS d, coalesce(sum(size), 0) AS size,',
  'coalesce(sum(CASE WHEN body_html IS NOT NULL THEN size END), 0) AS here FROM articles',
].join('\n');

const STORED_BY_TRACTATE_SQL = [
  'SELECT a.masechta, count(*) AS n, count(a.body_html) AS d, coalesce(sum(a.size), 0) AS size,',
  "EXISTS (SELECT 1 FROM wanted w WHERE w.kind = 'masechta' AND w.value = a.masechta) AS f",
  'FROM articles a WHERE a.masechta IS NOT NULL GROUP BY a.masechta',
].join('\n');

const OUTBOX_SQL = [
  "SELECT o.id, o.kind, o.fields, o.created_at, o.last_error, group_concat(f.name, ', ') AS files",
  'FROM outbox o LEFT JOIN outbox_files f ON f.outbox_id = o.id GROUP BY o.id ORDER BY o.id',
].join('\n');

// A tractate's place in the order of the tractate table; slugs it lacks come last.
const tractateOrder = (slug) => {
  const index = TRACTATES.findIndex((t) => t.slug === slug);
  return index < 0 ? 999 : index;
};

const MODE_HINTS = Object.freeze({
  all: 'כל חבורה חדשה יורדת בסנכרון הבא. המאגר כולו לא גדול, וזו ההמלצה.',
  chosen:
    'נשמרות מסכתות שסימנת "עקוב" וחבורות ששמרת. את השאר רואים ברשימות ומוצאים לפי כותרת, ופותחים כשיש רשת.',
});

// What of the archive is on this computer, what stays on it, and the sendings that wait.
export async function storageView() {
  const mode = await downloadMode();
  const totals = (await first(TOTALS_SQL)) ?? {};
  const rows = await all(STORED_BY_TRACTATE_SQL);
  rows.sort((a, b) => tractateOrder(a.masechta) - tractateOrder(b.masechta));
  const chosen = mode === 'chosen';

  const radio = (value, text) =>
    `<label><input type="radio" name="mode" data-action="mode" value="${value}"${value === mode ? ' checked' : ''}>${text}</label>`;
  let table = '';
  if (rows.length > 0) {
    const body = rows.map((row) => {
      const name = tractateBySlug(row.masechta)?.he ?? row.masechta;
      const follow = chosen
        ? '<td><button type="button" class="ghost" data-action="follow" data-kind="masechta"' +
          ` data-value="${escapeHtml(row.masechta)}" data-on="${row.f ? '0' : '1'}">` +
          `${row.f ? 'הפסק לעקוב' : 'עקוב והורד'}</button></td>`
        : '';
      return (
        `<tr><td><a href="#/shas/${escapeHtml(row.masechta)}">${escapeHtml(name)}</a></td>` +
        `<td>${escapeHtml(`${row.d} מתוך ${row.n}`)}</td><td>${sizeLabel(row.size)}</td>${follow}</tr>`
      );
    });
    table =
      `<table class="storage"><thead><tr><th>מסכת</th><th>במחשב</th><th>גודל</th>${chosen ? '<th></th>' : ''}</tr></thead>` +
      `<tbody>${body.join('')}</tbody></table>`;
  }

  const totalsLine = `${totals.d ?? 0} מתוך ${totals.n ?? 0} חבורות במחשב (${sizeLabel(totals.here ?? 0)} מתוך ${sizeLabel(totals.size ?? 0)}).`;
  return (
    '<h1>מה במחשב</h1>' +
    `<p>${escapeHtml(totalsLine)}</p>` +
    '<fieldset class="field"><legend class="label">מה לשמור במחשב</legend>' +
    `<div class="seg" role="radiogroup">${radio('all', 'את כל המאגר')}${radio('chosen', 'רק מה שאבחר')}</div>` +
    `<span class="muted small">${escapeHtml(MODE_HINTS[mode])}</span></fieldset>` +
    table +
    (await outboxList()) +
    '<p class="muted small">אין רשת במחשב הזה? אפשר להעביר את המאגר בקובץ: <a href="#/import">ייבוא קובץ מאגר</a>.</p>'
  );
}

// The sendings that wait in the outbox, each with its cancel button; the empty text when none.
export async function outboxList() {
  const rows = await all(OUTBOX_SQL);
  if (rows.length === 0) return '';
  const items = rows.map((row) => {
    const parsed = JSON.parse(row.fields);
    const fields = isRecord(parsed) ? parsed : {};
    let summary;
    if (row.kind === 'share') {
      summary = `חבורה ${fields.article ?? ''} במייל אל ${fields.to ?? ''}`;
    } else {
      const comment = fields.re !== undefined && fields.re !== null && fields.re !== '';
      summary = `${comment ? 'הערה' : 'חבורה'}: ${row.files ?? ''}`;
    }
    // A refused row is never sent again, also when the site gave no reason.
    let state = '<span>יישלח בסנכרון הבא</span>';
    if (typeof row.last_error === 'string') {
      state =
        row.last_error === ''
          ? '<span class="error">האתר לא קיבל.</span>'
          : `<span class="error">האתר לא קיבל: ${escapeHtml(row.last_error)}</span>`;
    }
    return (
      `<li class="item"><div>${escapeHtml(summary)}</div>` +
      `<div class="by"><span>${escapeHtml(String(row.created_at ?? '').slice(0, 16))}</span>${state}</div>` +
      `<p style="margin:0"><button type="button" class="ghost" data-action="discard" data-id="${escapeHtml(row.id)}">ביטול</button></p></li>`
    );
  });
  return `<h2>ממתין לשליחה</h2><ul class="list">${items.join('')}</ul>`;
}

// ---------------------------------------------------------------------------------------------
// Import and self-test pages

export function importView() {
  return (
    '<h1>ייבוא קובץ מאגר</h1>' +
    '<p>קובץ מאגר (קובץ שהסיומת שלו <span class="ltr">velmorin</span>) מכיל את כל החבורות שפורסמו באתר עד יום הורדתו.\n' +
    '  מורידים אותו באתר במחשב שיש בו רשת, ומעבירים בדיסק-און-קי. הייבוא מוסיף חבורות ומעדכן אותן,\n' +
    '  ולא מחזיר את המחשב לאחור: קובץ ישן לא ידרוס מה שכבר חדש יותר.</p>' +
    '<p><button type="button" data-action="import">בחירת קובץ…</button></p>' +
    '<p class="import-msg" role="status" aria-live="polite"></p>'
  );
}

// The counts of an import that the page reports, in order, with their words.
const IMPORT_PARTS = Object.freeze([
  ['added', 'חבורות חדשות'],
  ['updated', 'עודכנו'],
  ['removed', 'הוסרו'],
  ['skipped_older', 'כבר חדשות יותר במחשב'],
]);

// Lets the user choose an archive file and imports it, writing the progress and the outcome into
// `message`. True after a successful import; false when nothing was chosen or the import failed.
export async function runImport(message) {
  const chosen = await openDialog({
    multiple: false,
    directory: false,
    filters: [{ name: 'קובץ מאגר', extensions: ['velmorin'] }],
  });
  const path = Array.isArray(chosen) ? chosen[0] : chosen;
  if (path === null || path === undefined || path === '') return false;
  message.textContent = 'מייבא…';
  let imported;
  try {
    imported = (await invoke('import_pack', { path })) ?? {};
  } catch (error) {
    message.innerHTML = `<span class="error">${escapeHtml(errorText(error))}</span>`;
    return false;
  }
  const parts = IMPORT_PARTS.filter(([key]) => imported[key]).map(([key, words]) => `${imported[key]} ${words}`);
  const created =
    typeof imported.created === 'string' ? `. הקובץ מיום ${escapeHtml(imported.created.slice(0, 10))}.` : '.';
  message.innerHTML =
    `<strong>הקובץ יובא.</strong> ${escapeHtml(parts.join(' · ') || 'לא היה בו שום דבר חדש')}${created}`;
  return true;
}

// The sample that the page's normalisation must bring to the form of the site's index texts.
const NORMALIZE_SAMPLE = 'חֲזָקָה דְּמֵעִיקָּרָא בִּכְתֻבּוֹת י״ב';
const NORMALIZED_SAMPLE = 'חזקה דמעיקרא בכתבות יב';

// The back end's self-test rows, then the browser and the page's own normalisation.
export async function selftestView() {
  let checks;
  try {
    checks = await invoke('selftest');
    if (!Array.isArray(checks)) throw new Error(unexpected(checks));
  } catch (error) {
    checks = [{ name: 'ליבת התוכנה', ok: false, detail: errorText(error) }];
  }
  const normalized = normalize(NORMALIZE_SAMPLE);
  const rows = [
    ...checks,
    { name: 'דפדפן', ok: true, detail: globalThis.navigator?.userAgent ?? '' },
    { name: 'נרמול עברית (משותף לאתר)', ok: normalized === NORMALIZED_SAMPLE, detail: normalized },
  ];
  const body = rows.map(
    (row) =>
      `<tr><td>${escapeHtml(row.name ?? '')}</td>` +
      `<td class="${row.ok === true ? 'ok' : 'fail'}">${escapeHtml(row.detail ?? '')}</td></tr>`,
  );
  return `<h1>בדיקה עצמית</h1><table class="checks"><tbody>${body.join('')}</tbody></table>`;
}
