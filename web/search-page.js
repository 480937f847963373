// The search page: the archive's hits for the route's text with filter chips by tractate and type,
// the count and coverage lines, the list with excerpts and a pager, and the line that tells how many
// of the site's results the computer still lacks.
import { invoke } from './bridge.js';
import { FIRST_RUN_IMPORTING, FIRST_RUN_IMPORT_TEXT, all, first, readOnlyDb } from './query.js';
import { TYPE_LABELS, articleItem, escapeHtml, typeLabel } from './markup.js';
import { searchArchive } from './search.js';
import { TRACTATES, tractateBySlug } from './tractates.js';
import { errorPage } from './view-writer.js';

// A list of ids as the placeholders of an IN clause.
const placeholders = (values) => values.map(() => '?').join(',');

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
  // Stored bodies counted from the archive's index of them, without reading a body or a row.
  const totals = await first(
    'SELECT count(*) AS n, (SELECT count(*) FROM articles WHERE body_html IS NOT NULL) AS d,\n' +
      `${FIRST_RUN_IMPORTING} FROM articles`,
  );
  const tractates = TRACTATES.filter((t) => present.some((row) => row.masechta === t.slug));

  const { total, ref } = result;
  const pages = Math.ceil(total / HITS_PER_PAGE);
  const byRef = result.hits.filter((hit) => hit.bySource).length;
  // While the first start's import fills an archive without articles, nothing found says nothing of
  // the archive to come.
  const importing = total === 0 && !totals?.n && Boolean(totals?.importing);
  let count = importing
    ? `${FIRST_RUN_IMPORT_TEXT} החיפוש יכלול את החבורות כשהייבוא יסתיים.`
    : countText(total);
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
  // Words that were not searched were not found either: a failed text search is shown as every
  // view shows its failure, in place of the count, with what the folio found below it.
  const failed = Object.hasOwn(result, 'textError');
  let empty = '';
  if (total === 0 && !importing && !failed) {
    const folio = ref
      ? ` או לראות את <a href="#/shas/${ref.masechta.slug}">כל החבורות על מסכת ${escapeHtml(ref.masechta.he)}</a>.`
      : '';
    empty = `<p class="empty">אפשר לנסות מילה אחרת או פחות מילים.${folio}</p>`;
  }
  return (
    `<h1>חיפוש: ${escapeHtml(q)}</h1>` +
    filterChips(search, tractates) +
    (failed ? errorPage(result.textError) : `<p class="count">${count}</p>`) +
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
