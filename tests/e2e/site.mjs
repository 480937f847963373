// The fake site (tests/fake_site/fake_site.py) for the window's tests: a real HTTP/1.1 server on
// 127.0.0.1, scripted by JSON lines on its standard input, that records every request it receives.
// One command at a time: each waits for its one reply line.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import path from 'node:path';
import readline from 'node:readline';

import { ROOT } from './harness.mjs';

const SCRIPT = path.join(ROOT, 'tests', 'fake_site', 'fake_site.py');

export class FakeSite {
  // Starts the site on a free port.
  static async start() {
    const child = spawn('python3', [SCRIPT], { stdio: ['pipe', 'pipe', 'inherit'] });
    const site = new FakeSite(child);
    const { port } = await site.reply();
    site.origin = `http://127.0.0.1:${port}`;
    return site;
  }

  constructor(child) {
    this.child = child;
    this.lines = readline.createInterface({ input: child.stdout })[Symbol.asyncIterator]();
    this.queue = Promise.resolve();
    this.origin = null;
  }

  async reply() {
    const { value, done } = await this.lines.next();
    if (done) throw new Error('the fake site ended');
    return JSON.parse(value);
  }

  // Sends one command and resolves to its reply.
  command(command) {
    const call = this.queue.then(() => {
      this.child.stdin.write(`${JSON.stringify(command)}\n`);
      return this.reply();
    });
    this.queue = call.catch(() => {});
    return call;
  }

  // Scripts the answers to `method` requests of `target` (path and query exactly), or, when
  // `target` holds no "?" and `anyQuery` is set, of that path whatever its query. `answers` is one
  // answer or a list used in turn, the last repeating (the keys of fake_site.py).
  route(method, target, answers, { anyQuery = false } = {}) {
    return this.command({ op: 'route', method, [anyQuery ? 'path' : 'target']: target, answers });
  }

  // Every request received so far, in order.
  async requests() {
    return (await this.command({ op: 'requests' })).requests;
  }

  // Forgets the routes and the requests.
  reset() {
    return this.command({ op: 'reset' });
  }

  async stop() {
    if (this.child.exitCode !== null) return;
    const exited = once(this.child, 'exit');
    this.child.stdin.end(`${JSON.stringify({ op: 'stop' })}\n`);
    await exited;
  }
}

// An answer with JSON `value` as its body.
export const json = (value, status = 200) => ({
  status,
  headers: { 'content-type': 'application/json' },
  body: JSON.stringify(value),
});

// The fields and files of a recorded multipart request: { fields: {name: text}, files: [{ name,
// filename, type, sha256 }] }, in the order of the body.
export function multipart(request) {
  if (!request.multipart) throw new Error(request.multipart_error ?? 'not a multipart request');
  const fields = {};
  const files = [];
  for (const part of request.multipart.parts) {
    if (part.filename === null) fields[part.name] = Buffer.from(part.data_b64, 'base64').toString('utf8');
    else files.push({ name: part.name, filename: part.filename, type: part.type, sha256: part.sha256 });
  }
  return { fields, files };
}

// Scripts the answers of a synchronisation with a site whose catalogue is the pack document
// `pack`'s, unchanged since the pack: no changed rows, the same ids and cursor, the pack's topics
// and abbreviations, and no bodies for whatever ids are asked.
export async function routeSync(site, pack) {
  await site.route('GET', '/api/sync/catalog', json({ version: 2, cursor: pack.cursor, rows: [], ids: pack.ids }), {
    anyQuery: true,
  });
  await site.route('GET', '/api/sync/meta', json(pack.meta));
  await site.route('GET', '/api/sync/bodies', json({ rows: [] }), { anyQuery: true });
}
