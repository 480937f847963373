// The page's writes land in the order it made them: bursts of set_wanted and set_download_mode
// calls, issued through the bridge one after another without waiting for their answers while a
// synchronisation holds the write path, leave the archive with each command's last value.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { CALL, PATIENCE_MS, openWindow, until } from './harness.mjs';
import { FakeSite, json } from './site.mjs';

// Issues the calls of `burst` at once (one letter a call: + and - set_wanted on and off, c and a
// the download mode chosen and all), without waiting for their answers; RESULT then waits for all
// of them and gives them with the state they left.
const ISSUE = `const [burst] = arguments;
const invoke = window.__velmorin.invoke;
const calls = [...burst].map((op) => (op === '+' || op === '-'
  ? invoke('set_wanted', { kind: 'topic', value: 'סדר', on: op === '+' })
  : invoke('set_download_mode', { mode: op === 'c' ? 'chosen' : 'all' })).then((ok) => ({ ok }), (err) => ({ err })));
window.__burst = Promise.all(calls).then((answers) => invoke('query', {
  sql: "SELECT (SELECT value FROM kv WHERE key = 'download') AS mode, "
    + "(SELECT count(*) FROM wanted WHERE kind = 'topic' AND value = 'סדר') AS wanted",
  params: [],
}).then(([state]) => ({ answers, state })));
return true;`;
const RESULT = 'return window.__burst;';

describe('the order of writes', () => {
  let site;
  let window;

  before(async () => {
    site = await FakeSite.start();
    window = await openWindow({ env: { VELMORIN_SITE: site.origin } });
  });
  after(async () => {
    await window?.close();
    await site?.stop();
  });

  // Starts a synchronisation that the site holds at its catalogue until released: the writes
  // issued meanwhile all wait for it together.
  async function holdWrites() {
    await site.reset();
    await site.route('GET', '/api/sync/catalog', { ...json({ version: 2, cursor: 'c', rows: [], ids: [] }), hold: true }, {
      anyQuery: true,
    });
    await site.route('GET', '/api/sync/meta', json({ topics: [], abbreviations: [] }));
    await window.driver.execute(`window.__velmorin.invoke('sync_now').catch(() => {}); return true;`);
    await until(async () => (await site.requests()).some((r) => r.target.startsWith('/api/sync/catalog')),
      'the synchronisation never asked for the catalogue', PATIENCE_MS, 20);
  }

  test('each burst ends on its last call', async (t) => {
    const bursts = ['+c', 'c+', '-a', 'a-', '+c-', 'c+a', '+c-a', 'a-c+', '+c-a+', 'c+a-c', '+c-a+c', 'c-a+c-'];
    const RUNS = 3;
    let wrong = 0;
    for (const burst of bursts) {
      const lastWanted = burst.at(Math.max(burst.lastIndexOf('+'), burst.lastIndexOf('-')));
      const lastMode = burst.at(Math.max(burst.lastIndexOf('c'), burst.lastIndexOf('a')));
      const want = { mode: lastMode === 'c' ? 'chosen' : 'all', wanted: lastWanted === '+' ? 1 : 0 };
      for (let run = 0; run < RUNS; run += 1) {
        // From the opposite of each final value, so that a lost last call shows.
        const opposite = (lastWanted === '+' ? '-' : '+') + (lastMode === 'c' ? 'a' : 'c');
        await window.driver.execute(ISSUE, [opposite]);
        await window.driver.execute(RESULT);
        await holdWrites();
        await window.driver.execute(ISSUE, [burst]);
        // A call through the bridge after them: its answer shows that the window has taken the
        // writes, which then wait for the synchronisation together.
        assert.ok('ok' in (await window.driver.execute(CALL, ['app:version', {}])));
        await site.command({ op: 'release' });
        const { answers, state } = await window.driver.execute(RESULT);
        assert.deepEqual(answers, [...burst].map(() => ({ ok: null })), burst);
        if (state.mode !== want.mode || state.wanted !== want.wanted) wrong += 1;
        assert.deepEqual(state, want, `${burst}, run ${run}`);
      }
    }
    t.diagnostic(`${wrong} of ${bursts.length * RUNS} bursts ended on another call`);
  });
});
