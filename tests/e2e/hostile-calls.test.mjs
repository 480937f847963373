// Calls of the page that the program must survive, in the real window: messages nested far deeper
// than any the page sends, and a read whose one comparison runs for seconds. Each is answered (or
// abandoned with the window) and the window goes on answering.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { CALL, ended, openWindow, timeToEnd, windowPid, wmClose } from './harness.mjs';
import { NO_SIGNING_KEY } from './packs.mjs';

// Posts one message text, as the bridge object frames it, straight to the native handler, and
// gives its answer: {ok: value} or {err: text} (the text of the error that the message's promise
// is rejected with, as the bridge object reads it). Built in the page, since a message nested this
// deep is more than the page's own JSON writer takes. `depth` arrays go where `NESTED` stands.
const POST_NESTED = `const [template, depth] = arguments;
const text = template.replace('NESTED', '['.repeat(depth) + ']'.repeat(depth));
return window.webkit.messageHandlers.velmorin.postMessage(text)
  .then(() => 'resolved', (error) => JSON.parse(error.message));`;

// A read whose one LIKE comparison (a text of `length` letters against a pattern just under the
// bound on patterns) runs for as long as the text is long: the time budget is checked only between
// comparisons.
const slowRead = (length) => ({
  sql: "SELECT printf('%.*c', ?, 'a') LIKE '%' || printf('%.*c', 990, 'a') || 'b' AS v",
  params: [length],
});

// Runs one read alone; its answer and how long it took in the page, in milliseconds.
const TIME_READ = `const [read] = arguments;
const start = performance.now();
const answer = await window.__velmorin.invoke('query', read).then((ok) => ({ ok }), (err) => ({ err }));
return { answer, ms: performance.now() - start };`;

// The slow read, sized by how long it runs on this machine as it is loaded now: the text grows
// until one read alone takes at least `minMs`.
async function readOfAtLeast(driver, minMs) {
  for (let length = 250_000; ; length *= 2) {
    const read = slowRead(length);
    const { answer, ms } = await driver.execute(TIME_READ, [read], 600_000);
    assert.deepEqual(answer, { ok: [{ v: 0 }] }, `the read of ${length} letters`);
    if (ms >= minMs) return { read, ms };
    assert.ok(length < 128_000_000, `a read of ${length} letters took only ${ms} ms`);
  }
}

// Starts the slow read, then asks for the version every 50 ms until the read has answered; gives
// the read's answer and, for each version call, how long it took in milliseconds and whether the
// read was still running when it was answered.
const READ_WHILE_SLOW = `const [slow] = arguments;
const b = window.__velmorin;
let settled = false;
const read = b.invoke('query', slow).then((ok) => ({ ok }), (err) => ({ err }))
  .finally(() => { settled = true; });
const calls = [];
while (!settled) {
  const start = performance.now();
  const version = await b.invoke('app:version');
  calls.push({ ms: performance.now() - start, during: !settled, version });
  await new Promise((resolve) => setTimeout(resolve, 50));
}
return { read: await read, calls };`;

describe('calls the program survives', { skip: NO_SIGNING_KEY }, () => {
  let window;

  before(async () => {
    window = await openWindow();
  });
  after(async () => {
    await window?.close();
  });

  test('a message nested deeper than 256 levels is refused, and the window answers after', async () => {
    const tooDeep = 'nested more than 256 levels deep';
    const cases = [
      ['{"cmd":"query","args":{"sql":"SELECT ? AS v","params":[NESTED]}}', 1000,
        { err: `invalid args \`params\` for command \`query\`: ${tooDeep}` }],
      ['{"cmd":"query","args":{"sql":"SELECT ? AS v","params":[NESTED]}}', 100_000,
        { err: `invalid args \`params\` for command \`query\`: ${tooDeep}` }],
      ['{"cmd":"event:emit","args":{"event":"deep","payload":NESTED}}', 1000,
        { err: `invalid args \`payload\` for command \`emit\`: ${tooDeep}` }],
      ['{"cmd":"event:emit","args":{"event":"deep","payload":NESTED}}', 100_000,
        { err: `invalid args \`payload\` for command \`emit\`: ${tooDeep}` }],
      // As deep as a message may be: the message, its arguments, the parameters and 253 more.
      ['{"cmd":"query","args":{"sql":"SELECT json_array_length(?) AS v","params":[NESTED]}}', 253,
        { ok: [{ v: 1 }] }],
    ];
    const { driver } = window;
    for (const [template, depth, want] of cases) {
      assert.deepEqual(await driver.execute(POST_NESTED, [template, depth]), want, `${depth}: ${template}`);
      assert.deepEqual(await driver.execute(CALL, ['app:version', {}]), { ok: '0.1.2' });
      assert.deepEqual(await driver.execute(CALL, ['query', { sql: 'SELECT 7 AS v', params: [] }]),
        { ok: [{ v: 7 }] });
    }
  });

  test('while one read runs for seconds the window answers, and a close ends the program', async (t) => {
    const { driver } = window;
    // Long enough for many calls while it runs, and to be still running when the window closes.
    const slow = await readOfAtLeast(driver, 3000);
    t.diagnostic(`the read of ${slow.read.params[0]} letters took ${slow.ms.toFixed(0)} ms alone`);
    const { read, calls } = await driver.execute(READ_WHILE_SLOW, [slow.read], 600_000);
    const during = calls.filter((c) => c.during);
    t.diagnostic(`${during.length} calls answered during the read, the slowest in ${Math.max(...calls.map((c) => c.ms)).toFixed(1)} ms`);
    assert.deepEqual(read, { ok: [{ v: 0 }] });
    assert.ok(during.length >= 5, `only ${during.length} calls were answered while the read ran`);
    for (const call of calls) {
      assert.equal(call.version, '0.1.2');
      // A read on the window's own thread would hold every call for the seconds it runs; the
      // bound is a generous multiple of the goal (200 ms) for a loaded machine.
      assert.ok(call.ms < 1000, `a call took ${call.ms} ms while the read ran`);
    }

    // Closed while such a read runs, the program ends within 2 s.
    await driver.execute(`window.__velmorin.invoke('query', arguments[0]).catch(() => {});
      return window.__velmorin.invoke('app:version');`, [slow.read]);
    const pid = await windowPid(window.display);
    const start = Date.now();
    await wmClose(window.display);
    const took = await timeToEnd(pid, start, 10_000);
    t.diagnostic(`the program ended ${took} ms after its window closed`);
    try {
      assert.notEqual(took, null, 'the program was still running 10 s after its window closed');
      assert.ok(took <= 2000, `the program ended ${took} ms after its window closed`);
    } finally {
      if (!(await ended(pid))) process.kill(pid, 'SIGKILL');
    }
  });
});
