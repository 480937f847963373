// The send form (a new chabura, or a comment on an article) with its picked files, and the share
// dialog of the article page: their markup, their checks, and the sending through the `send`
// command with what became of it (taken, waiting for the next synchronisation, or refused).
import { asText, isRecord, refusalTexts, unexpected } from './answers.js';
import { errorText, invoke, openDialog } from './bridge.js';
import { first } from './query.js';
import { escapeHtml, isolateName } from './markup.js';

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
  form.querySelector('.files').innerHTML = paths.map((path) => isolateName(fileName(path))).join(', ');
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
