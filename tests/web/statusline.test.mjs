// The status line and the synchronisation schedule: relative times over a fixed clock, the line's
// texts over a real archive, one synchronisation at a time shared by every caller, and the
// schedule with fake timers and a fake window.
import assert from 'node:assert/strict';
import { afterEach, test } from 'node:test';

import { TestArchive } from './support/archive.mjs';
import { FakeShell, settle } from './support/shell.mjs';
import { mockClock, mockTimerFunctions } from './support/timers.mjs';

// A fresh copy of the module, with its own synchronisation state.
let copies = 0;
const freshStatusline = () => import(`../../web/statusline.js?copy=${++copies}`);

// A promise with its settling functions, for a command that answers when the test says so.
function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// A `sync_now` that answers when the test settles the answer it pushed onto `answers`.
function heldSync(answers) {
  return () => {
    const answer = deferred();
    answers.push(answer);
    return answer.promise;
  };
}

const REPORT = Object.freeze({ added: 0, updated: 0, removed: 0, bodies: 0, cursor: 'c', sent: 0, failed: 0 });

let archive = null;
afterEach(() => {
  archive?.close();
  archive = null;
  delete globalThis.window;
});

// "YYYY-MM-DD HH:MM:SS" in UTC, as the back end stores synced_at.
const stamp = (ms) => new Date(ms).toISOString().slice(0, 19).replace('T', ' ');

test('relativeTime over a fixed clock', async (t) => {
  const now = Date.UTC(2024, 2, 14, 12, 0, 0);
  mockClock(t, now);
  const { relativeTime } = await freshStatusline();
  const s = 1000;
  const min = 60 * s;
  const cases = [
    [-5 * min, 'לפני רגע'],
    [0, 'לפני רגע'],
    [29 * s, 'לפני רגע'],
    [30 * s, 'לפני דקה'],
    [89 * s, 'לפני דקה'],
    [90 * s, 'לפני 2 דקות'],
    [59 * min + 29 * s, 'לפני 59 דקות'],
    [59 * min + 30 * s, 'לפני שעה'],
    [89 * min, 'לפני שעה'],
    [90 * min, 'לפני שעתיים'],
    [149 * min, 'לפני שעתיים'],
    [150 * min, 'לפני 3 שעות'],
    [23 * 60 * min + 29 * min, 'לפני 23 שעות'],
  ];
  for (const [age, want] of cases) assert.equal(relativeTime(stamp(now - age)), want, `${age / s} s`);

  // From 23 h 30 min on: the date of that instant in the he-IL format.
  for (const age of [23 * 60 * min + 30 * min, 40 * 24 * 60 * min]) {
    const instant = new Date(now - age);
    const text = relativeTime(stamp(now - age));
    assert.equal(text, new Intl.DateTimeFormat('he-IL').format(instant));
    assert.match(text, /^\d{1,2}\.\d{1,2}\.\d{4}$/);
  }
});

test('the status line: counts, last update, connection, waiting sendings and the button', async (t) => {
  const now = Date.UTC(2024, 2, 14, 12, 0, 0);
  mockClock(t, now);
  archive = new TestArchive({ json: true });
  const sync = { answer: null };
  FakeShell.over(archive, {
    sync_now: () => {
      if (sync.answer instanceof Error) throw sync.answer;
      return sync.answer;
    },
  }).install();
  const { renderStatus, runSync } = await freshStatusline();
  const element = { innerHTML: '' };
  const line = async () => {
    await renderStatus(element);
    return element.innerHTML;
  };
  const BUTTON = '<button type="button" class="ghost link-button" data-action="sync">סנכרן עכשיו</button>';

  // Empty archive, never synchronised.
  assert.equal(await line(), `אין חבורות במחשב ${BUTTON}`);
  // While the first start's import fills it, the line says so.
  archive.db.exec("INSERT INTO kv (key, value) VALUES ('bundled_importing', '1')");
  assert.equal(await line(), `מייבא את המאגר… ${BUTTON}`);
  archive.db.exec("DELETE FROM kv WHERE key = 'bundled_importing'");

  // 12 essays, 5 with their body; only imported (a cursor, no synced_at).
  for (let id = 1; id <= 12; id += 1) {
    archive.addArticle({ id, title: `${id}`, ...(id <= 5 ? { body_html: '<p/>', body_text: '' } : {}) });
  }
  archive.db.exec("INSERT INTO kv (key, value) VALUES ('cursor', '2024-03-01T10:00:00.123Z#7')");
  assert.equal(await line(), `5 מתוך 12 חבורות במחשב · עדכון אחרון 2024-03-01 ${BUTTON}`);

  // Synchronised five minutes ago, and successfully by this page.
  archive.db.prepare("INSERT INTO kv (key, value) VALUES ('synced_at', ?)").run(stamp(now - 5 * 60_000));
  sync.answer = REPORT;
  await runSync(null);
  assert.equal(await line(), `5 מתוך 12 חבורות במחשב · סונכרן לפני 5 דקות · מחובר ${BUTTON}`);

  // Failures: the no-connection text alone, any other with its text, escaped and isolated from the
  // line (it may hold the site's own strings, of any direction and length), and cut to 200 units.
  const echoed = `invalid type: string "${'א\u0591'.repeat(1500)}\u202Eabc", expected i64`;
  const failures = [
    ['אין חיבור לאתר.', 'לא מחובר'],
    ['האתר החזיר שגיאה 503.', 'לא מחובר (<bdi>האתר החזיר שגיאה 503.</bdi>)'],
    ['תשובה לא צפויה מהאתר: <html> & "x"', 'לא מחובר (<bdi>תשובה לא צפויה מהאתר: &lt;html&gt; &amp; &quot;x&quot;</bdi>)'],
    [echoed, `לא מחובר (<bdi>${echoed.slice(0, 200).replace('"', '&quot;')}…</bdi>)`],
  ];
  for (const [error, want] of failures) {
    sync.answer = new Error(error);
    assert.equal(await runSync(null), null);
    assert.equal(await line(), `5 מתוך 12 חבורות במחשב · סונכרן לפני 5 דקות · ${want} ${BUTTON}`);
  }

  // Waiting sendings link to the storage page; refused rows count too.
  const outbox = archive.db.prepare("INSERT INTO outbox (kind, fields, last_error) VALUES ('share', '{}', ?)");
  outbox.run(null);
  assert.match(await line(), / · <a href="#\/storage">שליחה אחת ממתינה<\/a> <button/);
  outbox.run('נדחה');
  assert.match(await line(), / · <a href="#\/storage">2 שליחות ממתינות<\/a> <button/);
});

// The line is a live region that a screen reader reads out when it changes: a redraw that changes
// nothing writes nothing.
test('the status line is written only when it changes', async () => {
  archive = new TestArchive({ json: true });
  FakeShell.over(archive).install();
  const { renderStatus } = await freshStatusline();
  const writes = [];
  const element = {
    get innerHTML() {
      return writes.at(-1) ?? '';
    },
    set innerHTML(html) {
      writes.push(html);
    },
  };
  await renderStatus(element);
  await renderStatus(element);
  archive.addArticle({ id: 1, title: 'א' });
  await renderStatus(element);
  await renderStatus(element);
  assert.deepEqual(
    writes.map((html) => html.split(' <button')[0]),
    ['אין חבורות במחשב', '0 מתוך 1 חבורות במחשב'],
  );
});

test('runSync: one synchronisation at a time, shared, with the line redrawn at its start and end', async () => {
  archive = new TestArchive({ json: true });
  const answers = [];
  const shell = FakeShell.over(archive, { sync_now: heldSync(answers) }).install();
  const { renderStatus, runSync } = await freshStatusline();
  const element = { innerHTML: '' };
  const seen = [];
  const onChange = () => seen.push(renderStatus(element).then(() => element.innerHTML));

  const first = runSync(onChange);
  const second = runSync(() => assert.fail('a sharing caller is not called back'));
  assert.equal(second, first);
  assert.equal(seen.length, 1);
  assert.match(await seen[0], /^אין חבורות במחשב · מסנכרן… <button [^>]* disabled>/);
  await settle();
  assert.equal(answers.length, 1);

  const report = { ...REPORT, bodies: 2 };
  // The state is updated before the callers that wait for the promise go on.
  const after = first.then(() => renderStatus(element).then(() => element.innerHTML));
  answers[0].resolve(report);
  assert.equal(await first, report);
  assert.equal(seen.length, 2);
  assert.match(await seen[1], /^אין חבורות במחשב · מחובר <button [^>]*data-action="sync">/);
  assert.match(await after, / · מחובר /);

  // Once it has ended, the next call starts a new one.
  const third = runSync(null);
  assert.notEqual(third, first);
  await settle();
  answers[1].reject('אין חיבור לאתר.');
  assert.equal(await third, null);
  assert.deepEqual(shell.commandNames(), ['sync_now', 'sync_now']);
  assert.deepEqual(shell.sent('sync_now'), [{}, {}]);
});

test('runSync never rejects: not when the bridge throws, nor when it is missing', async () => {
  archive = new TestArchive({ json: true });
  const { renderStatus, runSync } = await freshStatusline();
  const element = { innerHTML: '' };
  const cases = [
    [{ invoke: () => { throw new TypeError('bridge broken'); } }, 'לא מחובר (<bdi>bridge broken</bdi>)'],
    [undefined, 'לא מחובר ('],
    [{ invoke: () => Promise.reject(new Error('rejected with an error')) }, 'לא מחובר (<bdi>rejected with an error</bdi>)'],
  ];
  for (const [bridge, want] of cases) {
    globalThis.__velmorin = bridge;
    const changes = [];
    assert.equal(await runSync(() => changes.push('change')), null);
    assert.deepEqual(changes, ['change', 'change']);
    FakeShell.over(archive).install();
    await renderStatus(element);
    assert.ok(element.innerHTML.includes(want), element.innerHTML);
  }
  // A callback that throws breaks nothing either.
  globalThis.__velmorin = { invoke: () => Promise.resolve(REPORT) };
  assert.equal(await runSync(() => { throw new Error('callback'); }), REPORT);
});

test('startSync: at once, every 15 minutes and when back online, re-rendering after changes only', async (t) => {
  mockTimerFunctions(t, ['setInterval']);
  globalThis.window = new EventTarget();
  const answers = [];
  const shell = new FakeShell({ sync_now: heldSync(answers) }).install();
  const { SYNC_INTERVAL, startSync } = await freshStatusline();
  assert.equal(SYNC_INTERVAL, 900_000);
  let statuses = 0;
  let changed = 0;
  startSync(() => (statuses += 1), () => (changed += 1));

  // The first run starts at once.
  await settle();
  assert.equal(answers.length, 1);
  assert.equal(statuses, 1);
  answers[0].resolve(REPORT); // nothing changed: no re-render
  await settle();
  assert.deepEqual([statuses, changed], [2, 0]);

  // The timer: a run every interval, counted from the start.
  t.mock.timers.tick(SYNC_INTERVAL - 1);
  await settle();
  assert.equal(answers.length, 1);
  t.mock.timers.tick(1);
  await settle();
  assert.equal(answers.length, 2);

  // Online while that one runs: no second synchronisation, but it shares the outcome.
  window.dispatchEvent(new Event('online'));
  await settle();
  assert.equal(answers.length, 2);
  answers[1].resolve({ ...REPORT, cursor: 'only the cursor moved' });
  await settle();
  assert.equal(changed, 0);

  // Each count of a Report re-renders; a failure does not.
  for (const key of ['added', 'updated', 'removed', 'bodies', 'sent', 'failed']) {
    window.dispatchEvent(new Event('online'));
    await settle();
    answers.at(-1).resolve({ ...REPORT, [key]: 1 });
    await settle();
  }
  assert.equal(changed, 6);
  t.mock.timers.tick(SYNC_INTERVAL);
  await settle();
  answers.at(-1).reject('האתר החזיר שגיאה 500.');
  await settle();
  assert.equal(changed, 6);
  assert.equal(shell.commandNames().length, 9);
});
