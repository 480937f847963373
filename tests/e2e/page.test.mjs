// The page in the real window over an archive of the sample content: the start page, browsing to
// a tractate and a topic, the two colour schemes and a narrow window (screenshots for the README in
// build/e2e/), and what still waits for the back end's commands and the article page.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { writeArchive } from './archive.mjs';
import { openWindow as openApp } from './harness.mjs';

// Starts the window over the sample archive; `env` adds to the driver's environment.
async function openWindow(env = {}) {
  const app = await openApp({ env, prepare: (dir) => writeArchive(dir) });
  await app.driver.waitFor(`return document.querySelector('#view .section') !== null`);
  return { ...app, pack: app.prepared };
}

// Clicks the element that `selector` finds, as the user would, and waits for the view of `hash`.
async function follow(driver, selector, hash) {
  await driver.click(selector);
  await driver.waitFor(`return location.hash === ${JSON.stringify(hash)}
    && document.querySelector('#view h1') !== null`);
}

describe('the page over the sample archive', () => {
  let window;
  before(async () => {
    window = await openWindow();
  });
  after(async () => window?.close());

  test('the start page: the newest articles and the tractate grid', async () => {
    const page = await window.driver.execute(`return {
      title: document.title,
      heads: [...document.querySelectorAll('#view .section-head h2')].map((h) => h.textContent),
      newest: [...document.querySelectorAll('#view .list .t')].map((a) => a.getAttribute('href')),
      counted: [...document.querySelectorAll('#view .shas a:not(.none)')].map((a) => a.textContent),
      status: document.getElementById('status').textContent.split(' · ')[0],
      font: getComputedStyle(document.querySelector('#view .t')).fontFamily.split(',')[0],
    }`);
    const { catalog, bodies } = window.pack;
    const dated = catalog.filter((a) => a.published_at).sort((a, b) => b.published_at.localeCompare(a.published_at));
    assert.deepEqual(page.title, 'Velmorin');
    assert.deepEqual(page.heads, ['חדש במאגר', 'הש"ס']);
    assert.deepEqual(page.newest, dated.slice(0, 10).map((a) => `#/chabura/${a.id}`));
    assert.deepEqual(page.counted, ['ברכות2', 'שבת1', 'פסחים1', 'כתובות5', 'בבא קמא1', 'בבא מציעא1']);
    assert.equal(page.status, `${bodies.length} מתוך ${catalog.length} חבורות במחשב`);
    assert.equal(page.font, '"Frank Ruhl Libre"');
    await window.driver.screenshot('start-light.png');
  });

  test('to a tractate through the grid, and to a topic through the navigation', async () => {
    const { driver } = window;
    await follow(driver, '#view a[href="#/shas/ketubot"]', '#/shas/ketubot');
    const tractate = await driver.execute(`return {
      title: document.title,
      line: document.querySelector('#view p.muted').textContent,
      groups: [...document.querySelectorAll('#view .daf h2')].map((h) => h.textContent),
      current: document.querySelector('[aria-current=page]').dataset.nav,
    }`);
    assert.deepEqual(tractate, {
      title: 'מסכת כתובות',
      line: 'סדר נשים · 5 חבורות',
      groups: ['כללי', 'דף יב ע״ב', 'דף טז ע״א'],
      current: 'shas',
    });

    await follow(driver, '.site-head a[data-nav="topics"]', '#/topics');
    await follow(driver, `#view a[href="#/topics/${encodeURIComponent('חזקה')}"]`, `#/topics/${encodeURIComponent('חזקה')}`);
    const topic = await driver.execute(`return {
      title: document.title,
      line: document.querySelector('#view p.muted').textContent,
      items: document.querySelectorAll('#view .list .item').length,
      button: document.querySelector('#view button[data-action="follow"]'),
    }`);
    assert.deepEqual(topic, {
      title: 'חזקה',
      line: '3 חבורות · חיפוש המילים בתוך החבורות',
      items: 3,
      button: null,
    });
    await driver.screenshot('topic-light.png');
  });

  test('a window 500 pixels wide: the narrow layout', async () => {
    const { driver } = window;
    await driver.execute(`location.hash = '#/'; return null`);
    await driver.waitFor(`return document.querySelector('#view .section') !== null`);
    await driver.request('POST', `/session/${driver.session}/window/rect`, { width: 500, height: 820 });
    await driver.waitFor(`return innerWidth === 500`);
    const size = await driver.execute(`return getComputedStyle(document.body).fontSize`);
    assert.equal(size, '16px');
    await driver.screenshot('start-500.png');
  });
});

describe('the page in the dark colour scheme', () => {
  let window;
  before(async () => {
    window = await openWindow({ GTK_THEME: 'Adwaita:dark' });
  });
  after(async () => window?.close());

  test('light text on a dark page, filled buttons light with dark text', async () => {
    const { driver } = window;
    const colours = await driver.execute(`const style = (e) => getComputedStyle(e);
      return {
        dark: matchMedia('(prefers-color-scheme: dark)').matches,
        body: [style(document.body).color, style(document.body).backgroundColor],
        button: [style(document.querySelector('.search button')).color,
          style(document.querySelector('.search button')).backgroundColor],
      }`);
    assert.deepEqual(colours, {
      dark: true,
      body: ['rgb(230, 230, 230)', 'rgb(21, 21, 21)'],
      button: ['rgb(21, 21, 21)', 'rgb(230, 230, 230)'],
    });
    await driver.screenshot('start-dark.png');
  });
});

describe('what waits for the back end and the article page', () => {
  const WAITS_FOR_COMMANDS = 'the back end does not serve set_wanted, set_download_mode and sync_now yet';
  test('following a tractate in mode "chosen" changes the status line\'s counts', { skip: WAITS_FOR_COMMANDS });
  test('the status line when the site is unreachable, and after a synchronisation with the fake site', {
    skip: WAITS_FOR_COMMANDS,
  });
  test('the start page with the shipped sample pack on the first start', {
    skip: 'the first-run import of resources/archive.velmorin and the pack tool that makes it have not landed',
  });
});
