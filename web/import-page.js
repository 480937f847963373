// The import page, which brings an archive file into the archive through the file dialog and tells
// what it changed.
import { errorText, invoke, openDialog } from './bridge.js';
import { escapeHtml, isolateLtr } from './markup.js';

// The last import started from the import page, for the page's life: { running, markup, seen },
// `markup` being what its message area says (that it runs, then its outcome) and `seen` whether
// that outcome has been on screen. The import page shows it whenever it is rendered, so that a
// reader who left while it ran finds it as if they had stayed.
let lastImport = null;

const IMPORTING = 'מייבא…';

// The import page. While an import runs, its button is disabled and its message says so; an
// outcome not yet seen is shown once.
export function importView() {
  const running = lastImport?.running === true;
  const message = lastImport && !lastImport.seen ? lastImport.markup : '';
  if (lastImport && !running) lastImport.seen = true;
  return (
    '<h1>ייבוא קובץ מאגר</h1>' +
    '<p>קובץ מאגר (קובץ שהסיומת שלו <span class="ltr">velmorin</span>) מכיל את כל החבורות שפורסמו באתר עד יום הורדתו.\n' +
    '  מורידים אותו באתר במחשב שיש בו רשת, ומעבירים בדיסק-און-קי. הייבוא מוסיף חבורות ומעדכן אותן,\n' +
    '  ולא מחזיר את המחשב לאחור: קובץ ישן לא ידרוס מה שכבר חדש יותר.</p>' +
    `<p><button type="button" data-action="import"${running ? ' disabled' : ''}>בחירת קובץ…</button></p>` +
    `<p class="import-msg" role="status" aria-live="polite">${message}</p>`
  );
}

// Writes what `state` says into the message area that `messageOnScreen()` finds (none when the
// reader is elsewhere), and lets the page's button start another import only once it has ended.
function showImport(state, messageOnScreen) {
  const message = messageOnScreen();
  if (!message) return;
  message.innerHTML = state.markup;
  if (!state.running) state.seen = true;
  const button = message.parentElement?.querySelector('button[data-action="import"]');
  button?.toggleAttribute('disabled', state.running);
}

// The counts of an import that the page reports, in order, with their words.
const IMPORT_PARTS = Object.freeze([
  ['added', 'חבורות חדשות'],
  ['updated', 'עודכנו'],
  ['removed', 'הוסרו'],
  ['skipped_older', 'כבר חדשות יותר במחשב'],
]);

// Lets the user choose an archive file and imports it, writing the progress and the outcome into
// the message area of the import page on screen, which `messageOnScreen()` finds at each write
// (null while the reader is elsewhere). True after a successful import; false when nothing was
// chosen or the import failed.
export async function runImport(messageOnScreen) {
  const chosen = await openDialog({
    multiple: false,
    directory: false,
    filters: [{ name: 'קובץ מאגר', extensions: ['velmorin'] }],
  });
  const path = Array.isArray(chosen) ? chosen[0] : chosen;
  if (path === null || path === undefined || path === '') return false;
  const state = { running: true, markup: IMPORTING, seen: false };
  lastImport = state;
  showImport(state, messageOnScreen);
  const ended = (markup) => {
    Object.assign(state, { running: false, markup });
    showImport(state, messageOnScreen);
  };
  let imported;
  try {
    imported = (await invoke('import_pack', { path })) ?? {};
  } catch (error) {
    ended(`<span class="error">${isolateLtr(errorText(error))}</span>`);
    return false;
  }
  const parts = IMPORT_PARTS.filter(([key]) => imported[key]).map(([key, words]) => `${imported[key]} ${words}`);
  // The file's date stands left to right inside the Hebrew line.
  const created =
    typeof imported.created === 'string'
      ? `. הקובץ מיום <span dir="ltr">${escapeHtml(imported.created.slice(0, 10))}</span>.`
      : '.';
  ended(`<strong>הקובץ יובא.</strong> ${escapeHtml(parts.join(' · ') || 'לא היה בו שום דבר חדש')}${created}`);
  return true;
}
