// The application installed as a desktop application (`cmake --install build --prefix P`): what
// goes where, the desktop entry and metainfo as the desktop's own validators see them, and the
// installed executable in a window, which finds the shipped archive among its installed resources
// and its icon in the desktop's icon theme.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { promisify } from 'node:util';

import { CALL, EXE, openWindow, tempDir } from './harness.mjs';
import { NO_SIGNING_KEY, samplePack, shippedArchiveShown } from './packs.mjs';

const run = promisify(execFile);

// Every file under `dir`, as paths relative to it, sorted.
async function filesUnder(dir) {
  const entries = await fs.readdir(dir, { recursive: true, withFileTypes: true });
  return entries
    .filter((e) => e.isFile())
    .map((e) => path.relative(dir, path.join(e.path, e.name)))
    .sort();
}

// The sizes ("WxH") of the icons that the application's window hands the desktop
// (_NET_WM_ICON). GDK's hidden leader window carries the same name and no icon.
async function windowIconSizes(display) {
  const { stdout: tree } = await run('xwininfo', ['-display', display, '-root', '-tree']);
  for (const [, id] of tree.matchAll(/^\s*(0x[0-9a-f]+) "Velmorin"/gm)) {
    const { stdout } = await run('xprop', ['-display', display, '-id', id, '_NET_WM_ICON']);
    const sizes = [...stdout.matchAll(/Icon \((\d+) x (\d+)\)/g)].map(([, w, h]) => `${w}x${h}`);
    if (sizes.length > 0) return sizes;
  }
  return [];
}

describe('the installed application', () => {
  let prefix;
  let exe;

  before(async () => {
    prefix = await tempDir('velmorin-install-');
    await run('cmake', ['--install', path.dirname(EXE), '--prefix', prefix.dir]);
    exe = path.join(prefix.dir, 'bin', 'velmorin');
  });
  after(async () => prefix?.remove());

  test('the executable, the shipped archive, the icons, the desktop entry and the metainfo', async () => {
    const icon = (size) => `share/icons/hicolor/${size}/apps/org.velmorin.Velmorin.png`;
    assert.deepEqual(await filesUnder(prefix.dir), [
      'bin/velmorin',
      'share/applications/org.velmorin.Velmorin.desktop',
      icon('128x128'),
      icon('256x256'),
      icon('32x32'),
      'share/metainfo/org.velmorin.Velmorin.metainfo.xml',
      ...(NO_SIGNING_KEY ? [] : ['share/velmorin/archive.velmorin']),
    ]);
    for (const size of [32, 128, 256]) {
      const png = await fs.readFile(path.join(prefix.dir, icon(`${size}x${size}`)));
      // The PNG signature, then the IHDR chunk's width and height.
      assert.equal(png.subarray(1, 4).toString(), 'PNG');
      assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [size, size]);
    }

    const entry = path.join(prefix.dir, 'share/applications/org.velmorin.Velmorin.desktop');
    assert.deepEqual(await run('desktop-file-validate', [entry]), { stdout: '', stderr: '' });
    const lines = (await fs.readFile(entry, 'utf8')).split('\n');
    assert.ok(lines.includes(`Exec=${exe}`));
    assert.ok(lines.includes('Icon=org.velmorin.Velmorin'));
    // Exits with a failure status on any error or warning.
    await run('appstreamcli', [
      'validate', '--no-net', path.join(prefix.dir, 'share/metainfo/org.velmorin.Velmorin.metainfo.xml'),
    ]);
  });

  // The window test's first start, on the installed copy: nothing is beside it but what was
  // installed, so the archive can only come from share/velmorin/.
  test('its first start imports the shipped archive from the installed resources, and its window carries the installed icon', { skip: NO_SIGNING_KEY }, async () => {
    const pack = await samplePack();
    const share = path.join(prefix.dir, 'share');
    const app = await openWindow({ binary: exe, env: { XDG_DATA_DIRS: `${share}:/usr/share` } });
    try {
      await shippedArchiveShown(app.driver, pack);
      const imported = await app.driver.execute(CALL, ['query', {
        sql: "SELECT value FROM kv WHERE key = 'bundled_imported'", params: [] }]);
      assert.deepEqual(imported, { ok: [{ value: pack.created }] });
      // Found in the icon theme by the application identifier: GTK hands the desktop the sizes it
      // picks from the installed ones.
      assert.ok((await windowIconSizes(app.display)).includes('128x128'));
    } finally {
      await app.close();
    }
  });

  test('where the desktop has no icon of it, the window keeps the built-in 32 × 32 picture', async () => {
    const app = await openWindow({ binary: exe, env: { XDG_DATA_DIRS: '/usr/share' } });
    try {
      assert.deepEqual(await windowIconSizes(app.display), ['32x32']);
    } finally {
      await app.close();
    }
  });
});
