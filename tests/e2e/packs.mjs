// Archive files for the window's tests: the sample content that the application ships, signed pack
// files written from pack documents with the test tooling, the executable's own import job, and the
// wait for the first-run import of the shipped pack.
import { execFile } from 'node:child_process';
import fs from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';

import { EXE, ROOT, tempDir } from './harness.mjs';

const run = promisify(execFile);
// The test tooling's pack writer, built beside the executable.
const MAKE_PACK = path.join(path.dirname(EXE), 'tests', 'tools', 'make_pack');

// The pack document of the shipped resources/archive.velmorin.
export const SAMPLE = path.join(ROOT, 'resources', 'sample-archive.json');

export async function samplePack() {
  return JSON.parse(await fs.readFile(SAMPLE, 'utf8'));
}

// Writes the pack document `document` as the signed pack file `file` (the development key).
export async function writePack(document, file) {
  const json = `${file}.json`;
  await fs.writeFile(json, JSON.stringify(document));
  try {
    await run(MAKE_PACK, [json, file]);
  } finally {
    await fs.rm(json, { force: true });
  }
}

// Imports the pack document `document` into the archive in `appDir` with the executable's import
// job, before any window opens it. Resolves to the document.
export async function importPack(appDir, document) {
  const scratch = await tempDir();
  try {
    const file = path.join(scratch.dir, 'archive.velmorin');
    await writePack(document, file);
    await run(EXE, ['--import', file, appDir]);
  } finally {
    await scratch.remove();
  }
  return document;
}

// Waits until the start page of a first start shows the shipped pack `pack`: the status line
// counts its essays and the start page lists them (the empty archive's welcome page has no
// section heads).
export function shippedArchiveShown(driver, pack) {
  const counts = `${pack.bodies.length} מתוך ${pack.catalog.length} חבורות במחשב`;
  return driver.waitFor(`return document.getElementById('status').textContent.startsWith(${JSON.stringify(counts)})
    && document.querySelector('#view .section-head') !== null`);
}
