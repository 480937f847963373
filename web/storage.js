// The storage page: what of the archive is on this computer, the download mode, the tractates with
// their counts and follow buttons, and the sendings that wait in the outbox with their cancel
// buttons.
import { isRecord } from './answers.js';
import { errorText } from './bridge.js';
import { WANTED_LINE, downloadMode } from './follow.js';
import { DOWNLOAD_MODE } from './kv-keys.js';
import { all, first } from './query.js';
import { escapeHtml, isolateLtr, isolateName, sizeLabel } from './markup.js';
import { TRACTATES, tractateBySlug } from './tractates.js';

// Stored bodies are counted by whether the column holds one: count(body_html) would read every
// body of the archive.
const TOTALS_SQL = [
  'SELECT count(*) AS n, count(*) FILTER (WHERE body_html IS NOT NULL) AS d, coalesce(sum(size), 0) AS size,',
  'coalesce(sum(CASE WHEN body_html IS NOT NULL THEN size END), 0) AS here FROM articles',
].join('\n');

const STORED_BY_TRACTATE_SQL = [
  'SELECT a.masechta, count(*) AS n, count(*) FILTER (WHERE a.body_html IS NOT NULL) AS d,',
  'coalesce(sum(a.size), 0) AS size,',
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
  [DOWNLOAD_MODE.all]: 'כל חבורה חדשה יורדת בסנכרון הבא. המאגר כולו לא גדול, וזו ההמלצה.',
  [DOWNLOAD_MODE.chosen]:
    'נשמרות מסכתות שסימנת "עקוב" וחבורות ששמרת. את השאר רואים ברשימות ומוצאים לפי כותרת, ופותחים כשיש רשת.',
});

// What of the archive is on this computer, what stays on it, and the sendings that wait.
export async function storageView() {
  const mode = await downloadMode();
  const totals = (await first(TOTALS_SQL)) ?? {};
  const rows = await all(STORED_BY_TRACTATE_SQL);
  rows.sort((a, b) => tractateOrder(a.masechta) - tractateOrder(b.masechta));
  const chosen = mode === DOWNLOAD_MODE.chosen;

  const radio = (value, text) =>
    `<label><input type="radio" name="mode" data-action="mode" value="${value}"${value === mode ? ' checked' : ''}>${text}</label>`;
  let table = '';
  if (rows.length > 0) {
    const body = rows.map((row) => {
      const name = tractateBySlug(row.masechta)?.he ?? row.masechta;
      const follow = chosen
        ? '<td><button type="button" class="ghost" data-action="follow" data-kind="masechta"' +
          ` data-value="${escapeHtml(row.masechta)}" data-on="${row.f ? '0' : '1'}">` +
          `${row.f ? 'הפסק לעקוב' : 'עקוב והורד'}</button>${WANTED_LINE}</td>`
        : '';
      return (
        `<tr><td><a href="#/shas/${escapeHtml(row.masechta)}">${escapeHtml(name)}</a></td>` +
        `<td>${escapeHtml(`${row.d} מתוך ${row.n}`)}</td><td>${sizeLabel(row.size)}</td>${follow}</tr>`
      );
    });
    table =
      `<table class="storage"><thead><tr><th>מסכת</th><th>במחשב</th><th>גודל</th>${chosen ? '<th><span class="visually-hidden">מעקב</span></th>' : ''}</tr></thead>` +
      `<tbody>${body.join('')}</tbody></table>`;
  }

  const totalsLine = `${totals.d ?? 0} מתוך ${totals.n ?? 0} חבורות במחשב (${sizeLabel(totals.here ?? 0)} מתוך ${sizeLabel(totals.size ?? 0)}).`;
  return (
    '<h1>מה במחשב</h1>' +
    `<p>${escapeHtml(totalsLine)}</p>` +
    '<fieldset class="field"><legend class="label">מה לשמור במחשב</legend>' +
    `<div class="seg" role="radiogroup">${radio(DOWNLOAD_MODE.all, 'את כל המאגר')}${radio(DOWNLOAD_MODE.chosen, 'רק מה שאבחר')}</div>` +
    `<span class="muted small">${escapeHtml(MODE_HINTS[mode])}</span>` +
    '<p class="mode-msg" role="status" aria-live="polite"></p></fieldset>' +
    table +
    (await outboxList()) +
    '<p class="outbox-msg" role="status" aria-live="polite"></p>' +
    '<p class="muted small">אין רשת במחשב הזה? אפשר להעביר את המאגר בקובץ: <a href="#/import">ייבוא קובץ מאגר</a>.</p>'
  );
}

// The radios of the download mode, of the group of `radio`.
function modeGroup(radio) {
  const group = radio.closest('[role="radiogroup"]');
  return group ? [...group.querySelectorAll('input[name="mode"]')] : [radio];
}

// Marks a change of the download mode, chosen with `radio`, as pending: no radio of the group
// takes another choice until the change is stored, so that changes are made in the order chosen.
export function modeChangePending(radio) {
  for (const input of modeGroup(radio)) input.setAttribute('disabled', '');
}

// After a change of the download mode chosen with `radio` failed: the radios show the mode that the
// archive kept (the one the page was written with, when even that cannot be read) and take a choice
// again, and the line below them says why the change failed.
export async function modeChangeFailed(radio, error) {
  const stored = await downloadMode().catch(() => null);
  for (const input of modeGroup(radio)) {
    input.removeAttribute('disabled');
    input.checked = stored === null ? input.defaultChecked : input.value === stored;
  }
  const line = radio.closest('fieldset')?.querySelector('.mode-msg');
  if (line) line.innerHTML = `<span class="error">${escapeHtml(errorText(error))}</span>`;
}

// The sendings that wait in the outbox, each with its cancel button; the empty text when none.
export async function outboxList() {
  const rows = await all(OUTBOX_SQL);
  if (rows.length === 0) return '';
  const items = rows.map((row) => {
    const parsed = JSON.parse(row.fields);
    const fields = isRecord(parsed) ? parsed : {};
    // File names and addresses are the user's, of either direction: each is isolated.
    let summary;
    if (row.kind === 'share') {
      const to = String(fields.to ?? '');
      summary =
        `חבורה ${escapeHtml(fields.article ?? '')} במייל אל ` + (to === '' ? '' : isolateName(to));
    } else {
      const comment = fields.re !== undefined && fields.re !== null && fields.re !== '';
      // The database joins the names with ", ".
      const names = typeof row.files === 'string' ? row.files.split(', ').map(isolateName) : [];
      summary = `${comment ? 'הערה' : 'חבורה'}: ${names.join(', ')}`;
    }
    // A refused row is never sent again, also when the site gave no reason.
    let state = '<span>יישלח בסנכרון הבא</span>';
    if (typeof row.last_error === 'string') {
      state =
        row.last_error === ''
          ? '<span class="error">האתר לא קיבל.</span>'
          : `<span class="error">האתר לא קיבל: ${isolateLtr(row.last_error)}</span>`;
    }
    return (
      `<li class="item"><div>${summary}</div>` +
      `<div class="by"><span dir="ltr">${escapeHtml(String(row.created_at ?? '').slice(0, 16))}</span>${state}</div>` +
      `<p style="margin:0"><button type="button" class="ghost" data-action="discard" data-id="${escapeHtml(row.id)}">ביטול</button></p></li>`
    );
  });
  return `<h2>ממתין לשליחה</h2><ul class="list">${items.join('')}</ul>`;
}

// What became of a sending the reader cancelled, as `discard_outbox` answered: a sending that had
// already reached the site is not cancelled, one the site refused meanwhile is gone from the list,
// and one that had not gone out is cancelled without a word. Written into `line` (the storage
// page's line under the sendings), when there is one.
export function showDiscarded(line, outcome) {
  if (!line || !isRecord(outcome)) return;
  if (outcome.status === 'sent') {
    line.textContent = 'השליחה כבר נשלחה לאתר, ולכן לא בוטלה.';
  } else if (outcome.status === 'refused') {
    const reason = typeof outcome.reason === 'string' ? outcome.reason : '';
    line.innerHTML =
      reason === ''
        ? 'האתר לא קיבל את השליחה, והיא הוסרה מהרשימה.'
        : `האתר לא קיבל את השליחה: ${isolateLtr(reason)}. היא הוסרה מהרשימה.`;
  }
}
