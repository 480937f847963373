// The tests' fake site (tests/fake_site/fake_site.py) driven from Node: a real HTTP/1.1 server on
// 127.0.0.1 that answers as each test scripts it and records every request it receives. One
// command at a time: each call waits for the site's one-line answer before the next is sent.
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
    site.port = port;
    site.origin = `http://127.0.0.1:${port}`;
    return site;
  }

  constructor(child) {
    this.child = child;
    this.lines = readline.createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  }

  async reply() {
    const { value, done } = await this.lines.next();
    if (done) throw new Error('the fake site ended');
    return JSON.parse(value);
  }

  async command(command) {
    this.child.stdin.write(`${JSON.stringify(command)}\n`);
    return this.reply();
  }

  // Scripts the answers to `method` requests of `path`, whatever their query: one answer object,
  // or a list used in turn, the last one repeating (keys as fake_site.py documents them).
  route(method, path, answers) {
    return this.command({ op: 'route', method, path, answers: [answers].flat() });
  }

  // Everything received so far, in order.
  async requests() {
    return (await this.command({ op: 'requests' })).requests;
  }

  // The targets (path and query) of the requests received so far, decoded.
  async targets() {
    return (await this.requests()).map((r) => decodeURIComponent(r.target));
  }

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

// A JSON answer with status 200.
export const json = (value) => ({ status: 200, headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(value) });
