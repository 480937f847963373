// The router started in the page's own document (happy-dom) over a real archive, for the tests of
// the router, its actions and its renders: one page at a time, which `closePage` ends (each test
// file calls it after every test).
import { start } from '../../../web/router.js';
import { TestArchive } from './archive.mjs';
import { FakeShell, pageWindow, settle, viewSettled } from './shell.mjs';
import { mockTimerFunctions } from './timers.mjs';

export const REPORT = Object.freeze({ added: 0, updated: 0, removed: 0, bodies: 0, cursor: 'c', sent: 0, failed: 0 });

// The page that `openPage` started, until `closePage` ends it.
export let page = null;

// Ends the page that `openPage` started, once what it began has settled.
export async function closePage() {
  await settle();
  await page?.win.happyDOM.close();
  page?.archive.close();
  page = null;
}

// Starts the router in a fresh page over `archive`; `commands` answer the shell's commands beside
// `query`. The schedule's timer is mocked, so it never fires on its own.
export async function openPage(t, { archive = new TestArchive({ json: true }), commands = {}, hash = '' } = {}) {
  mockTimerFunctions(t, ['setInterval']);
  const win = pageWindow();
  if (hash) win.location.hash = hash;
  const shell = FakeShell.over(archive, {
    'event:listen': () => 5,
    'app:version': () => '0.1.2',
    sync_now: () => REPORT,
    ...commands,
  }).install();
  start();
  await settle();
  const document = win.document;
  page = { win, archive, shell, document, view: document.getElementById('view') };
  return page;
}

// Goes to `hash` as the user does, and waits for its render.
export async function go(hash) {
  page.win.location.hash = hash;
  await settle();
}

// The navigation links marked as the current page's.
export const currentNav = () =>
  [...page.document.querySelectorAll('[data-nav]')].filter((a) => a.getAttribute('aria-current') === 'page').map((a) => a.dataset.nav);

// Puts `html` in the view as if a view had written it, and clicks the element that `selector` finds,
// as the user does: after the view has stood long enough for its buttons to act.
export async function click(selector, html) {
  if (html !== undefined) page.view.innerHTML = html;
  await viewSettled();
  page.shell.calls = [];
  page.document.querySelector(selector).click();
  await settle();
}

// Four articles: three of Ketubot with bodies, one of Gittin without; two in the topic חזקה.
export function smallArchive() {
  const archive = new TestArchive({ json: true });
  archive.addArticle({ id: 1, title: 'חזקה', masechta: 'ketubot', daf_sort: 24, main_ref: 'Ketubot 12a', topics: '["חזקה"]', body_html: '<p>x</p>', body_text: 'x' });
  archive.addArticle({ id: 2, title: 'מיגו', masechta: 'ketubot', daf_sort: 30, topics: '["מיגו"]', body_html: '<p>y</p>', body_text: 'y' });
  archive.addArticle({ id: 3, title: 'שמור', masechta: 'ketubot', daf_sort: 40, body_html: '<p>z</p>', body_text: 'z' });
  archive.addArticle({ id: 4, title: 'גיטין', masechta: 'gittin', topics: '["חזקה"]' });
  return archive;
}

// Submits `form` as the user's Enter or submit button would.
export function submit(form) {
  const event = new page.win.Event('submit', { bubbles: true, cancelable: true });
  form.dispatchEvent(event);
  return event.defaultPrevented;
}

