// The browsing views: the home page, the tractate grid, one tractate's articles by folio, the topic
// index and one topic's articles, with the follow buttons of download mode "chosen". Each view is an
// asynchronous function that reads the archive and returns the HTML text of the whole view, or null
// when its route names nothing; views neither write the archive nor touch the document, and every
// text from the archive goes through `escapeHtml`. Statements run one after another.
import { WANTED_LINE, downloadMode, isWanted } from './follow.js';
import { DOWNLOAD_MODE } from './kv-keys.js';
import { ARTICLE, FIRST_RUN_IMPORTING, FIRST_RUN_IMPORT_TEXT, all, first } from './query.js';
import { articleItem, escapeHtml, folioLabel, listedItem, sizeLabel, topicHref } from './markup.js';
import { orderBy, pagesAfter } from './list-pages.js';
import { FOLIO, folioRows, itemRows } from './long-list.js';
import { ORDERS, TRACTATES, tractateBySlug } from './tractates.js';

const bodySizes = (rows) => rows.reduce((sum, row) => sum + (row.size || 0), 0);
const articleCount = (n) => `${n} חבורות`;

// A tractate's or a topic's list of thousands of articles is read in steps: the rows of its first
// screens, then the rest in pages (list-pages.js), read once those are on screen. The first step
// then costs what a short list costs (its reply through the bridge grows with the rows), and the
// rest comes in while the user already reads. Such a list is written as a window onto it
// (long-list.js).
export const FIRST_ROWS = 300;

// The orders of the two long lists: a tractate's by folio, the newest first on each, and a topic's
// newest first; the id tells apart articles of one time.
export const TRACTATE_ORDER = [
  { column: 'a.daf_sort', key: 'daf_sort', desc: false },
  { column: 'a.published_at', key: 'published_at', desc: true },
  { column: 'a.id', key: 'id', desc: false },
];
export const TOPIC_ORDER = [
  { column: 'a.published_at', key: 'published_at', desc: true },
  { column: 'a.id', key: 'id', desc: false },
];

// The rows of the statement `select` (the article rows with a where clause) with its one parameter
// in `order` that the first step shows, the list's number of rows (`count` reads it when there are
// more rows than that), `size`, which gives the total size of the list's bodies (`sizes` reads it
// then), and, when there are more rows, `rest`, which gives the pages of the others in the same
// order. The count and the sizes are separate statements because only the follow button needs the
// sizes, and the count of a tractate is read from an index alone while its sizes are in its rows (a
// first read of a large tractate: 20 against 650 ms).
async function listRows(select, order, count, sizes, param) {
  const rows = await all(`${select} ORDER BY ${orderBy(order)} LIMIT ${FIRST_ROWS}`, param);
  const whole = { rows, total: rows.length, size: async () => bodySizes(rows), rest: null };
  if (rows.length < FIRST_ROWS) return whole;
  const counted = await first(count, param);
  if (!counted || counted.n <= rows.length) return whole;
  return {
    rows,
    total: counted.n,
    size: async () => (await first(sizes, param))?.size ?? 0,
    rest: () => pagesAfter(select, [param], order, rows.at(-1)),
  };
}

// A long list's view as the router writes it: `html`, the view up to the list's element, an empty
// `ul` that ends it, and `list`, the list to write into it as a window (see long-list.js): its
// number of articles, its first rows as list rows (`toRows(rows, position of the first, the row
// before them)`), the pages of the others as list rows, and the markup of one row.
function longView(html, list, toRows, markup) {
  return {
    html: `${html}<ul class="list rows"></ul>`,
    list: {
      total: list.total,
      rows: toRows(list.rows, 1, null),
      rest: async function* rest() {
        let before = list.rows.at(-1);
        let position = list.rows.length + 1;
        for await (const page of list.rest()) {
          yield toRows(page, position, before);
          position += page.length;
          before = page.at(-1);
        }
      },
      markup,
    },
  };
}

// Folio groups of tractate rows: only neighbours merge, so a heading that comes back after another
// opens a group of its own.
function folioGroups(rows, groups = []) {
  for (const row of rows) {
    const label = folioLabel(row);
    if (groups.at(-1)?.label === label) groups.at(-1).rows.push(row);
    else groups.push({ label, rows: [row] });
  }
  return groups;
}

const folioItems = (rows) => rows.map((row) => articleItem(row, false)).join('');
const folioSection = (group) =>
  `<section class="daf"><h2>${escapeHtml(group.label)}</h2>` +
  `<ul class="list">${folioItems(group.rows)}</ul></section>`;

// The follow button of a tractate or topic in mode "chosen": data-on "1" starts following, "0"
// stops. `value` is written as the attribute's text; `label` is markup.
const followButton = (kind, value, followed, label) =>
  `<p><button type="button" class="ghost" data-action="follow" data-kind="${kind}"` +
  ` data-value="${escapeHtml(value)}" data-on="${followed ? '0' : '1'}">${label}</button>${WANTED_LINE}</p>`;

// The home page: the newest articles and the tractate grid; without articles, the welcome page,
// which says that the archive is being imported while the first start's import runs, and invites
// an import of an archive file otherwise. Its one `h1` names the program where no welcome stands.
export async function homeView() {
  const row = await first(`SELECT count(*) AS n, ${FIRST_RUN_IMPORTING} FROM articles`);
  const count = row?.n ?? 0;
  if (count === 0 && row?.importing) {
    return (
      `<section class="section"><h1>ברוכים הבאים</h1><p>${FIRST_RUN_IMPORT_TEXT} ` +
      'החבורות שהגיעו עם התוכנה נכנסות עכשיו למחשב, והן יופיעו כאן כשהייבוא יסתיים.</p></section>'
    );
  }
  if (count === 0) {
    return (
      '<section class="section"><h1>ברוכים הבאים</h1>' +
      '<p>עוד אין חבורות במחשב הזה. אפשר להכניס את כל המאגר מקובץ מאגר — מורידים אותו באתר\n' +
      'במחשב שיש בו רשת, ומעבירים בדיסק-און-קי.</p>' +
      '<p><a class="button" href="#/import">ייבוא קובץ מאגר</a></p></section>'
    );
  }
  const newest = await all(`${ARTICLE} ORDER BY a.published_at DESC LIMIT 10`);
  const grid = await shasGrid('h3');
  return (
    '<h1 class="visually-hidden">Velmorin</h1>' +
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
// Each order's name is a heading of the level `heading` ("h2" under the page's `h1`, "h3" under a
// section's `h2`), so that no level is skipped.
export async function shasGrid(heading = 'h2') {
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
    const name = `<${heading}>סדר ${escapeHtml(order)}</${heading}>`;
    return `<div class="seder">${name}<ul>${items.join('')}</ul></div>`;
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
  const list = await listRows(
    `${ARTICLE} WHERE a.masechta = ?`,
    TRACTATE_ORDER,
    'SELECT count(*) AS n FROM articles a WHERE a.masechta = ?',
    'SELECT coalesce(sum(a.size), 0) AS size FROM articles a WHERE a.masechta = ?',
    tractate.slug,
  );

  let follow = '';
  if (list.total > 0 && (await downloadMode()) === DOWNLOAD_MODE.chosen) {
    const name = escapeHtml(tractate.he);
    const followed = await isWanted('masechta', tractate.slug);
    const label = followed
      ? `הפסק לעקוב אחרי מסכת ${name}`
      : `עקוב והורד את כל מסכת ${name} (${articleCount(list.total)}, ${sizeLabel(await list.size())})`;
    follow = followButton('masechta', tractate.slug, followed, label);
  }

  const count = list.total > 0 ? articleCount(list.total) : 'אין חבורות במחשב';
  const head =
    `<h1>מסכת ${escapeHtml(tractate.he)}</h1>` +
    `<p class="muted">סדר ${escapeHtml(tractate.seder)} · ${count}</p>` +
    follow;
  if (!list.rest) return head + folioGroups(list.rows).map(folioSection).join('');
  // A page continues the folio group that the rows before it end with, when its first rows share
  // its folio.
  const toRows = (rows, position, before) =>
    folioRows(rows, folioLabel, position, before ? folioLabel(before) : null);
  const markup = (row) =>
    row.kind === FOLIO ? `<li class="daf"><h2>${escapeHtml(row.label)}</h2></li>` : listedItem(row.row, false);
  return longView(head, list, toRows, markup);
}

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
  if (topic === '') return null;
  const carries = 'EXISTS (SELECT 1 FROM json_each(a.topics) t WHERE t.value = ?)';
  const list = await listRows(
    `${ARTICLE} WHERE ${carries}`,
    TOPIC_ORDER,
    `SELECT count(*) AS n FROM articles a WHERE ${carries}`,
    `SELECT coalesce(sum(a.size), 0) AS size FROM articles a WHERE ${carries}`,
    topic,
  );
  if (list.total === 0) return null;

  let follow = '';
  if ((await downloadMode()) === DOWNLOAD_MODE.chosen) {
    const followed = await isWanted('topic', topic);
    const label = followed
      ? 'הפסק לעקוב אחרי הנושא'
      : `עקוב והורד את כל הנושא (${articleCount(list.total)}, ${sizeLabel(await list.size())})`;
    follow = followButton('topic', topic, followed, label);
  }

  const count = list.total === 1 ? 'חבורה אחת' : articleCount(list.total);
  const search = `#/search?${new URLSearchParams({ q: topic })}`;
  const items = (rows) => rows.map((row) => articleItem(row)).join('');
  const head =
    '<p class="small"><a class="muted" href="#/topics">כל הנושאים</a></p>' +
    `<h1>${escapeHtml(topic)}</h1>` +
    `<p class="muted">${count} · <a href="${escapeHtml(search)}">חיפוש המילים בתוך החבורות</a></p>` +
    follow;
  if (!list.rest) return `${head}<ul class="list">${items(list.rows)}</ul>`;
  return longView(head, list, itemRows, (row) => listedItem(row.row));
}
