// The article page: the article's details, its stored body with a table of contents (or the notice
// that the body is not on the computer, after a download tried at every render), the keep button of
// download mode "chosen", responses, sources with the dialog that shows a source's text, topics,
// and the share dialog. The view reads the archive and returns the page's HTML text; the body is
// the site's HTML, written inside `.prose` with only what sanitize.js lets it keep.
import { errorText, invoke } from './bridge.js';
import { WANTED_LINE, downloadMode, isWanted } from './follow.js';
import { DOWNLOAD_MODE } from './kv-keys.js';
import { ARTICLE, ARTICLE_WITH_BODY, all, first } from './query.js';
import {
  articleItem,
  authorLabel,
  errorDetail,
  escapeHtml,
  sizeLabel,
  topicHref,
  typeLabel,
  viewsLabel,
} from './markup.js';
import { writeBody } from './body-writer.js';
import { readBody } from './body-source.js';
import { shareDialog } from './send.js';
import { tractateByEnglish } from './tractates.js';

const MISSING_BODY_SQL = 'SELECT 1 AS x FROM articles WHERE id = ? AND body_html IS NULL';
const SOURCES_SQL = 'SELECT ref, source_text, is_main FROM refs WHERE article_id = ? ORDER BY position';

const isSet = (value) => value !== null && value !== undefined && value !== '';

// The body as the page shows it, with ids "s-1", "s-2", … on its second- and third-level headings,
// numbered in document order, and the table of contents: one entry { id, text, level } per heading,
// its text plain. Both are read from the body that the page keeps, so the entries are exactly the
// headings the reader sees.
export function buildToc(html) {
  if (typeof html !== 'string' || html === '') return { html: '', entries: [] };
  const { body, headings } = readBody(html);
  return { html: body.innerHTML, entries: headings };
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

// The element that the body is written into (by writeBody, with its table of contents before it),
// or the notice that the body is not on the computer, with the download's failure when there was
// one.
function bodyBlock(html, downloadError) {
  if (typeof html === 'string' && html !== '') return '<div class="prose" aria-busy="true"></div>';
  const reason = downloadError === null ? '' : ` (${errorDetail(downloadError.replace(/\.$/, ''))})`;
  return (
    `<p class="notice">החבורה הזאת לא במחשב${reason}. ` +
    'היא תיפתח כשתהיה רשת, או אחרי ייבוא של קובץ מאגר חדש.</p>'
  );
}

// "Keep on the computer" or "remove from the computer", in mode "chosen" only.
async function keepButton(id, hasBody) {
  if ((await downloadMode()) !== DOWNLOAD_MODE.chosen) return '';
  const kept = await isWanted('article', String(id));
  if (!hasBody) return '';
  return (
    `<button type="button" class="ghost" data-action="${kept ? 'unkeep' : 'keep'}" data-id="${id}">` +
    `${kept ? 'הסר מהמחשב' : 'שמור במחשב'}</button>${WANTED_LINE}`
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
// The page is its HTML text, and, when it has a body, `fill`, which writes the body into the view
// once the text is written (see writeView).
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
  const html =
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
    sourceDialog();
  if (!hasBody) return html;
  const body = row.body_html;
  return { html, fill: (view, scrollY) => writeBody(view.querySelector('.prose'), body, scrollY) };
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
