// Archive files for the window's tests: the sample content that the application ships, signed pack
// files written from pack documents with the build's pack tool and key, the executable's own import
// job, and the wait for the first-run import of the shipped pack.
import { execFile } from 'node:child_process';
import { readFileSync } from 'node:fs';
import fs from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';

import { EXE, ROOT, tempDir } from './harness.mjs';

const run = promisify(execFile);
// The build's pack writer, built beside the executable.
const MAKE_PACK = path.join(path.dirname(EXE), 'tools', 'velmorin_make_pack');

// The private key that signs this build's packs, as the build names it: made in the build
// directory, or none when the build was given only the site's public key. Then the build cannot
// sign the sample archive it would ship nor the tests' packs, and the window's tests are skipped,
// with `NO_SIGNING_KEY` as the reason (false when there is a key).
const SIGNING_KEY =
  readFileSync(path.join(path.dirname(EXE), 'tests', 'signing-key.txt'), 'utf8').trim() || null;
export const NO_SIGNING_KEY =
  SIGNING_KEY === null &&
  'skipped: this build verifies packs with the public key it was given (VELMORIN_PACK_PUBLIC_KEY) and has no private half to sign the sample archive and the test packs with';

// The pack document of the archive file that the build signs and ships (build/resources/).
export const SAMPLE = path.join(ROOT, 'resources', 'sample-archive.json');

export async function samplePack() {
  return JSON.parse(await fs.readFile(SAMPLE, 'utf8'));
}

// Writes the pack document in the file `json` as the pack file `file`, signed with the build's key.
export async function signPack(json, file) {
  await run(MAKE_PACK, ['--key', SIGNING_KEY, json, file]);
}

// Writes the pack document `document` as the pack file `file`, signed with the build's key.
export async function writePack(document, file) {
  const json = `${file}.json`;
  await fs.writeFile(json, JSON.stringify(document));
  try {
    await signPack(json, file);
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

// A body of about `size` characters: paragraphs, a footnote in every tenth, headings.
export function longBody(size) {
  const words = 'מיגו במקום חזקה ויש להקשות על דבריהם ומתרץ בדרך אחרת וכך נראה להלכה '.repeat(6);
  const parts = [];
  let length = 0;
  for (let i = 1; length < size; i++) {
    let part = i % 100 === 1 ? `<h2>פרק ${i}</h2>` : i % 50 === 1 ? `<h3>סעיף ${i}</h3>` : '';
    const note =
      i % 10 === 0
        ? `<span class="fn"><input type="checkbox" id="fn-${i}"><label for="fn-${i}">${i}</label>` +
          `<span class="fn-body">עיין בתוספות ${i}.</span></span>`
        : '';
    part += `<p>${words}${note} סוף.</p>`;
    parts.push(part);
    length += part.length;
  }
  return parts.join('');
}
