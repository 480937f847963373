// The keyboard in the real window: a download mode chosen with an arrow key, Enter on a follow
// button and on a keep button. Each of these actions writes its view anew; the focus returns to
// the control the reader used, with its visible mark, and does not fall to the document.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { KEY, PATIENCE_MS, RECORD_COMMANDS, openWindow } from './harness.mjs';
import { NO_SIGNING_KEY, importPack, samplePack } from './packs.mjs';

describe('the keyboard', { skip: NO_SIGNING_KEY }, () => {
  let window;
  let driver;

  before(async () => {
    window = await openWindow({ prepare: async (appDir) => importPack(appDir, await samplePack()) });
    driver = window.driver;
  });
  after(() => window?.close());

  test('focus returns, with its mark, to the control whose action wrote the view', async () => {
    const cases = [
      // route, the control focused, the key, the command, the control that has the focus after
      ['#/storage', 'input[name="mode"][value="all"]', KEY.ARROW_DOWN, 'set_download_mode', 'input[name="mode"][value="chosen"]:checked'],
      ['#/storage', 'button[data-action="follow"][data-on="1"]', KEY.ENTER, 'set_wanted', 'button[data-action="follow"][data-on="0"]'],
      ['#/chabura/101', 'button[data-action="keep"]', KEY.ENTER, 'set_wanted', 'button[data-action="unkeep"]'],
    ];
    for (const [route, control, key, command, focused] of cases) {
      await driver.execute(`location.hash = ${JSON.stringify(route)}; return null`);
      await driver.waitFor(`return location.hash === ${JSON.stringify(route)}
        && document.querySelector(${JSON.stringify(control)}) !== null`, PATIENCE_MS);
      await driver.execute(RECORD_COMMANDS);
      const name = await driver.execute(`const control = document.querySelector(arguments[0]);
        control.focus();
        return control.dataset.value ?? control.dataset.id ?? control.value;`, [control]);
      await driver.press([key]);
      // The command and the synchronisation it starts have answered, and the focus stands on the
      // control in the view written anew.
      const state = await driver.waitFor(`const active = document.activeElement;
        const done = window.__answered.includes(${JSON.stringify(command)})
          && window.__answered.includes('sync_now');
        return done && active.matches(${JSON.stringify(focused)}) && active.isConnected
          && active.matches(':focus-visible') && (active.dataset.value ?? active.dataset.id ?? active.value);`, PATIENCE_MS)
        .catch(async (error) => {
          const seen = await driver.execute(`const active = document.activeElement;
            return [active.outerHTML.slice(0, 120), active.matches(':focus-visible'), window.__answered.join(' ')]`);
          throw new Error(`${route} ${control}: ${JSON.stringify(seen)}`, { cause: error });
        });
      assert.equal(state, command === 'set_download_mode' ? 'chosen' : name, `${route} ${control}`);
    }
  });
});
