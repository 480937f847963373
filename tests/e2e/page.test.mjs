// The page in the real window: the start page of a first start, which imports the shipped sample
// pack, browsing to a tractate and a topic, the two colour schemes and a narrow window (screenshots
// for docs/behaviour.md, in build/e2e/), the status line without a site and after a
// synchronisation with the fake site, and following a tractate in download mode "chosen".
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { sizeLabel } from '../../web/markup.js';
import { bodyRow } from '../support/records.mjs';
import { CALL, RECORD_COMMANDS, openWindow as openApp } from './harness.mjs';
import { NO_SIGNING_KEY, samplePack, shippedArchiveShown } from './packs.mjs';
import { FakeSite, json, routeSync } from './site.mjs';

// Starts the window on a fresh data directory and waits until its start page shows the shipped
// sample pack, imported at the first start; `env` adds to the driver's environment.
async function openWindow(env = {}) {
  const pack = await samplePack();
  const app = await openApp({ env });
  try {
    await shippedArchiveShown(app.driver, pack);
  } catch (error) {
    await app.close();
    throw error;
  }
  return { ...app, pack };
}

// Clicks the element that `selector` finds, as the user would, and waits for the view of `hash`
// titled `title`.
async function follow(driver, selector, hash, title) {
  await driver.click(selector);
  await driver.waitFor(`return location.hash === ${JSON.stringify(hash)}
    && document.querySelector('#view h1') !== null && document.title === ${JSON.stringify(title)}`);
}

// The status line's text: its segments as the page joins them, then its button.
const statusText = (...segments) => `${segments.join(' · ')} סנכרן עכשיו`;
const counts = (d, n) => `${d} מתוך ${n} חבורות במחשב`;

// The status line once a synchronisation has ended (the connection segment is there and none
// runs), and differs from the text `before`: its text and whether its button is disabled.
function statusAfterSync(driver, before = null) {
  return driver.waitFor(`const status = document.getElementById('status');
    const text = status.textContent;
    return text.includes('מחובר') && !text.includes('מסנכרן') && text !== ${JSON.stringify(before)}
      && { text, disabled: status.querySelector('button[data-action="sync"]').disabled };`);
}

describe('the page over the sample archive', { skip: NO_SIGNING_KEY }, () => {
  let window;
  before(async () => {
    window = await openWindow();
  });
  after(async () => window?.close());

  test('the first start: the shipped sample pack imported, its newest articles and the tractate grid', async () => {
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
    const imported = await window.driver.execute(CALL, ['query', {
      sql: "SELECT key, value FROM kv WHERE key IN ('bundled_imported', 'cursor') ORDER BY key", params: [] }]);
    assert.deepEqual(imported, { ok: [
      { key: 'bundled_imported', value: window.pack.created },
      { key: 'cursor', value: window.pack.cursor },
    ] });
    await window.driver.screenshot('start-light.png');
  });

  test('the status line when nothing answers at the site\'s address', async () => {
    const { catalog, bodies } = window.pack;
    assert.deepEqual(await statusAfterSync(window.driver), {
      text: statusText(counts(bodies.length, catalog.length), 'עדכון אחרון 2024-03-20', 'לא מחובר'),
      disabled: false,
    });
  });

  test('to a tractate through the grid, and to a topic through the navigation', async () => {
    const { driver } = window;
    await follow(driver, '#view a[href="#/shas/ketubot"]', '#/shas/ketubot', 'מסכת כתובות');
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

    await follow(driver, '.site-head a[data-nav="topics"]', '#/topics', 'נושאים');
    const topic = encodeURIComponent('חזקה');
    await follow(driver, `#view a[href="#/topics/${topic}"]`, `#/topics/${topic}`, 'חזקה');
    const topicPage = await driver.execute(`return {
      title: document.title,
      line: document.querySelector('#view p.muted').textContent,
      items: document.querySelectorAll('#view .list .item').length,
      button: document.querySelector('#view button[data-action="follow"]'),
    }`);
    assert.deepEqual(topicPage, {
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

describe('the page in the dark colour scheme', { skip: NO_SIGNING_KEY }, () => {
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

  test('failure texts keep a contrast of 4.5:1 on the dark page', async () => {
    const { driver } = window;
    // The classes that the page's failure lines use: a form's field, a message, a self-test row.
    const colours = await driver.execute(`const probe = document.createElement('div');
      probe.innerHTML = '<span class="err">א</span><span class="error">ב</span><span class="fail">ג</span>';
      document.querySelector('#view').append(probe);
      const found = [...probe.children].map((span) => [span.className, getComputedStyle(span).color]);
      probe.remove();
      return { background: getComputedStyle(document.body).backgroundColor, found };`);
    const channel = (c) => (c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
    const luminance = (rgb) => {
      const [r, g, b] = rgb.match(/\d+/g).map((n) => channel(Number(n) / 255));
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const back = luminance(colours.background);
    for (const [name, colour] of colours.found) {
      const [low, high] = [back, luminance(colour)].sort((x, y) => x - y);
      const ratio = (high + 0.05) / (low + 0.05);
      assert.ok(ratio >= 4.5, `.${name}: ${colour} on ${colours.background} is ${ratio.toFixed(2)}:1`);
    }
  });
});

describe('the page against the fake site', { skip: NO_SIGNING_KEY }, () => {
  let site;
  let window;
  let driver;

  // Article 103's body as the site sends it; the sample pack leaves it out.
  const BODY_103 = bodyRow({
    id: 103,
    updated_at: '2024-03-20T12:00:00Z',
    body_html: '<p>מיגו במקום חזקה.</p>',
    body_text: 'מיגו במקום חזקה.',
  });

  before(async () => {
    site = await FakeSite.start();
    // Until a test says otherwise the site cannot be reached: every connection closes unanswered.
    await site.route('GET', '/api/sync/catalog', { drop: true }, { anyQuery: true });
    window = await openWindow({ VELMORIN_SITE: site.origin });
    driver = window.driver;
  });
  after(async () => {
    await window?.close();
    await site?.stop();
  });

  test('the status line: the site unreachable, then synchronised with "סנכרן עכשיו"', async () => {
    const here = counts(window.pack.bodies.length, window.pack.catalog.length);
    const offline = await statusAfterSync(driver);
    assert.deepEqual(offline, { text: statusText(here, 'עדכון אחרון 2024-03-20', 'לא מחובר'), disabled: false });

    await routeSync(site, window.pack);
    await driver.click('#status button[data-action="sync"]');
    assert.deepEqual(await statusAfterSync(driver, offline.text), {
      text: statusText(here, 'סונכרן לפני רגע', 'מחובר'),
      disabled: false,
    });
    const asked = (await site.requests()).map((request) => request.target.split('?')[0]);
    assert.deepEqual(asked.slice(-3), ['/api/sync/catalog', '/api/sync/meta', '/api/sync/bodies']);
  });

  test('following a tractate in download mode "chosen" brings its bodies: the status line\'s counts change', async () => {
    const { pack } = window;
    await routeSync(site, pack);
    await site.route('GET', '/api/sync/bodies?ids=103', json({ rows: [BODY_103] }));

    // The download mode, chosen on the storage page as the user does: a synchronisation follows,
    // which brings nothing, since nothing is chosen yet.
    await follow(driver, '.site-head a[data-nav="storage"]', '#/storage', 'מה במחשב');
    await driver.execute(RECORD_COMMANDS);
    const seen = (await site.requests()).length;
    await driver.click('#view input[name="mode"][value="chosen"]');
    await driver.waitFor(`return window.__answered.includes('sync_now')`);

    await follow(driver, '.site-head a[data-nav="shas"]', '#/shas', 'ש"ס');
    await follow(driver, '#view a[href="#/shas/ketubot"]', '#/shas/ketubot', 'מסכת כתובות');
    const ketubot = pack.catalog.filter((row) => row.masechta === 'ketubot');
    const size = ketubot.reduce((sum, row) => sum + row.size, 0);
    // The follow button, with the status line; `on` is the button's data-on once it is that.
    const followButton = (on) => `const button = document.querySelector('#view button[data-action="follow"]');
      return button !== null && button.dataset.on === ${JSON.stringify(on)}
        && { text: button.textContent, status: document.getElementById('status').textContent };`;
    const unfollowed = await driver.waitFor(followButton('1'));
    assert.deepEqual(unfollowed, {
      text: `עקוב והורד את כל מסכת כתובות (${ketubot.length} חבורות, ${sizeLabel(size)})`,
      status: statusText(counts(pack.bodies.length, pack.catalog.length), 'סונכרן לפני רגע', 'מחובר'),
    });

    // Following starts a synchronisation that brings the tractate's missing body; then the page
    // is rendered again.
    await driver.click('#view button[data-action="follow"]');
    const followed = await driver.waitFor(followButton('0'));
    assert.equal(followed.text, 'הפסק לעקוב אחרי מסכת כתובות');
    assert.deepEqual(await statusAfterSync(driver, unfollowed.status), {
      text: statusText(counts(pack.bodies.length + 1, pack.catalog.length), 'סונכרן לפני רגע', 'מחובר'),
      disabled: false,
    });
    const bodies = (await site.requests())
      .slice(seen)
      .map((request) => request.target)
      .filter((target) => target.startsWith('/api/sync/bodies'));
    assert.deepEqual(bodies, ['/api/sync/bodies?ids=103']);
  });
});
