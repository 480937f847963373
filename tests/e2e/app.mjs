// The application's window over an archive written for the test, driven as a user drives it.
import { writeArchive } from './archive.mjs';
import { Driver, startXvfb, tempDir } from './harness.mjs';

// The application's data directory under XDG_DATA_HOME.
const DATA = 'org.velmorin.Velmorin';

// Starts the window over the archive that `archive` (the options of `writeArchive`) describes,
// and waits for the start page, the status line and the fonts. `env` adds to the driver's
// environment. Resolves to the pack document, the driver and `close()`.
export async function openWindow({ env = {}, archive = {} } = {}) {
  const xvfb = await startXvfb();
  const data = await tempDir();
  const pack = await writeArchive(`${data.dir}/${DATA}`, archive);
  const driver = await Driver.start({
    ...process.env,
    DISPLAY: xvfb.display,
    XDG_DATA_HOME: data.dir,
    VELMORIN_AUTOMATION: '1',
    ...env,
  });
  await driver.newSession();
  await driver.waitFor(`return document.querySelector('#view .section') !== null
    && document.getElementById('status').textContent.includes('סנכרן עכשיו')
    && document.fonts.status === 'loaded'`);
  return {
    pack,
    driver,
    async close() {
      await driver.stop();
      await xvfb.stop();
      await data.remove();
    },
  };
}

// The WebDriver id of the element that `selector` finds.
export async function element(driver, selector) {
  const found = await driver.request('POST', `/session/${driver.session}/element`, {
    using: 'css selector',
    value: selector,
  });
  return Object.values(found)[0];
}

// Clicks the element that `selector` finds, as the user would.
export async function click(driver, selector) {
  const id = await element(driver, selector);
  await driver.request('POST', `/session/${driver.session}/element/${id}/click`, {});
}

// Clicks the element that `selector` finds and waits for the view of `hash`.
export async function follow(driver, selector, hash) {
  await click(driver, selector);
  await driver.waitFor(`return location.hash === ${JSON.stringify(hash)}
    && document.querySelector('#view h1') !== null`);
}
