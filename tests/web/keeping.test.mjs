// Keeping and dropping an article through the page's router, in the page's own document (happy-dom)
// over a real archive.
import assert from 'node:assert/strict';
import { afterEach, describe, test } from 'node:test';

import { onAction, start } from '../../web/router.js';
import { BODY, articleArchive, setBody, setMode } from './support/article-page.mjs';
import { markupWindow } from './support/markup.mjs';
import { FakeShell, pageWindow, settle, viewSettled } from './support/shell.mjs';
import { mockTimerFunctions } from './support/timers.mjs';

// The view parses a stored body with the document's parser; the markup window's serves it here.
globalThis.document = markupWindow.document;

describe('keeping and dropping through the page', () => {
  let page = null;
  afterEach(async () => {
    await settle();
    await page?.win.happyDOM.close();
    page?.archive.close();
    globalThis.document = markupWindow.document;
    page = null;
  });

  // Starts the page on article 1 of `archive` in mode "chosen"; `commands` answer the shell's
  // commands beside the defaults (a synchronisation that brings nothing, keep and unkeep that store
  // the wanted row).
  async function openArticle(archive, commands = {}) {
    setMode(archive, 'chosen');
    const win = pageWindow();
    win.location.hash = '#/chabura/1';
    const shell = FakeShell.over(archive, {
      'event:listen': () => 5,
      'app:version': () => '0.1.2',
      sync_now: () => ({ added: 0, updated: 0, removed: 0, bodies: 0, cursor: 'c', sent: 0, failed: 0 }),
      set_wanted: ({ kind, value, on }) => {
        const sql = on ? 'INSERT OR IGNORE INTO wanted (kind, value) VALUES (?, ?)' : 'DELETE FROM wanted WHERE kind = ? AND value = ?';
        archive.db.prepare(sql).run(kind, value);
        return null;
      },
      ...commands,
    }).install();
    start();
    await settle();
    page = { win, archive };
    return { win, shell, view: win.document.getElementById('view') };
  }

  test('keep, then remove: the body goes, and the next rendering downloads it again', async (t) => {
    mockTimerFunctions(t, ['setInterval']);
    const archive = articleArchive();
    const { win, shell, view } = await openArticle(archive, {
      'webview:print': () => null,
      remove: ({ ids }) => {
        for (const id of ids) setBody(archive, id, null);
        return ids.length;
      },
      download: ({ ids }) => {
        for (const id of ids) setBody(archive, id, BODY);
        return ids.length;
      },
    });
    const click = async (selector) => {
      await viewSettled();
      shell.calls = [];
      view.querySelector(selector).click();
      await settle();
      return shell.commandNames();
    };
    assert.equal(win.document.title, 'חזקה <דמעיקרא>');

    assert.deepEqual(await click('[data-action="print"]'), ['webview:print']);
    assert.deepEqual(await click('[data-action="keep"]'), ['set_wanted', 'sync_now']);
    assert.equal(view.querySelector('[data-action="unkeep"]').textContent, 'הסר מהמחשב');

    // The removal drops the body; the page rendered again brings it back at once.
    assert.deepEqual(await click('[data-action="unkeep"]'), ['set_wanted', 'remove', 'download']);
    assert.deepEqual(shell.sent('remove'), [{ ids: [1] }]);
    assert.equal(view.querySelector('[data-action="keep"]').textContent, 'שמור במחשב');
    assert.equal(view.querySelectorAll('.prose h2').length, 2);

    // The share button opens the share dialog when the page has one; the source button the source dialog.
    assert.deepEqual(await click('.sources [data-action="source"]'), ['source']);
    assert.equal(win.document.getElementById('source-dlg').open, true);
    onAction({ target: view.querySelector('#source-dlg [data-action="close-dlg"]') });
    assert.equal(win.document.getElementById('source-dlg').open, false);
  });

  // A link of the table of contents, or of the body to its own heading, moves within the article:
  // the address keeps the article's route, so every action on the page still answers.
  test('a contents link then keep: the address stays the article\'s, and the button answers', async (t) => {
    mockTimerFunctions(t, ['setInterval']);
    const archive = articleArchive();
    setBody(archive, 1, `${BODY}<p><a href="#s-1">לראש</a></p>`);
    const { win, shell, view } = await openArticle(archive);
    const scrolled = [];
    for (const heading of view.querySelectorAll('.prose h2, .prose h3')) {
      heading.scrollIntoView = () => scrolled.push(heading.id);
    }
    for (const selector of ['.toc a[href="#s-3"]', '.prose a[href="#s-1"]']) {
      view.querySelector(selector).click();
      await settle();
      assert.equal(win.location.hash, '#/chabura/1', selector);
    }
    assert.deepEqual(scrolled, ['s-3', 's-1']);

    view.querySelector('[data-action="keep"]').click();
    await settle();
    assert.deepEqual(shell.commandNames().slice(-2), ['set_wanted', 'sync_now']);
    const button = view.querySelector('.article-actions [data-action="unkeep"]');
    assert.equal(button?.textContent, 'הסר מהמחשב');
    assert.equal(button.disabled, false);
  });

  // A footnote of the body opens through its checkbox; the page counts none of it as the user's work.
  const FOOTNOTE_BODY =
    '<p>מיגו<span class="fn"><input type="checkbox" id="fn-1"><label for="fn-1">1</label>' +
    '<span class="fn-body">עיין בתוספות.</span></span> הוא כח.</p><dialog open>מזויף</dialog>';

  test('keep answers the click whatever a footnote, the body or a closed dialog holds', async (t) => {
    mockTimerFunctions(t, ['setInterval']);
    const cases = [
      ['a footnote open', (view) => {
        const box = view.querySelector('.prose input[type="checkbox"]');
        box.click();
        box.focus();
      }],
      ['the share dialog closed after its choice changed', async (view) => {
        view.querySelector('[data-action="share"]').click();
        await settle();
        view.querySelector('#share-dlg [name="kind"][value="link"]').checked = true;
        view.querySelector('#share-dlg [data-action="close-dlg"]').click();
      }],
      ['the share dialog closed with an address typed', (view) => {
        view.querySelector('#share-to').value = 'friend@example.org';
      }],
      ['the body\'s own open dialog', () => {}],
    ];
    for (const [label, prepare] of cases) {
      const archive = articleArchive();
      setBody(archive, 1, FOOTNOTE_BODY);
      const { win, view } = await openArticle(archive);
      await prepare(view);
      view.querySelector('[data-action="keep"]').click();
      await settle();
      const button = view.querySelector('.article-actions [data-action="unkeep"]');
      assert.equal(button?.textContent, 'הסר מהמחשב', label);
      assert.equal(button.disabled, false, label);
      await win.happyDOM.close();
      archive.close();
      page = null;
    }
  });
});
