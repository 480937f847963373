// The page's entry point. It turns the hash part of the address into one view, which it alone has
// written into the page (by view-writer.js), keeps the header's search box and navigation in step,
// and owns the page's click and submit handlers: every `data-action` element and the send, share
// and search forms are dispatched here.
//
// A stored article body is the site's HTML and sits in the view inside `.prose`. Nothing in it acts
// as the page: clicks and submissions inside it reach no handler here but that of its links to its
// own places, and the page's own elements are looked up outside it, so ids inside a body cannot
// stand in for them.
import {
  appVersion,
  checkForUpdates,
  errorText,
  invoke,
  listen,
  printPage,
  showAlert,
} from './bridge.js';
import { articleView, openSource } from './article.js';
import { showPlace } from './body-writer.js';
import { homeView, shasView, topicView, topicsView, tractateView } from './browse.js';
import { importView, runImport } from './import-page.js';
import { searchView, siteMore } from './search-page.js';
import { selftestView } from './selftest-page.js';
import { pickFiles, sendFilesPicked, sendView, submitSend, submitShare } from './send.js';
import { renderStatus, runSync, startSync } from './statusline.js';
import { modeChangeFailed, modeChangePending, showDiscarded, storageView } from './storage.js';
import { WANTED_FAILED, isWanted, sayWantedFailed } from './follow.js';
import { isEndKey, wholeList } from './long-list.js';
import { errorPage, writeView } from './view-writer.js';

// The frame's elements, looked up once at start-up before any view is written.
let view = null;
let statusElement = null;
let searchBox = null;
let navLinks = [];

// Renders are neither queued nor cancelled; each takes the next number. A render that the user
// asked for (a navigation, the end of an action) supersedes every render begun before it; a render
// that the user did not ask for supersedes none, so the user's navigation that still waits for its
// reads is completed, by its own render or by a later one of the same address.
let renders = 0;
// The number of the newest render that the user asked for.
let userRender = 0;
// The number of the render whose view is shown, and its hash.
let shownRender = 0;
let shownHash = null;
// The message elements of imports that still run: the outcome is written into the element.
const importsRunning = new Set();

const PASSIVE = Object.freeze({ passive: true });
// The render that ends the user's action on the view on screen: the reader's place in it stays.
const ACTION = Object.freeze({ passive: false, keepPlace: true });
const BODY = '.prose';
const TEXT_FIELDS = new Set(['text', 'search', 'email', 'url', 'tel', 'number', 'password']);

const VIEW_WRITTEN = 'view-written';
// When the view on screen was written (performance.now()).
let writtenAt = -Infinity;
// A click this soon after a view was written may be the second of a double-click whose first wrote
// the view: the buttons that drop what the user has do not act on it.
const CLICK_GUARD_MS = 500;

// The control whose action rewrites the view, when it had the focus: the views that the action's
// renders write give the focus back to the same control in them. { key, visible, hash } or null.
let focusKept = null;

// The hash of the newest render that the user asked for, and the number of the render after which
// the page goes to its end: the reader pressed End while the view before it was still shown.
let userHash = null;
let endWanted = 0;

const NOT_FOUND = '<h1>לא נמצא</h1><p><a href="#/">לדף הבית</a></p>';

// The parts of a hash "#/section/argument?parameters": the section, the argument (the empty text
// when absent) and the parameters' text.
export function parseRoute(hash) {
  const [path, params = ''] = hash.split('?');
  const parts = path.split('/');
  return { section: parts[1] ?? '', arg: parts[2] ?? '', params };
}

// The view of the current hash: its HTML text (or, for a long list, the view and its list, see
// writeView), or null when the section or its argument names nothing.
export async function route() {
  const { section, arg, params } = parseRoute(window.location.hash);
  switch (section) {
    case '':
      return homeView();
    case 'search':
      return searchView(new URLSearchParams(params));
    case 'shas':
      return arg ? tractateView(arg) : shasView();
    case 'topics':
      return arg ? topicView(arg) : topicsView();
    case 'chabura':
      return articleView(Number(arg));
    case 'import':
      return importView();
    case 'storage':
      return storageView();
    case 'send':
      return sendView(new URLSearchParams(params));
    case 'selftest':
      return selftestView();
    default:
      return null;
  }
}

const insideBody = (element) => element.closest(BODY) !== null;

// The first element of the view that matches `selector` and is the page's own, not the body's.
function ownElement(selector) {
  for (const element of view.querySelectorAll(selector)) if (!insideBody(element)) return element;
  return null;
}

// Whether `element` is the page's own and before the user's eyes: outside a stored body, and not
// inside a dialog that is closed.
const ownAndShown = (element) => !insideBody(element) && (element.closest('dialog')?.open ?? true);

// Whether the user is at work in the view: an open dialog of the page's own, or a field of the
// page's own forms (not a stored body's, not one in a closed dialog) that has the focus, holds
// typed text or a changed tick, or files picked for the send form. A body's footnote, opened
// through its checkbox, is reading, not work.
function userAtWork() {
  if (ownElement('dialog[open]')) return true;
  const active = document.activeElement;
  if (
    active &&
    active !== view &&
    view.contains(active) &&
    active.matches('input, textarea, select') &&
    ownAndShown(active)
  ) {
    return true;
  }
  for (const field of view.querySelectorAll('input, textarea')) {
    if (!ownAndShown(field)) continue;
    const typed = field.localName === 'textarea' || TEXT_FIELDS.has(field.type);
    if (typed && field.value !== field.defaultValue) return true;
    const ticked = field.type === 'checkbox' || field.type === 'radio';
    if (ticked && field.checked !== field.defaultChecked) return true;
  }
  // Files picked for the send form are the user's input as much as typed text.
  const sendForm = ownElement('form.app-send');
  return sendForm !== null && sendFilesPicked(sendForm);
}

// Whether the view answers an action of the user: an import started from it still runs, or a
// status line of its own forms shows what became of an import or a sending. That answer is the
// user's, and a render the user did not ask for must not wipe it.
function userAnswered() {
  for (const message of importsRunning) if (view.contains(message)) return true;
  for (const status of view.querySelectorAll('[role="status"]')) {
    if (ownAndShown(status) && status.textContent.trim() !== '') return true;
  }
  return false;
}

// The controls of the page's own that keep the focus across renders of their view.
const CONTROLS = '[data-action], a[href]';

// What names a control of the page's own across renders of its view: its action (keep and unkeep
// are one button, which changes its action when pressed; a follow button changes `data-on`), what
// the action acts on, and a radio's value; a link, its address. Null for any other element.
function controlKey(element) {
  const action = element.dataset?.action;
  if (!action) return element.localName === 'a' && element.hasAttribute('href') ? `a\u0000${element.getAttribute('href')}` : null;
  const { kind = '', value = '', id = '' } = element.dataset;
  const input = element.localName === 'input' ? `${element.name}=${element.value}` : '';
  return [element.localName, action === 'unkeep' ? 'keep' : action, kind, value, id, input].join('\u0000');
}

// Whether the reader's last input was a key rather than a pointer. A radio that an arrow key
// selects gets the focus from the browser itself, without the mark the keys would give it.
let byKeys = false;

// Whether the focus on `element` shows its mark, as it does after keys, not after a click.
function showsFocus(element) {
  if (byKeys) return true;
  try {
    return element.matches(':focus-visible');
  } catch {
    return false;
  }
}

// The control of the page's own in the view that has the focus, as focusKept holds it, or null.
function focusedControl(hash) {
  const active = document.activeElement;
  if (!active || active === view || !view.contains(active) || insideBody(active)) return null;
  const key = controlKey(active);
  return key ? { key, visible: showsFocus(active), hash } : null;
}

// The control of the page's own in the view that `key` names (see controlKey), or null.
function controlByKey(key) {
  for (const element of view.querySelectorAll(CONTROLS)) {
    if (!insideBody(element) && controlKey(element) === key) return element;
  }
  return null;
}

// After the view was written: unless the reader has put the focus somewhere that still stands,
// focus the control that `kept` names, with its mark when it had one, where it stands: the page
// stays where the reader left it.
function giveFocusBack(kept) {
  const active = document.activeElement;
  if (!kept || (active && active !== document.body && active.isConnected)) return;
  controlByKey(kept.key)?.focus({ preventScroll: true, focusVisible: kept.visible });
}

// End pressed while the view that the reader asked for is still being read: the view shown goes,
// and the page goes to the end of the new one once it is written.
function endBeforeWritten(event) {
  if (event.defaultPrevented || !isEndKey(event) || userRender <= shownRender || userHash === shownHash) return;
  event.preventDefault();
  endWanted = userRender;
}

// Renders the current route into the view element. `passive` marks a render that the user did not
// ask for (after a synchronisation, on "archive-changed"): it leaves the view on screen in place
// while the user is at work in it or it answers the user's action, and keeps the scroll position,
// but only while the address is that view's: when the address has changed, a navigation of the
// user still waits, and what this render writes is the view the user asked for. `keepPlace` marks
// the render that ends the user's action on the view: the scroll position stays too. Never rejects.
export async function renderView({ passive = false, keepPlace = false } = {}) {
  const hash = window.location.hash;
  // In-page anchors (a table of contents) leave the view where it is.
  if (hash !== '' && !hash.startsWith('#/')) return;
  const { section, params } = parseRoute(hash);
  if (searchBox && document.activeElement !== searchBox) {
    searchBox.value = new URLSearchParams(params).get('q') ?? '';
  }
  for (const link of navLinks) {
    if (link.dataset.nav === section) link.setAttribute('aria-current', 'page');
    else link.removeAttribute('aria-current');
  }

  const render = ++renders;
  if (!passive) {
    userRender = render;
    userHash = hash;
  }
  const sameView = () => hash === shownHash;
  const keepsPlace = () => (passive || keepPlace) && sameView();
  // A render that keeps the scroll position reads a long list whole first, to write the rows at
  // that position before it scrolls there.
  const keepsScroll = () => keepsPlace() && window.scrollY > 0;
  let page;
  try {
    page = (await route()) ?? NOT_FOUND;
    if (page.list && keepsScroll()) page = { ...page, list: await wholeList(page.list) };
  } catch (error) {
    page = errorPage(error);
  }
  // A newer navigation of the user, or a newer view already written, supersedes this render.
  if (render < userRender || render < shownRender) return;
  if (passive && sameView() && (userAtWork() || userAnswered())) {
    refreshStatus();
    return;
  }

  const scrollY = keepsPlace() ? window.scrollY : 0;
  // Writing the view takes the focus off the control that had it, which the reader may have
  // reached with keys: the new view gives it to the same control again.
  const kept = sameView() ? (focusedControl(hash) ?? (focusKept?.hash === hash ? focusKept : null)) : null;
  writeView(view, page, scrollY);
  // When the view was written, for timing the page in its window: one mark, the latest.
  writtenAt = performance.now();
  performance.clearMarks(VIEW_WRITTEN);
  performance.mark(VIEW_WRITTEN);
  shownRender = render;
  shownHash = hash;
  document.title = view.querySelector('h1')?.textContent.trim() || 'Velmorin';
  window.scrollTo(0, scrollY);
  if (endWanted === render) window.scrollTo({ top: document.documentElement.scrollHeight, behavior: 'instant' });
  giveFocusBack(kept);
  const more = ownElement('.site-more');
  if (more) siteMore(more);
  refreshStatus();
}

// Redraws the status line. A failed read leaves the line as it was.
export function refreshStatus() {
  return renderStatus(statusElement).catch(() => {});
}

// The statement that lists the articles of a tractate or topic no longer followed that the user
// has not chosen otherwise: the archive's view `chosen_articles` holds the rule that the
// synchronisation's choice of bodies uses too.
function uncoveredSql(kind) {
  const condition =
    kind === 'topic' ? 'EXISTS (SELECT 1 FROM json_each(a.topics) t WHERE t.value = ?)' : 'a.masechta = ?';
  return `SELECT a.id FROM articles a WHERE ${condition} AND NOT EXISTS (SELECT 1 FROM chosen_articles c WHERE c.id = a.id)`;
}

// The render that ends an action taken on the view of `hash`: the user's own while the address is
// still that view's, whatever the view holds (a footnote opened, a dialog closed); once the user
// has gone elsewhere, a render the user did not ask for, which leaves the user's new work alone.
const actionRender = (hash) => (window.location.hash === hash ? ACTION : PASSIVE);

// "follow", "keep" and "unkeep": stores the wanted row, then brings the bodies now wanted (a
// synchronisation) or drops those no longer wanted, and renders again. A change that fails is
// said in the line next to the button, which shows what is stored and takes a press again.
async function setWanted(element, action) {
  const hash = window.location.hash;
  const follow = action === 'follow';
  const kind = follow ? element.dataset.kind : 'article';
  const value = follow ? element.dataset.value : element.dataset.id;
  const on = follow ? element.dataset.on === '1' : action === 'keep';
  const key = controlKey(element);
  element.setAttribute('disabled', '');
  try {
    await invoke('set_wanted', { kind, value, on });
  } catch (error) {
    // Nothing stored, as a rule: the button as it was. Should the row have been stored all the
    // same, the view is written anew to show it.
    if ((await isWanted(kind, value).catch(() => !on)) === on && window.location.hash === hash) {
      await renderView(actionRender(hash));
    } else {
      element.removeAttribute('disabled');
      giveFocusBack(focusKept?.hash === hash ? focusKept : null);
    }
    if (window.location.hash === hash) sayWantedFailed(controlByKey(key), WANTED_FAILED.store, error);
    return;
  }
  if (on) {
    await runSync(refreshStatus);
    await renderView(actionRender(hash));
    return;
  }
  try {
    let ids;
    if (kind === 'article') {
      ids = [Number(value)];
    } else {
      const { all } = await import('./query.js');
      ids = (await all(uncoveredSql(kind), value)).map((row) => row.id);
    }
    await invoke('remove', { ids });
  } catch (error) {
    // The row is no longer wanted, the bodies are still there: the view shows that, and why.
    await renderView(actionRender(hash));
    if (window.location.hash === hash) sayWantedFailed(controlByKey(key), WANTED_FAILED.remove, error);
    return;
  }
  await renderView(actionRender(hash));
}

// The update check; a failure is shown in an alert.
async function checkUpdates() {
  try {
    if (window.navigator.userAgent.includes('Mac')) await checkForUpdates();
    else await invoke('windows_check_for_updates');
  } catch (error) {
    await showAlert(`בדיקת העדכונים לא זמינה: ${errorText(error)}`);
  }
}

// What each action does with its element. Failures of the commands are not shown, but for a change
// of the download mode and of what is kept and followed, which must not look stored when they are
// not: the steps after the failed one do not run.
const ACTIONS = {
  print: () => printPage(),
  updates: () => checkUpdates(),
  'pick-files': (element) => pickFiles(element.closest('form')),
  share: () => ownElement('#share-dlg')?.showModal(),
  'close-dlg': (element) => element.closest('dialog')?.close(),
  source: (element) =>
    openSource(
      ownElement('#source-dlg'),
      element.dataset.ref,
      element.dataset.label ?? element.dataset.ref,
    ),
  // A sending that a synchronisation is posting just then is cancelled only once the site has
  // answered: until the cancel is answered, its button stays disabled, as pending; then the page
  // says what became of the sending.
  discard: async (element) => {
    const hash = window.location.hash;
    element.setAttribute('disabled', '');
    const outcome = await invoke('discard_outbox', { id: Number(element.dataset.id) });
    await renderView(actionRender(hash));
    if (window.location.hash === hash) showDiscarded(ownElement('.outbox-msg'), outcome);
  },
  import: async () => {
    const message = ownElement('.import-msg');
    importsRunning.add(message);
    try {
      // The outcome goes to the import page on screen when it comes, one rendered anew included.
      if (await runImport(() => ownElement('.import-msg'))) refreshStatus();
    } finally {
      importsRunning.delete(message);
    }
  },
  sync: async () => {
    if (await runSync(refreshStatus)) await renderView(PASSIVE);
  },
  mode: async (element) => {
    const hash = window.location.hash;
    modeChangePending(element);
    try {
      await invoke('set_download_mode', { mode: element.value });
    } catch (error) {
      await modeChangeFailed(element, error);
      // The radios took no focus while disabled: the one the reader used has it again.
      giveFocusBack(focusKept?.hash === hash ? focusKept : null);
      return;
    }
    renderView(actionRender(hash));
    await runSync(refreshStatus);
    await renderView(actionRender(hash));
  },
  follow: (element) => setWanted(element, 'follow'),
  keep: (element) => setWanted(element, 'keep'),
  unkeep: (element) => setWanted(element, 'unkeep'),
};

// Whether the action of `element` drops what the user has: a kept body, the bodies of a tractate or
// topic no longer followed, a waiting sending.
const drops = (action, element) =>
  action === 'discard' || action === 'unkeep' || (action === 'follow' && element.dataset.on !== '1');

// A link of the view to a place in the article (the table of contents, a body's link to its own
// heading or footnote) scrolls that place into view and leaves the address alone: it keeps the
// article's route, so that the page's actions still render the article. The place is looked up in
// the body alone. Whether the click was such a link.
function followPlace(event, target) {
  const link = target.closest('a[href^="#"]');
  const href = link?.getAttribute('href') ?? '';
  if (!link || href.startsWith('#/') || !view.contains(link)) return false;
  event.preventDefault?.();
  const id = href.slice(1);
  const body = view.querySelector(BODY);
  const place = body && [...body.querySelectorAll('[id]')].find((e) => e.id === id);
  // A long body is written as a window onto it: a place not written yet is written first.
  if (place) place.scrollIntoView({ block: 'start' });
  else if (body) showPlace(body, id);
  return true;
}

// The document's click handler: a link to a place in the article, or the action of the nearest
// element with `data-action` at or above the clicked one. The click's own default is otherwise left
// alone (a radio input still becomes selected).
export function onAction(event) {
  const target = event.target;
  if (!target || typeof target.closest !== 'function') return;
  if (followPlace(event, target) || insideBody(target)) return;
  const element = target.closest('[data-action]');
  const action = element?.dataset.action;
  if (!action || !Object.hasOwn(ACTIONS, action)) return;
  if (drops(action, element) && performance.now() - writtenAt < CLICK_GUARD_MS) return;
  // The control keeps the focus through the renders of its action (a disabled button loses it);
  // a control used without the focus keeps none, and ends what an earlier action kept.
  const kept = document.activeElement === element ? focusedControl(window.location.hash) : null;
  focusKept = kept;
  const ended = () => {
    if (focusKept === kept) focusKept = null;
  };
  try {
    Promise.resolve(ACTIONS[action](element)).catch(() => {}).finally(ended);
  } catch {
    // As a rejected command: nothing is shown.
    ended();
  }
}

// The document's submit handler: the send form and the share form.
export function onSubmit(event) {
  const form = event.target;
  if (!form || typeof form.closest !== 'function') return;
  if (insideBody(form)) {
    // A form of a stored body submits nowhere.
    event.preventDefault();
    return;
  }
  let submit = null;
  if (form.classList.contains('app-send')) submit = submitSend;
  else if (form.classList.contains('share-form')) submit = submitShare;
  if (!submit) return;
  event.preventDefault();
  Promise.resolve()
    .then(() => submit(form))
    .catch(() => {})
    .then(() => refreshStatus());
}

// The header's search form: the search page for the typed text, without the current filters.
export function onSearch(event) {
  event.preventDefault();
  const q = searchBox.value.trim();
  if (q === '') return;
  window.location.hash = `#/search?${new URLSearchParams({ q })}`;
}

// Start-up: handlers, the first view, the synchronisation schedule, the version in the footer.
export function start() {
  view = document.getElementById('view');
  statusElement = document.getElementById('status');
  searchBox = document.getElementById('q');
  navLinks = [...document.querySelectorAll('.site-head [data-nav]')];
  document.addEventListener('keydown', () => {
    byKeys = true;
  }, true);
  document.addEventListener('keydown', endBeforeWritten);
  document.addEventListener('pointerdown', () => {
    byKeys = false;
  }, true);
  document.addEventListener('click', onAction);
  document.addEventListener('submit', onSubmit);
  document.querySelector('form.search')?.addEventListener('submit', onSearch);
  window.addEventListener('hashchange', () => renderView());
  listen('archive-changed', () => {
    renderView(PASSIVE);
    refreshStatus();
  }).catch(() => {});
  // The archive is read one statement at a time, and the status line's counts every article: its
  // statements wait until the first view has read what it shows (and drawn the line itself).
  const firstView = renderView();
  startSync(() => firstView.then(refreshStatus), () => renderView(PASSIVE));
  appVersion().then(
    (version) => {
      document.querySelector('.app-version').textContent = version;
    },
    () => {},
  );
}

// As the page's script, start at once; imported elsewhere (tests), wait to be started.
if (typeof document !== 'undefined' && document.getElementById('view')) start();
