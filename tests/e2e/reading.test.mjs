// Reading and searching in the real window against the fake site: an article whose body is
// downloaded when it is opened, a source fetched once and then read from the cache without a
// network, searches by folio and by words with a tractate filter and a second page, printing, a
// click to an article that waits for a synchronisation and still ends on that article, and a stored
// body that cannot act as the page. Screenshots go to build/e2e/.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { bodyRow, catalogRow } from '../support/records.mjs';
import { RECORD_COMMANDS, openWindow } from './harness.mjs';
import { NO_SIGNING_KEY, importPack, samplePack } from './packs.mjs';
import { FakeSite, json } from './site.mjs';

const ANY_QUERY = Object.freeze({ anyQuery: true });
const KETUBOT_WORDS = Array.from({ length: 25 }, (_, i) => 301 + i);
const BERAKHOT_WORDS = [331, 332, 333];
const UNSAFE = 340;

// The sample content with 25 articles on Ketubot and 3 on Berakhot whose titles hold the word
// ספיקא, and one article whose stored body tries to act as the page.
async function readingPack() {
  const pack = await samplePack();
  const article = (id, title, masechta, day) => catalogRow({
    id, title, masechta, published_at: `2024-05-${String(day).padStart(2, '0')}T00:00:00Z`,
    updated_at: '2024-05-01T00:00:00Z', size: 1000,
  });
  KETUBOT_WORDS.forEach((id, i) => pack.catalog.push(article(id, `ספק ספיקא בכתובות ${i + 1}`, 'ketubot', i + 1)));
  BERAKHOT_WORDS.forEach((id, i) => pack.catalog.push(article(id, `ספיקא בברכות ${i + 1}`, 'berakhot', i + 1)));
  pack.catalog.push(article(UNSAFE, 'גוף שמנסה לפעול', null, 28));
  pack.bodies.push(bodyRow({
    id: UNSAFE,
    updated_at: '2024-05-01T00:00:00Z',
    body_html:
      '<p>פתיחה</p><img src="x" onerror="window.__ran = true">' +
      '</div></article><button id="inner" data-action="discard" data-id="1">ביטול</button>' +
      '<dialog id="source-dlg" open>מזויף</dialog><p id="after">סוף</p>',
    body_text: 'פתיחה סוף',
  }));
  pack.ids = pack.catalog.map((row) => row.id);
  return pack;
}

// The body of article 103 as the site sends it: three headings, a footnote, one source.
const BODY_103 = bodyRow({
  id: 103,
  updated_at: '2024-03-20T12:00:00Z',
  body_html:
    '<p>מיגו במקום חזקה.</p><h2>הסברא</h2><p>מיגו<span class="fn"><input type="checkbox" id="fn-103-1">' +
    '<label for="fn-103-1">1</label><span class="fn-body">עיין בתוספות.</span></span> הוא כח.</p>' +
    '<h3>קושיא</h3><p>ויש להקשות.</p><h2>להלכה</h2><p>כך נראה.</p>',
  body_text: 'מיגו במקום חזקה. הסברא מיגו 1 הוא כח. קושיא ויש להקשות. להלכה כך נראה.',
  refs: [{ ref: 'Ketubot 16a', source_text: 'כתובות טז ע״א', is_main: 1 }],
});

// The targets (path and query, decoded) of the requests that `site` has received.
const targets = async (site) => (await site.requests()).map((request) => decodeURIComponent(request.target));

// Whether the back end serves `cmd`: its answer to a call that changes nothing.
const SERVED = `const [cmd, args] = arguments;
return window.__velmorin.invoke(cmd, args).then(() => true, (error) => String(error));`;

describe('reading and searching against the fake site', { skip: NO_SIGNING_KEY }, () => {
  let site;
  let window;
  let driver;

  // Opens the route `hash` and waits for its view (its heading) to be written.
  async function open(hash, ready = `document.querySelector('#view h1') !== null`) {
    await driver.execute(`location.hash = ${JSON.stringify(hash)}; return null`);
    await driver.waitFor(`return location.hash === ${JSON.stringify(hash)} && ${ready}`);
  }

  // Clicks the element that `selector` finds and waits for the view of `hash`.
  async function follow(selector, hash) {
    await driver.click(selector);
    await driver.waitFor(`return location.hash === ${JSON.stringify(hash)}
      && document.querySelector('#view h1') !== null`);
  }

  // Types `text` into the header's emptied search box and submits it.
  async function searchFor(text) {
    await driver.execute(`document.getElementById('q').value = ''; return null`);
    await driver.type('#q', text);
    const hash = `#/search?${new URLSearchParams({ q: text })}`;
    await follow('.site-head form.search button', hash);
    await driver.waitFor(`return document.querySelector('#view .count') !== null`);
    return hash;
  }

  before(async () => {
    site = await FakeSite.start();
    const pack = await readingPack();
    // Imported before the first start, so the shipped pack is not.
    window = await openWindow({
      env: { VELMORIN_SITE: site.origin },
      prepare: (dir) => importPack(dir, pack),
    });
    driver = window.driver;
  });
  after(async () => {
    await window?.close();
    await site?.stop();
  });

  test('an article whose body is missing is downloaded and shown; unreachable, a notice', async (t) => {
    const served = await driver.execute(SERVED, ['download', { ids: [] }]);
    if (served !== true) return t.skip(`the back end does not serve download yet (${served})`);

    await site.route('GET', '/api/sync/bodies', json({ rows: [BODY_103] }), ANY_QUERY);
    await open('#/chabura/103', `document.querySelector('#view .prose') !== null`);
    const page = await driver.execute(`return {
      title: document.title,
      toc: [...document.querySelectorAll('#view .toc li')].map((li) => li.className + ':' + li.textContent),
      heads: [...document.querySelectorAll('#view .prose h2, #view .prose h3')].map((h) => h.id),
      notice: document.querySelector('#view .notice'),
      actions: [...document.querySelectorAll('#view .article-actions > *')].map((e) => e.dataset.action || e.textContent),
      sources: [...document.querySelectorAll('#view .sources button')].map((b) => b.dataset.ref),
    }`);
    assert.deepEqual(page, {
      title: 'מיגו במקום חזקה',
      toc: [':הסברא', 'sub:קושיא', ':להלכה'],
      heads: ['s-1', 's-2', 's-3'],
      notice: null,
      actions: ['print', 'share', 'הערה על החבורה'],
      sources: ['Ketubot 16a'],
    });
    assert.ok((await targets(site)).includes('/api/sync/bodies?ids=103'));
    await driver.screenshot('article-downloaded.png');

    // The site cannot be reached: the page says why the body is not there.
    await site.route('GET', '/api/sync/bodies', { drop: true }, ANY_QUERY);
    await open('#/chabura/106', `document.querySelector('#view .notice') !== null`);
    const notice = await driver.execute(`return document.querySelector('#view .notice').textContent`);
    assert.equal(notice, 'החבורה הזאת לא במחשב (אין חיבור לאתר). היא תיפתח כשתהיה רשת, או אחרי ייבוא של קובץ מאגר חדש.');
  });

  test('printing: the shell prints, and on paper the footnotes are open and the controls gone', async () => {
    await open('#/chabura/101', `document.querySelector('#view .prose') !== null`);
    await driver.execute(RECORD_COMMANDS);
    await driver.click('#view [data-action="print"]');
    await driver.waitFor(`return window.__sent.includes('webview:print')`);

    // The print rules of the style sheet, applied to the screen for a moment.
    const printed = await driver.execute(`const rules = [...document.styleSheets]
        .flatMap((sheet) => [...sheet.cssRules])
        .filter((rule) => rule.media && [...rule.media].includes('print'))
        .flatMap((rule) => [...rule.cssRules].map((inner) => inner.cssText));
      const display = (selector) => getComputedStyle(document.querySelector(selector)).display;
      const shown = () => ['.fn-body', '.toc', '.article-actions', '.site-head', '.site-foot', '.prose', '.responses']
        .map((selector) => display(selector));
      const before = shown();
      const style = document.createElement('style');
      style.textContent = rules.join('\\n');
      document.head.append(style);
      const after = shown();
      style.remove();
      return { before, after };`);
    assert.deepEqual(printed, {
      before: ['none', 'block', 'flex', 'grid', 'flex', 'block', 'grid'],
      after: ['block', 'none', 'none', 'none', 'none', 'block', 'grid'],
    });
  });

  test('a source: fetched from the site, then read from the cache without a network', async () => {
    const text = ['פסקה ראשונה', 'פסקה <שנייה> & אחרונה'];
    await site.route('GET', '/api/source', json({ text, he: 'כתובות יב ב' }), ANY_QUERY);
    await open('#/chabura/101', `document.querySelector('#view .sources') !== null`);
    const shown = `const dialog = document.getElementById('source-dlg');
      const paragraphs = [...dialog.querySelectorAll('.source-text p')].map((p) => p.textContent);
      return dialog.open && (paragraphs.length > 0 || !dialog.querySelector('.source-text').textContent.endsWith('…'))
        && { title: dialog.querySelector('.source-title').textContent, paragraphs,
             text: dialog.querySelector('.source-text').textContent }`;
    const close = async () => {
      await driver.click('#source-dlg [data-action="close-dlg"]');
      await driver.waitFor(`return !document.getElementById('source-dlg').open`);
    };

    await driver.click('#view .sources [data-ref="Ketubot 12b"]');
    const fetched = await driver.waitFor(shown);
    assert.deepEqual(fetched, { title: 'כתובות יב ע״ב', paragraphs: text, text: text.join('') });
    await driver.screenshot('article-source.png');
    await close();

    // No network from here on: the cached source opens all the same, an uncached one cannot.
    await site.route('GET', '/api/source', { drop: true }, ANY_QUERY);
    await driver.click('#view .sources [data-ref="Ketubot 12b"]');
    assert.deepEqual(await driver.waitFor(shown), fetched);
    await close();
    const asked = (await targets(site)).filter((target) => target.startsWith('/api/source'));
    assert.deepEqual(asked, ['/api/source?ref=Ketubot 12b']);

    // The view of 101 also has sources: wait for 105's own.
    await open('#/chabura/105', `document.querySelector('#view .sources [data-ref="Berakhot 2a"]') !== null`);
    await driver.click('#view .sources [data-ref="Berakhot 2a"]');
    assert.deepEqual(await driver.waitFor(shown), {
      title: 'ברכות ב ע״א',
      paragraphs: [],
      text: 'המקור הזה לא נפתח עדיין במחשב, ואין רשת.',
    });
    await close();
  });

  test('a search by folio from the header: the citing articles first, and the site\'s extra results', async () => {
    await site.route('GET', '/api/search', json({ hits: [101, 9001, 9002, 9001].map((id) => ({ article: { id } })) }), ANY_QUERY);
    const hash = await searchFor('כתובות יב');
    await driver.waitFor(`return document.querySelector('#view .site-more').textContent !== ''`);
    const page = await driver.execute(`return {
      hash: location.hash,
      title: document.title,
      count: document.querySelector('#view .count').textContent,
      items: [...document.querySelectorAll('#view .list .t')].map((a) => Number(a.getAttribute('href').split('/')[2])),
      more: document.querySelector('#view .site-more').textContent,
    }`);
    // Every stored body that cites the folio, its main source first, newest first.
    const pack = window.prepared;
    const published = new Map(pack.catalog.map((a) => [a.id, a.published_at ?? '']));
    const citing = pack.bodies
      .filter((b) => b.refs.some((r) => ['Ketubot 12', 'Ketubot 12a', 'Ketubot 12b'].includes(r.ref)))
      .sort((x, y) => published.get(y.id).localeCompare(published.get(x.id)))
      .map((b) => b.id);
    assert.equal(page.hash, hash);
    assert.equal(page.title, 'חיפוש: כתובות יב');
    assert.deepEqual(page.items.slice(0, citing.length), citing);
    assert.equal(page.count, `${page.items.length} תוצאות · ${citing.length} מהן על כתובות יב`);
    assert.equal(page.more, 'באתר יש עוד 2 תוצאות שעוד לא הגיעו למחשב. הן יגיעו בסנכרון הבא.');
    assert.ok((await targets(site)).includes('/api/search?q=כתובות יב'));
    await driver.screenshot('search-folio.png');
  });

  test('a search by words, narrowed to one tractate, then its second page', async () => {
    await site.route('GET', '/api/search', json({ hits: [] }), ANY_QUERY);
    await searchFor('ספיקא');
    const ketubot = `#/search?${new URLSearchParams({ q: 'ספיקא', m: 'ketubot' })}`;
    // The chips fold away until the filters are opened.
    await driver.click('#view details.filters summary');
    await follow('#view .chips[aria-label="מסכת"] a.chip[href$="m=ketubot"]', ketubot);
    // The search view before the click has a heading too: wait for the filtered one.
    await driver.waitFor(`return document.querySelector('#view details.filters summary').textContent !== 'סינון'`);
    const listed = `return {
      count: document.querySelector('#view .count').textContent,
      filters: document.querySelector('#view details.filters summary').textContent,
      on: [...document.querySelectorAll('#view a.chip.on')].map((a) => a.textContent),
      pager: document.querySelector('#view .pager .muted').textContent,
      ids: [...document.querySelectorAll('#view .list .t')].map((a) => Number(a.getAttribute('href').split('/')[2])),
      // A short list is laid out whole: items that took their height only when scrolled to would
      // move the pager under a click.
      skipped: [...document.querySelectorAll('#view .list > .item')]
        .filter((item) => getComputedStyle(item).contentVisibility !== 'visible').length,
    }`;
    const first = await driver.execute(listed);
    assert.deepEqual({ ...first, ids: first.ids.length }, {
      count: '25 תוצאות',
      filters: 'סינון: כתובות',
      on: ['כתובות', 'הכל'],
      pager: 'עמוד 1 מתוך 2',
      ids: 20,
      skipped: 0,
    });

    const second = `#/search?${new URLSearchParams({ q: 'ספיקא', m: 'ketubot', page: '2' })}`;
    await follow('#view .pager a', second);
    await driver.waitFor(`return document.querySelector('#view .pager .muted').textContent !== 'עמוד 1 מתוך 2'`);
    const next = await driver.execute(listed);
    assert.equal(next.pager, 'עמוד 2 מתוך 2');
    assert.deepEqual([...first.ids, ...next.ids].sort(), [...KETUBOT_WORDS].sort());
    await driver.screenshot('search-page-2.png');
  });

  test('a click from the send form to an article while a synchronisation runs ends on that article', async () => {
    // The site's catalogue has changed (one row is newer) and answers after a pause; the body of the
    // article comes with the synchronisation and again with the page's own download.
    const pack = window.prepared;
    const row = pack.catalog.find((article) => article.id === 108);
    const changed = { ...row, updated_at: '2024-05-02T00:00:00Z' };
    const body = bodyRow({
      id: 108, updated_at: '2024-05-02T00:00:00Z', body_html: '<p>הטוען צריך להביא ראיה.</p>',
      body_text: 'הטוען צריך להביא ראיה.',
    });
    const catalog = { version: 2, cursor: '2024-05-02T00:00:00Z', rows: [changed], ids: pack.ids };
    await site.route('GET', '/api/sync/catalog', [{ ...json(catalog), stall_head: 4 }, json({ ...catalog, rows: [] })], ANY_QUERY);
    await site.route('GET', '/api/sync/meta', json(pack.meta));
    await site.route('GET', '/api/sync/bodies', json({ rows: [body] }), ANY_QUERY);

    await open('#/send?re=108');
    await driver.type('#email', 'rav@example.org');
    // The window comes back online: a synchronisation that the user did not ask for begins.
    await driver.execute(`window.dispatchEvent(new Event('online')); return null`);
    await driver.waitFor(`return document.getElementById('status').textContent.includes('מסנכרן…')`);
    await driver.click('#view .notice a[href="#/chabura/108"]');

    const shown = await driver.waitFor(`return !document.getElementById('status').textContent.includes('מסנכרן…')
      && document.querySelector('#view .prose') !== null
      && { hash: location.hash, title: document.title, heading: document.querySelector('#view h1').textContent,
           form: document.querySelector('#view form.app-send') !== null }`);
    assert.deepEqual(shown, { hash: '#/chabura/108', title: row.title, heading: row.title, form: false });
  });

  test('a stored body acts as nothing of the page', async () => {
    await open(`#/chabura/${UNSAFE}`, `document.querySelector('#view .prose')?.textContent.endsWith('סוף')`);
    await driver.execute(RECORD_COMMANDS);
    // The button's text stays where the button was; the button, its action and the dialog do not.
    await driver.click('#view .prose');
    // The page's own dialogs are those after the article (share, then source), not the body's.
    const page = await driver.execute(`return new Promise((resolve) => setTimeout(() => resolve({
      ran: window.__ran === true,
      sent: window.__sent.filter((cmd) => cmd !== 'query'),
      inside: [...document.querySelectorAll('#view .prose p')].at(-1).textContent === 'סוף',
      controls: document.querySelectorAll('#view .prose :is(button, dialog, [data-action], [id])').length,
      sections: [...document.querySelector('#view article').children].map((e) => e.className),
      dialogs: [...document.querySelectorAll('#view > dialog')].map((d) => d.id),
    }), 500))`);
    assert.deepEqual(page, {
      ran: false,
      sent: [],
      inside: true,
      controls: 0,
      sections: ['article-head', 'actions article-actions', 'prose', 'responses'],
      dialogs: ['share-dlg', 'source-dlg'],
    });
  });
});
