// The bridge object the shell installs in the page, run against a stand-in of WebKit's message
// handler that answers as the native side does: one JSON text, {"ok": value} or {"err": text},
// as the message of the error that the message's promise is rejected with.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const SOURCE = fs.readFileSync(
  path.join(path.dirname(fileURLToPath(import.meta.url)), '../../src/shell/bridge.js'),
  'utf8',
);

// Values made in the page's realm, as plain values of this one.
const plain = (value) => JSON.parse(JSON.stringify(value));

// A fresh page with the bridge installed; `answer(message)` plays the native handler: the text it
// returns is the reply, and a promise it returns settles the message as it settles (WebKit's own
// outcomes).
function page(answer) {
  const posted = [];
  const window = {
    webkit: {
      messageHandlers: {
        velmorin: {
          postMessage(text) {
            posted.push(JSON.parse(text));
            return Promise.resolve().then(() => {
              const reply = answer(JSON.parse(text));
              if (typeof reply === 'string') throw new Error(reply);
              return reply;
            });
          },
        },
      },
    },
  };
  vm.runInNewContext(SOURCE, { window });
  return { bridge: window.__velmorin, posted, window };
}

test('invoke frames the call and settles with the reply', async () => {
  const { bridge, posted } = page(({ cmd }) => {
    switch (cmd) {
      case 'ok': return JSON.stringify({ ok: [{ n: 1 }] });
      case 'null': return JSON.stringify({ ok: null });
      case 'err': return JSON.stringify({ err: 'Command err not found' });
      case 'resolved': return Promise.resolve(undefined);
      case 'number': return '42';
      default: return Promise.reject(new Error('handler failed'));
    }
  });
  assert.deepEqual(plain(await bridge.invoke('ok', { sql: 'SELECT 1', params: [] })), [{ n: 1 }]);
  assert.equal(await bridge.invoke('null'), null);
  await assert.rejects(bridge.invoke('err'), (e) => e === 'Command err not found');
  await assert.rejects(bridge.invoke('broken'), (e) => e === 'handler failed');
  await assert.rejects(bridge.invoke('resolved'), (e) => e === 'the shell gave no answer');
  await assert.rejects(bridge.invoke('number'), (e) => e === '42');
  await assert.rejects(bridge.invoke('cyclic', (() => { const o = {}; o.o = o; return o; })()),
    (e) => typeof e === 'string' && e.startsWith('TypeError'));
  assert.deepEqual(posted, [
    { cmd: 'ok', args: { sql: 'SELECT 1', params: [] } },
    { cmd: 'null', args: {} },
    { cmd: 'err', args: {} },
    { cmd: 'broken', args: {} },
    { cmd: 'resolved', args: {} },
    { cmd: 'number', args: {} },
  ]);
});

test('callbacks run by id; once-callbacks run once; listeners can be dropped before unlisten', async () => {
  const { bridge } = page(({ cmd }) =>
    JSON.stringify(cmd === 'event:listen' ? { ok: 41 } : { ok: null }));
  const seen = [];
  const many = bridge.transformCallback((r) => seen.push(['many', r]));
  const one = bridge.transformCallback((r) => seen.push(['one', r]), true);
  assert.notEqual(many, one);
  const deliver = (handler, record) =>
    bridge.__deliver(JSON.stringify({ handler, record }));
  deliver(many, 1);
  deliver(one, 2);
  deliver(one, 3);
  deliver(999, 4);

  const handler = bridge.transformCallback((r) => seen.push(['event', r.payload]));
  const id = await bridge.invoke('event:listen', { event: 'archive-changed', target: { kind: 'Any' }, handler });
  assert.equal(id, 41);
  deliver(handler, { event: 'archive-changed', id, payload: null });
  bridge.event.unregisterListener('archive-changed', id);
  deliver(handler, { event: 'archive-changed', id, payload: 'late' });
  assert.deepEqual(seen, [['many', 1], ['one', 2], ['event', null]]);
});

test('the bridge object cannot be replaced or changed by the page', () => {
  const { bridge, window } = page(() => JSON.stringify({ ok: null }));
  assert.throws(() => { 'use strict'; window.__velmorin = {}; }, TypeError);
  assert.throws(() => { 'use strict'; bridge.invoke = null; }, TypeError);
  assert.equal(window.__velmorin, bridge);
  vm.runInNewContext(SOURCE, { window });  // a second install leaves the first
  assert.equal(window.__velmorin, bridge);
});
