// The send form and the share dialog in a document (happy-dom) over a real archive: the address
// pattern, the form of a new chabura and of a comment, the file choice, every check and every
// outcome of a sending, and the button that stays disabled while a request runs.
import assert from 'node:assert/strict';
import { after, beforeEach, describe, test } from 'node:test';
import { Window } from 'happy-dom';

import {
  EMAIL_PATTERN,
  pickFiles,
  sendView,
  shareDialog,
  submitSend,
  submitShare,
} from '../../web/send.js';
import { TestArchive } from './support/archive.mjs';
import { FakeShell, settle } from './support/shell.mjs';

const win = new Window({ url: 'http://localhost/index.html' });
const document = win.document;
const archive = new TestArchive({ json: true });
archive.addArticle({ id: 12, title: 'חזקה <דמעיקרא> & "מום"' });
after(async () => {
  await win.happyDOM.close();
  archive.close();
});

const BAD_EMAIL = 'המייל לא נראה תקין. בדוק אותו ונסה שוב.';
const NO_FILE = 'חסר קובץ. בחר את קובץ החבורה.';
const NO_CONSENT = 'צריך לסמן שאתה הכותב ושמותר לפרסם.';

// The shell of each test: `query` over the archive, the file dialog answering `dialog` in turn (the
// last answer repeats), and `send` answering with `outcome` (a function of the arguments, or a value).
let shell;
let dialogAnswers;
function install({ dialog = [null], outcome = { status: 'queued' } } = {}) {
  dialogAnswers = [...dialog];
  shell = FakeShell.over(archive, {
    'dialog:open': () => (dialogAnswers.length > 1 ? dialogAnswers.shift() : dialogAnswers[0]),
    send: (args) => (typeof outcome === 'function' ? outcome(args) : outcome),
  }).install();
  return shell;
}
beforeEach(() => install());

// Builds the send form of `query` (the route's parameters) into the document.
async function openForm(query = '') {
  document.body.innerHTML = await sendView(new URLSearchParams(query));
  return document.querySelector('form.app-send');
}

// Fills the form as the user would: `fields` by name (texts into inputs, true to tick a box).
function fill(form, fields) {
  for (const [name, value] of Object.entries(fields)) {
    const control = form.querySelector(`[name="${name}"]${name === 'display' ? `[value="${value}"]` : ''}`);
    if (typeof value === 'boolean' || name === 'display') control.checked = value !== false;
    else control.value = value;
  }
}

const VALID = Object.freeze({ email: 'rav@example.org', consent: true });
const spans = (form) => Object.fromEntries([...form.querySelectorAll('.err')].map((s) => [s.dataset.for, s.textContent]));
const message = (form) => form.querySelector('.send-msg').innerHTML;

// A form with files picked and valid fields.
async function readyForm(query = '', paths = ['/home/u/חבורה.pdf']) {
  install({ dialog: [paths], outcome: shell.commands.send });
  const form = await openForm(query);
  await pickFiles(form);
  fill(form, VALID);
  return form;
}

test('the address pattern', () => {
  const cases = [
    ['a@b.c', true],
    ['rav.cohen+x@mail.example.org', true],
    ['שם@דוגמה.ישראל', true],
    ['a@b', false],
    ['a@b.', false],
    ['@b.c', false],
    ['a@.c', false],
    ['a b@c.d', false],
    ['a@b c.d', false],
    ['a@@b.c', false],
    ['a@b.c ', false],
    ['', false],
  ];
  for (const [text, ok] of cases) assert.equal(EMAIL_PATTERN.test(text), ok, text);
});

describe('the send form', () => {
  test('a new chabura unless the route names an article of the archive', async () => {
    const cases = [
      ['', false, 0],
      ['re=', false, 0],
      ['re=0', false, 0],
      ['re=abc', false, 0],
      ['re=99', false, 1],
      ['re=12', true, 1],
      ['re=%2012%20', true, 1],
    ];
    for (const [query, comment, statements] of cases) {
      archive.statements = [];
      const form = await openForm(query);
      const s = comment ? 'ההערה' : 'החבורה';
      assert.equal(document.querySelector('h1').textContent, comment ? 'הערה על חבורה' : 'שליחת חבורה או מאמר', query);
      assert.equal(form.dataset.re, comment ? '12' : '', query);
      assert.equal(document.querySelectorAll('.notice').length, comment ? 1 : 0, query);
      assert.equal(archive.statements.length, statements, query);
      if (statements) assert.deepEqual(archive.statements[0], { sql: 'SELECT id, title FROM articles WHERE id = ?', params: [Number(new URLSearchParams(query).get('re'))] });
      assert.deepEqual(
        [...form.querySelectorAll('.field > .muted.small, label.check, form > p.muted.small')].map((e) => e.textContent),
        [
          `אליו יגיע הקישור לאישור, והודעה כש${s} מתפרסמת. הוא לא מוצג באתר.`,
          ` להציג את המייל שלי ליד ${s}, לתגובות`,
          ` אני הכותב, ומותר לפרסם את ${s} במאגר`,
          `אין רשת? ${s} תישמר במחשב ותישלח בסנכרון הבא. עד אז המייל והקובץ שמורים כאן, ונמחקים אחרי השליחה.`,
        ],
        query,
      );
    }
    const notice = document.querySelector('.notice');
    assert.equal(notice.textContent, 'על: חזקה <דמעיקרא> & "מום"');
    assert.equal(notice.querySelector('a').getAttribute('href'), '#/chabura/12');
  });

  test('the controls of the form, in order, with their initial values', async () => {
    const form = await openForm();
    assert.deepEqual(form.className, 'submit app-send');
    const controls = [...form.querySelectorAll('button, input, .err, .send-msg, .files')].map((e) => [
      e.localName,
      e.getAttribute('type') ?? e.className,
      e.getAttribute('name') ?? e.dataset.action ?? e.dataset.for ?? '',
      e.localName === 'input' && /radio|checkbox/.test(e.type) ? e.checked : e.textContent,
    ]);
    assert.deepEqual(controls, [
      ['button', 'button', 'pick-files', 'בחירת קובץ…'],
      ['span', 'files muted small', '', 'Word, \u200FPDF או צילום, עד 25MB'],
      ['span', 'err', 'file', ''],
      ['input', 'email', 'email', ''],
      ['span', 'err', 'email', ''],
      ['input', 'radio', 'display', true],
      ['input', 'radio', 'display', false],
      ['input', 'text', 'name', ''],
      ['input', 'text', 'inst', ''],
      ['input', 'checkbox', 'show_email', false],
      ['input', 'checkbox', 'consent', false],
      ['span', 'err', 'consent', ''],
      ['p', 'send-msg', '', ''],
      ['button', 'submit', '', 'שליחה'],
    ]);
    const status = form.querySelector('.send-msg');
    assert.deepEqual([status.getAttribute('role'), status.getAttribute('aria-live')], ['status', 'polite']);
    assert.deepEqual([...form.querySelectorAll('label[for]')].map((l) => [l.htmlFor, l.textContent]), [
      ['email', 'המייל שלך'],
      ['name', 'שם (לא חובה)'],
      ['inst', 'ישיבה או כולל (לא חובה)'],
    ]);
    assert.deepEqual([...form.querySelectorAll('.seg label')].map((l) => l.textContent), ['בשמי', 'בעילום שם']);
  });

  test('the file choice: names without folders, each in its own direction; a new choice replaces, cancelling keeps', async () => {
    install({ dialog: [['/home/u/a.pdf', 'C:\\docs\\ב <1>.docx'], null, '/tmp/one.heic'] });
    const form = await openForm();
    const files = () => form.querySelector('.files').textContent;
    // Each name is isolated, so a Hebrew name and a Latin one keep their own order side by side.
    const names = () => [...form.querySelectorAll('.files > bdi')].map((e) => e.textContent);
    const steps = [
      ['a.pdf, ב <1>.docx', ['a.pdf', 'ב <1>.docx']],
      ['a.pdf, ב <1>.docx', ['a.pdf', 'ב <1>.docx']],
      ['one.heic', ['one.heic']],
    ];
    for (const [want, isolated] of steps) {
      await pickFiles(form);
      assert.equal(files(), want);
      assert.deepEqual(names(), isolated);
    }
    assert.deepEqual(shell.sent('dialog:open')[0], {
      options: { multiple: true, filters: [{ name: 'חבורה', extensions: ['doc', 'docx', 'pdf', 'jpg', 'jpeg', 'png', 'heic'] }] },
    });
    fill(form, VALID);
    await submitSend(form);
    assert.deepEqual(shell.sent('send')[0].files, ['/tmp/one.heic']);
  });

  test('the checks: all three at once and nothing sent; a corrected field loses its text', async () => {
    const form = await openForm();
    await submitSend(form);
    assert.deepEqual(spans(form), { file: NO_FILE, email: BAD_EMAIL, consent: NO_CONSENT });
    const steps = [
      [{ email: 'rav@example' }, { file: NO_FILE, email: BAD_EMAIL, consent: NO_CONSENT }],
      [{ email: ' rav@example.org ' }, { file: NO_FILE, email: '', consent: NO_CONSENT }],
      [{ consent: true }, { file: NO_FILE, email: '', consent: '' }],
    ];
    for (const [fields, want] of steps) {
      fill(form, fields);
      await submitSend(form);
      assert.deepEqual(spans(form), want, JSON.stringify(fields));
    }
    assert.deepEqual(shell.sent('send'), []);
    assert.equal(message(form), '');
  });

  test('the fields sent: trimmed texts, the ticked boxes, the display and the article commented on', async () => {
    const cases = [
      ['', { email: ' rav@example.org ', name: '   ', inst: ' כולל ', consent: true }, { email: 'rav@example.org', display: 'name', inst: 'כולל', consent: 'yes' }],
      ['re=12', { ...VALID, display: 'anon', name: 'משה', show_email: true }, { email: 'rav@example.org', display: 'anon', name: 'משה', show_email: 'yes', consent: 'yes', re: '12' }],
    ];
    for (const [query, fields, want] of cases) {
      const form = await readyForm(query, ['/a/b.pdf', '/a/c.png']);
      fill(form, fields);
      await submitSend(form);
      assert.deepEqual(shell.sent('send'), [{ kind: 'submit', fields: want, files: ['/a/b.pdf', '/a/c.png'] }], query);
    }
  });

  test('taken or queued: the message of the outcome, the form back at its initial values, the files gone', async () => {
    const cases = [
      [{ status: 'queued' }, '<strong>{l} נשמרה במחשב.</strong> אין עכשיו רשת; היא תישלח בסנכרון הבא.'],
      [{ status: 'sent', answer: { sent: 'review' } }, '<strong>{l} התקבלה.</strong> המייל שלך כבר מאושר, אז היא עברה ישר לבדיקה.'],
      [{ status: 'sent', answer: { sent: 'confirm' } }, '<strong>{l} התקבלה.</strong> שלחנו מייל עם קישור לאישור. אחרי שתלחץ עליו, היא תעבור לבדיקה.'],
      [{ status: 'sent', answer: null }, '<strong>{l} התקבלה.</strong> שלחנו מייל עם קישור לאישור. אחרי שתלחץ עליו, היא תעבור לבדיקה.'],
    ];
    for (const [outcome, want] of cases) {
      for (const [query, l] of [['', 'החבורה'], ['re=12', 'ההערה']]) {
        install({ outcome });
        const form = await readyForm(query);
        fill(form, { name: 'משה', display: 'anon', show_email: true });
        await submitSend(form);
        const label = `${JSON.stringify(outcome)} ${query}`;
        assert.equal(message(form), want.replace('{l}', l), label);
        assert.equal(form.querySelector('.files').textContent, '', label);
        assert.deepEqual(
          [...form.querySelectorAll('input')].map((i) => (/radio|checkbox/.test(i.type) ? i.checked : i.value)),
          ['', true, false, '', '', false, false],
          label,
        );
        assert.equal(form.dataset.re, query ? '12' : '', label);
        // The files went with the sending: the next one needs a new choice.
        fill(form, VALID);
        await submitSend(form);
        assert.equal(spans(form).file, NO_FILE, label);
        assert.equal(shell.sent('send').length, 1, label);
      }
    }
  });

  test('refused: the site\'s texts beside their fields, the others in the message line; values and files stay', async () => {
    const cases = [
      [{ email: 'כבר חסום' }, { file: '', email: 'כבר חסום', consent: '' }, ''],
      [{ file: 'הקבצים גדולים מ-25MB. אפשר לשלוח אותם בכמה פעמים.' }, { file: 'הקבצים גדולים מ-25MB. אפשר לשלוח אותם בכמה פעמים.', email: '', consent: '' }, ''],
      [{ title: 'חסרה <כותרת>', email: 'לא', other: ['a', 'b'] }, { file: '', email: 'לא', consent: '' }, '<span class="error">חסרה &lt;כותרת&gt; a b</span>'],
      [{ error: 'rate limited' }, { file: '', email: '', consent: '' }, '<span class="error">rate limited</span>'],
      [{}, { file: '', email: '', consent: '' }, '<span class="error">האתר לא קיבל את החבורה.</span>'],
      [null, { file: '', email: '', consent: '' }, '<span class="error">האתר לא קיבל את החבורה.</span>'],
      ['בקשה שגויה', { file: '', email: '', consent: '' }, '<span class="error">בקשה שגויה</span>'],
    ];
    for (const [errors, want, line] of cases) {
      install({ outcome: { status: 'rejected', errors } });
      const form = await readyForm();
      fill(form, { name: 'משה' });
      // A text left from an earlier check goes too.
      form.querySelector('.err[data-for="consent"]').textContent = NO_CONSENT;
      await submitSend(form);
      const label = JSON.stringify(errors);
      assert.deepEqual(spans(form), want, label);
      assert.equal(message(form), line, label);
      assert.deepEqual([form.querySelector('[name=email]').value, form.querySelector('[name=name]').value], ['rav@example.org', 'משה'], label);
      assert.equal(form.querySelector('.files').textContent, 'חבורה.pdf', label);
      await submitSend(form);
      assert.deepEqual(shell.sent('send').map((s) => s.files), [['/home/u/חבורה.pdf'], ['/home/u/חבורה.pdf']], label);
    }
    // An outcome without its errors.
    install({ outcome: { status: 'rejected' } });
    const form = await readyForm('re=12');
    await submitSend(form);
    assert.equal(message(form), '<span class="error">האתר לא קיבל את ההערה.</span>');
  });

  test('a failed command or an answer the page cannot read: its text in the message line, the form kept', async () => {
    const cases = [
      [() => {
        throw new Error('הקובץ לא נפתח: No such file or directory (os error 2)');
      }, 'הקובץ לא נפתח: No such file or directory (os error 2)'],
      [() => {
        throw new Error('האתר החזיר שגיאה 500 <b>.');
      }, 'האתר החזיר שגיאה 500 <b>.'],
      [() => null, 'תשובה לא צפויה: null'],
      [() => ({ status: 'lost' }), 'תשובה לא צפויה: {"status":"lost"}'],
    ];
    for (const [outcome, want] of cases) {
      install({ outcome });
      const form = await readyForm();
      await submitSend(form);
      const shown = form.querySelector('.send-msg');
      assert.deepEqual([shown.children.length, shown.firstElementChild.className, shown.textContent], [1, 'error', want]);
      assert.equal(shown.querySelector('b'), null);
      assert.equal(form.querySelector('[name=email]').value, 'rav@example.org');
      assert.equal(form.querySelector('button[type=submit]').disabled, false);
      await submitSend(form);
      assert.equal(shell.sent('send').at(-1).files.length, 1);
    }
  });

  test('while a sending runs: the button disabled, a second submit sends nothing, new files survive', async () => {
    let answer;
    install({ dialog: [['/a/first.pdf'], ['/a/second.pdf']], outcome: () => new Promise((resolve) => (answer = resolve)) });
    const form = await openForm();
    await pickFiles(form);
    fill(form, VALID);
    const button = form.querySelector('button[type=submit]');
    const sending = submitSend(form);
    assert.equal(button.disabled, true);
    assert.equal(message(form), 'שולח…');
    await submitSend(form);
    await pickFiles(form);
    await settle(2);
    answer({ status: 'queued' });
    await sending;
    assert.equal(button.disabled, false);
    assert.deepEqual(shell.sent('send').map((s) => s.files), [['/a/first.pdf']]);
    // The second choice is still shown and goes with the next sending.
    assert.equal(form.querySelector('.files').textContent, 'second.pdf');
    fill(form, VALID);
    install({ outcome: { status: 'queued' } });
    await submitSend(form);
    assert.deepEqual(shell.sent('send').map((s) => s.files), [['/a/second.pdf']]);
  });

  test('building the form again forgets the files', async () => {
    const form = await readyForm();
    document.body.innerHTML = await sendView(new URLSearchParams());
    const again = document.querySelector('form');
    fill(again, VALID);
    await submitSend(again);
    assert.equal(spans(again).file, NO_FILE);
    assert.notEqual(form, again);
  });
});

describe('the share dialog', () => {
  const openDialog = (id = 7) => {
    document.body.innerHTML = shareDialog(id);
    return document.querySelector('form.share-form');
  };
  const msg = (form) => form.querySelector('.share-msg');

  test('its markup', () => {
    const form = openDialog('7"');
    const dialog = document.querySelector('dialog');
    assert.deepEqual([dialog.id, dialog.className], ['share-dlg', 'app-dlg share-dlg']);
    assert.deepEqual([form.getAttribute('method'), form.dataset.id], ['dialog', '7"']);
    assert.equal(form.querySelector('h2').textContent, 'שליחה במייל');
    const close = form.querySelector('[data-action="close-dlg"]');
    assert.deepEqual([close.type, close.getAttribute('aria-label'), close.textContent], ['button', 'סגירה', '✕']);
    const to = form.querySelector('#share-to');
    assert.deepEqual([to.type, to.name, to.required, document.querySelector('label[for="share-to"]').textContent], ['email', 'to', true, 'לאיזה מייל לשלוח']);
    assert.deepEqual(
      [...form.querySelectorAll('input[name=kind]')].map((i) => [i.value, i.checked, i.parentElement.textContent]),
      [['full', true, 'החבורה עצמה'], ['link', false, 'קישור בלבד']],
    );
    assert.equal(msg(form).getAttribute('role'), 'status');
    assert.equal(form.querySelector('button[type=submit]').textContent, 'שליחה');
  });

  test('a malformed address is refused before anything is sent', async () => {
    const form = openDialog();
    for (const to of ['', 'a@b', 'a b@c.d']) {
      form.querySelector('#share-to').value = to;
      await submitShare(form);
      assert.equal(msg(form).textContent, BAD_EMAIL, to);
    }
    assert.deepEqual(shell.sent('send'), []);
  });

  test('every outcome, shown as plain text; the address emptied unless refused', async () => {
    const cases = [
      [{ status: 'queued' }, 'אין עכשיו רשת. המייל יישלח בסנכרון הבא.', ''],
      [{ status: 'sent', answer: { message: 'נשלח אל <b>x</b>' } }, 'נשלח אל <b>x</b>', ''],
      [{ status: 'sent', answer: { ok: true } }, 'נשלח.', ''],
      [{ status: 'sent', answer: { message: null } }, 'נשלח.', ''],
      [{ status: 'sent', answer: null }, 'נשלח.', ''],
      [{ status: 'rejected', errors: { to: 'כתובת חסומה', article: 'לא קיים' } }, 'כתובת חסומה לא קיים', 'a@b.co'],
      [{ status: 'rejected', errors: null }, 'האתר לא קיבל את השליחה.', 'a@b.co'],
      [() => {
        throw new Error('אין <חיבור>');
      }, 'אין <חיבור>', 'a@b.co'],
      [{ status: 7 }, 'תשובה לא צפויה: {"status":7}', 'a@b.co'],
    ];
    for (const [outcome, text, left] of cases) {
      install({ outcome });
      const form = openDialog(7);
      form.querySelector('#share-to').value = ' a@b.co ';
      form.querySelector('input[value=link]').checked = true;
      await submitShare(form);
      const label = JSON.stringify(outcome);
      assert.equal(msg(form).textContent, text, label);
      assert.equal(msg(form).children.length, 0, label);
      assert.equal(form.querySelector('#share-to').value, left, label);
      assert.deepEqual(shell.sent('send'), [{ kind: 'share', fields: { article: 7, to: 'a@b.co', kind: 'link' }, files: [] }], label);
    }
  });

  test('while a share runs the button is disabled and a second submit sends nothing', async () => {
    let answer;
    install({ outcome: () => new Promise((resolve) => (answer = resolve)) });
    const form = openDialog(3);
    form.querySelector('#share-to').value = 'a@b.co';
    const sharing = submitShare(form);
    const button = form.querySelector('button[type=submit]');
    assert.deepEqual([button.disabled, msg(form).textContent], [true, 'שולח…']);
    await submitShare(form);
    await settle(2);
    answer({ status: 'sent', answer: {} });
    await sharing;
    assert.deepEqual([button.disabled, msg(form).textContent, shell.sent('send').length], [false, 'נשלח.', 1]);
    assert.equal(shell.sent('send')[0].fields.kind, 'full');
  });
});
