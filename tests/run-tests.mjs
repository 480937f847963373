// Runs the test files (*.test.mjs) of one folder under Node's test runner, at most N files at a
// time, and exits non-zero when one fails: `node tests/run-tests.mjs <folder> [N]`. The same on
// every Node.js the project supports: Node 18 (Debian 12's own) has the runner's `concurrency`
// option but not the `--test-concurrency` flag that Node 20.10 added.
import { readdirSync } from 'node:fs';
import path from 'node:path';
import { run } from 'node:test';
import { spec, tap } from 'node:test/reporters';

const [folder, concurrency = '1'] = process.argv.slice(2);
if (!folder || !/^[1-9][0-9]*$/.test(concurrency)) {
  console.error('usage: node tests/run-tests.mjs <folder> [files at a time]');
  process.exit(2);
}

const files = readdirSync(folder)
  .filter((name) => name.endsWith('.test.mjs'))
  .sort()
  .map((name) => path.resolve(folder, name));

// The reporter that `node --test` itself picks: a readable one on a terminal, else TAP.
const stream = run({ files, concurrency: Number(concurrency) });
stream.on('test:fail', () => {
  process.exitCode = 1;
});
stream.compose(process.stdout.isTTY ? new spec() : tap).pipe(process.stdout);
