// Calls of the page that the program must survive, in the real window: messages nested far deeper
// than any the page sends, and a read whose one comparison runs for seconds. Each is answered (or
// abandoned with the window) and the window goes on answering.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { CALL, openWindow } from './harness.mjs';
import { NO_SIGNING_KEY } from './packs.mjs';

// Posts one message text, as the bridge object frames it, straight to the native handler, and
// gives its answer: {ok: value} or {err: text}. Built in the page, since a message nested this
// deep is more than the page's own JSON writer takes. `depth` arrays go where `NESTED` stands.
const POST_NESTED = `const [template, depth] = arguments;
const text = template.replace('NESTED', '['.repeat(depth) + ']'.repeat(depth));
return window.webkit.messageHandlers.velmorin.postMessage(text).then((reply) => JSON.parse(reply));`;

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
});
