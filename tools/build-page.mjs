// node tools/build-page.mjs OUT_DIR KEY_FILE
//
// Builds the page into OUT_DIR, which becomes the embedded asset table: the script modules bundled
// into one module, the style sheet with the six font faces it names (the Hebrew subsets, WOFF2 and
// WOFF, taken from the font packages), every one named with a hash of its content under "/assets/",
// and `index.html` rewritten to name the script and the sheet by those names. Writes the script's
// key ("/assets/index-HASH.js") into KEY_FILE last, so that a failed build leaves no key behind.
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import * as esbuild from 'esbuild';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const WEB = path.join(ROOT, 'web');

// The names by which the source document refers to the two bundles.
const SCRIPT_REF = '/assets/index.js';
const SHEET_REF = '/assets/index.css';

// Builds the page into `outDir` (emptied first); returns the keys of the script and the sheet.
export async function buildPage(outDir) {
  await fs.rm(outDir, { recursive: true, force: true });
  const result = await esbuild.build({
    absWorkingDir: ROOT,
    entryPoints: [path.join(WEB, 'router.js'), path.join(WEB, 'style.css')],
    bundle: true,
    format: 'esm',
    target: 'es2022',
    minify: true,
    legalComments: 'none',
    charset: 'utf8',
    outdir: outDir,
    entryNames: 'assets/index-[hash]',
    assetNames: 'assets/[name]-[hash]',
    publicPath: '/',
    loader: { '.woff2': 'file', '.woff': 'file' },
    metafile: true,
    logLevel: 'warning',
  });

  const keys = Object.keys(result.metafile.outputs).map(
    (file) => '/' + path.relative(outDir, path.resolve(ROOT, file)).split(path.sep).join('/'),
  );
  const script = keys.find((key) => key.endsWith('.js'));
  const sheet = keys.find((key) => key.endsWith('.css'));

  const source = await fs.readFile(path.join(WEB, 'index.html'), 'utf8');
  for (const ref of [SCRIPT_REF, SHEET_REF]) {
    if (source.split(`"${ref}"`).length !== 2) {
      throw new Error(`web/index.html must name "${ref}" exactly once`);
    }
  }
  const html = source.replace(`"${SCRIPT_REF}"`, `"${script}"`).replace(`"${SHEET_REF}"`, `"${sheet}"`);
  await fs.writeFile(path.join(outDir, 'index.html'), html);
  return { script, sheet, files: ['/index.html', ...keys] };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const [outDir, keyFile] = process.argv.slice(2);
  if (!outDir || !keyFile) {
    console.error('usage: node tools/build-page.mjs OUT_DIR KEY_FILE');
    process.exit(2);
  }
  try {
    await fs.rm(keyFile, { force: true });
    const { script } = await buildPage(path.resolve(outDir));
    await fs.writeFile(keyFile, script);
  } catch (error) {
    console.error(`build-page: ${error.message}`);
    process.exit(1);
  }
}
