// The browsing views: the home page, the tractate grid, one tractate's articles by folio, the topic
// index and one topic's articles, with the follow buttons of download mode "chosen". Each view is an
// asynchronous function that reads the archive and returns the HTML text of the whole view, or null
// when its route names nothing; views neither write the archive nor touch the document, and every
// text from the archive goes through `escapeHtml`. Statements run one after another.
import { downloadMode, isWanted } from './follow.js';
import { ARTICLE, FIRST_RUN_IMPORTING, FIRST_RUN_IMPORT_TEXT, all, first } from './localdb.js';
import { articleItem, escapeHtml, folioLabel, sizeLabel, topicHref } from './markup.js';
import { ORDERS, TRACTATES, tractateBySlug } from './tractates.js';

const bodySizes = (rows) => rows.reduce((sum, row) => sum + (row.size || 0), 0);
const articleCount = (n) => `${n} חבורות`;

// The follow button of a tractate or topic in mode "chosen": data-on "1" starts following, "0"
// stops. `value` is written as the attribute's text; `label` is markup.
const followButton = (kind, value, followed, label) =>
  `<p><button type="button" class="ghost" data-action="follow" data-kind="${kind}"` +
  ` data-value="${escapeHtml(value)}" data-on="${followed ? '0' : '1'}">${label}</button></p>`;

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
