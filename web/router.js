// The page's entry point and the only code that writes a view into the page. It turns the hash
// part of the address into one view, keeps the header's search box and navigation in step, and
// owns the page's click and submit handlers: every `data-action` element and the send, share and
// search forms are dispatched here.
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
import { homeView, shasView, topicView, topicsView, tractateView } from './browse.js';
import { importView, runImport, selftestView } from './import-selftest.js';
import { searchView, siteMore } from './search-page.js';
import { pickFiles, sendFilesPicked, sendView, submitSend, submitShare } from './send.js';
import { renderStatus, runSync, startSync } from './statusline.js';
import { storageView } from './storage.js';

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

const USER = Object.freeze({ passive: false });
const PASSIVE = Object.freeze({ passive: true });
const BODY = '.prose';
const TEXT_FIELDS = new Set(['text', 'search', 'email', 'url', 'tel', 'number', 'password']);

const VIEW_WRITTEN = 'view-written';
// When the view on screen was written (performance.now()).
let writtenAt = -Infinity;
// A click this soon after a view was written may be the second of a double-click whose first wrote
// the view: the buttons that drop what the user has do not act on it.
const CLICK_GUARD_MS = 500;

const NOT_FOUND = '<h1>לא נמצא</h1><p><a href="#/">לדף הבית</a></p>';

// The parts of a hash "#/section/argument?parameters": the section, the argument (the empty text
// when absent) and the parameters' text.
export function parseRoute(hash) {
  const [path, params = ''] = hash.split('?');
  const parts = path.split('/');
  return { section: parts[1] ?? '', arg: parts[2] ?? '', params };
}

// The view of the current hash: its HTML text (or, for a long list, its first rows and the rest to
// read, see writeView), or null when the section or its argument names nothing.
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

// A view's HTML of more than this many characters is parsed apart first, to see whether it is to
// be written in parts.
const LONG_HTML = 65_536;
// What a part holds: the first part of a long view is written at once, the next one a frame.
// WebKit styles every element it is given and lays out every line of text: a part is about this
// many elements, a text counting as one element for every TEXT_PER_ELEMENT characters, so that a
// long article's body (about 200 KB of markup and more) is written in parts as a long list is.
const PART_WEIGHT = 1500;
const TEXT_PER_ELEMENT = 16;
// The first part is smaller: enough for a few screens, so that the window draws it soon.
const FIRST_PART_WEIGHT = 500;
// The class of the view element while it holds a view written in parts: the style sheet then lays
// out and paints only the list items near the screen. (In a short view it would only make the
// items change height as they come into view, and move what lies below them.)
const LONG_VIEW = 'long';
// The writing of a long view that is still going on (see writeView), or null.
let filling = null;
const ELEMENT_NODE = 1;
const TEXT_NODE = 3;

// The weight of writing `node` and all it holds, kept for every node in `weights`.
function weigh(node, weights) {
  let weight = 0;
  if (node.nodeType === ELEMENT_NODE) {
    weight = 1;
    for (let child = node.firstChild; child; child = child.nextSibling) weight += weigh(child, weights);
  } else if (node.nodeType === TEXT_NODE) {
    weight = node.data.length / TEXT_PER_ELEMENT;
  }
  weights.set(node, weight);
  return weight;
}

// The nodes of `html`, parsed apart from the page.
function parsed(html) {
  const template = document.createElement('template');
  template.innerHTML = html;
  return template.content;
}

// The nodes of `fragment` as the units in which it is written, in document order: [parent, node,
// weight], and their whole weight. An element that weighs more than a part is written empty, then
// what it holds, unit by unit.
function fillUnits(fragment) {
  const weights = new Map();
  let total = 0;
  for (let node = fragment.firstChild; node; node = node.nextSibling) total += weigh(node, weights);
  const units = [];
  const split = (parent, node) => {
    const weight = weights.get(node);
    if (weight <= PART_WEIGHT || !node.firstChild) {
      units.push([parent, node, weight]);
      return;
    }
    const children = [...node.childNodes];
    node.replaceChildren();
    units.push([parent, node, 1]);
    for (const child of children) split(node, child);
  };
  for (const node of [...fragment.childNodes]) split(view, node);
  return { units, total };
}

// The list that the view ends with: the last `ul.list` down its last elements.
function endingList() {
  let node = view.lastElementChild;
  while (node && !node.matches('ul.list')) node = node.lastElementChild;
  return node;
}

// The units of one part of a long list's rest ({ list, after }, see browse.js), parsed when it is
// its turn, once everything before it is in the view: its items join the list the view ends with,
// then what follows is written after it.
function partUnits(part) {
  const list = part.list ? endingList() : null;
  const weights = new Map();
  const items = list ? [...parsed(part.list).childNodes] : [];
  const units = items.map((node) => [list, node, weigh(node, weights)]);
  return part.after ? [...units, ...fillUnits(parsed(part.after)).units] : units;
}

// The markup that a render shows when its view or one of its reads failed.
const errorPage = (error) => `<p class="notice">שגיאה: ${errorText(error).replace(/</g, '&lt;')}</p>`;

// Writes a view as the whole content of the view element: `page` is its HTML text, or a long
// list's view { html, rest } (its first rows, and the function that reads the others in parts,
// see browse.js), or the same with the parts already read in place of `rest` ({ html, parts }).
//
// A view of thousands of elements (a tractate's or a topic's articles, a long article's body) is
// written in parts: WebKit styles and lays out everything it is given, seen or not, and tens of
// thousands of elements or megabytes of text at once keep the window from drawing for seconds. A
// small first part is written at once, and further parts as long as the page is shorter than
// `scrollY` and a window, so that the view can be scrolled there; then one part a frame from the
// frame after (the first is drawn alone), while the user already reads and scrolls. A long list's
// rest is read once its first rows are on screen (two frames on), so that reading it delays
// neither, and its parts are then written one a frame. The elements, their order and the whole
// view in the end are those of the whole view written at once. Writing another view stops it,
// also before its rest was read.
function writeView(page, scrollY) {
  if (filling) filling.cancelled = true;
  filling = null;
  const { html, rest = null, parts = [] } = typeof page === 'string' ? { html: page } : page;
  if (html.length <= LONG_HTML && rest === null && parts.length === 0) {
    view.classList.remove(LONG_VIEW);
    view.innerHTML = html;
    return;
  }
  // The units still to write (the first rows', then each part's in turn), the parts not yet
  // parsed, and whether the rest is being read.
  const { units, total } = fillUnits(parsed(html));
  const fill = { cancelled: false, units, next: 0, parts: [...parts], reading: false };
  const long = rest !== null || parts.length > 0 || total > 2 * PART_WEIGHT;
  view.classList.toggle(LONG_VIEW, long);
  view.replaceChildren();
  const pending = () => fill.next < fill.units.length || fill.parts.length > 0;
  const writePart = (weight = PART_WEIGHT) => {
    for (let written = 0; written < weight; ) {
      if (fill.next === fill.units.length) {
        if (fill.parts.length === 0) return;
        fill.units = partUnits(fill.parts.shift());
        fill.next = 0;
        continue;
      }
      const [parent, node, size] = fill.units[fill.next++];
      parent.appendChild(node);
      written += size;
    }
  };
  if (!long) {
    while (pending()) writePart();
    return;
  }
  writePart(FIRST_PART_WEIGHT);
  const root = document.documentElement;
  while (pending() && scrollY > 0 && root.scrollHeight < scrollY + window.innerHeight) writePart();
  if (!pending() && rest === null) return;
  filling = fill;
  // One part a frame while there are parts; the loop stops while the rest is being read and starts
  // again when it comes.
  let scheduled = false;
  const step = () => {
    scheduled = false;
    if (fill.cancelled) return;
    writePart();
    if (pending()) schedule();
    else if (!fill.reading && filling === fill) filling = null;
  };
  const schedule = () => {
    if (scheduled || fill.cancelled) return;
    scheduled = true;
    window.requestAnimationFrame(step);
  };
  if (rest !== null) {
    fill.reading = true;
    const read = async () => {
      let more;
      try {
        more = await rest();
      } catch (error) {
        if (fill.cancelled) return;
        filling = null;
        view.classList.remove(LONG_VIEW);
        view.innerHTML = errorPage(error);
        document.title = 'Velmorin';
        return;
      }
      if (fill.cancelled) return;
      fill.reading = false;
      fill.parts.push(...more);
      if (pending()) schedule();
      else if (filling === fill) filling = null;
    };
    window.requestAnimationFrame(() => window.requestAnimationFrame(() => fill.cancelled || read()));
  }
  // The next part waits a frame, so that the window draws the first part alone.
  if (pending()) window.requestAnimationFrame(schedule);
}

// Renders the current route into the view element. `passive` marks a render that the user did not
// ask for (after a synchronisation, on "archive-changed"): it leaves the view on screen in place
// while the user is at work in it or it answers the user's action, and keeps the scroll position,
// but only while the address is that view's: when the address has changed, a navigation of the
// user still waits, and what this render writes is the view the user asked for. Never rejects.
export async function renderView({ passive = false } = {}) {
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
  if (!passive) userRender = render;
  const sameView = () => hash === shownHash;
  // A render that keeps the scroll position reads a long list whole first, to write it as far as
  // that position before it scrolls there.
  const keepsScroll = () => passive && sameView() && window.scrollY > 0;
  let page;
  try {
    page = (await route()) ?? NOT_FOUND;
    if (page.rest && keepsScroll()) page = { html: page.html, parts: await page.rest() };
  } catch (error) {
    page = errorPage(error);
  }
  // A newer navigation of the user, or a newer view already written, supersedes this render.
  if (render < userRender || render < shownRender) return;
  if (passive && sameView() && (userAtWork() || userAnswered())) {
    refreshStatus();
    return;
  }

  const scrollY = passive && sameView() ? window.scrollY : 0;
  writeView(page, scrollY);
  // When the view was written, for timing the page in its window: one mark, the latest.
  writtenAt = performance.now();
  performance.clearMarks(VIEW_WRITTEN);
  performance.mark(VIEW_WRITTEN);
  shownRender = render;
  shownHash = hash;
  document.title = view.querySelector('h1')?.textContent.trim() || 'Velmorin';
  window.scrollTo(0, scrollY);
  const more = ownElement('.site-more');
  if (more) siteMore(more);
  refreshStatus();
}

// Redraws the status line. A failed read leaves the line as it was.
export function refreshStatus() {
  return renderStatus(statusElement).catch(() => {});
}

// The statement that lists the articles of a tractate or topic no longer followed whose bodies no
// other wanted row covers.
function uncoveredSql(kind) {
  const condition =
    kind === 'topic' ? 'EXISTS (SELECT 1 FROM json_each(a.topics) t WHERE t.value = ?)' : 'a.masechta = ?';
  return [
    'SELECT a.id FROM articles a WHERE',
    condition,
    "AND NOT EXISTS (SELECT 1 FROM wanted w WHERE w.kind = 'article' AND w.value = CAST(a.id AS TEXT))",
    "AND NOT EXISTS (SELECT 1 FROM wanted w WHERE w.kind = 'masechta' AND w.value = a.masechta)",
    "AND NOT EXISTS (SELECT 1 FROM wanted w, json_each(a.topics) t WHERE w.kind = 'topic' AND w.value = t.value)",
  ].join(' ');
}

// The render that ends an action taken on the view of `hash`: the user's own while the address is
// still that view's, whatever the view holds (a footnote opened, a dialog closed); once the user
// has gone elsewhere, a render the user did not ask for, which leaves the user's new work alone.
const actionRender = (hash) => (window.location.hash === hash ? USER : PASSIVE);

// "follow", "keep" and "unkeep": stores the wanted row, then brings the bodies now wanted (a
// synchronisation) or drops those no longer wanted, and renders again.
async function setWanted(element, action) {
  const hash = window.location.hash;
  const follow = action === 'follow';
  const kind = follow ? element.dataset.kind : 'article';
  const value = follow ? element.dataset.value : element.dataset.id;
  const on = follow ? element.dataset.on === '1' : action === 'keep';
  element.setAttribute('disabled', '');
  await invoke('set_wanted', { kind, value, on });
  if (on) {
    await runSync(refreshStatus);
    await renderView(actionRender(hash));
    return;
  }
  let ids;
  if (kind === 'article') {
    ids = [Number(value)];
  } else {
    const { all } = await import('./localdb.js');
    ids = (await all(uncoveredSql(kind), value)).map((row) => row.id);
  }
  await invoke('remove', { ids });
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

// What each action does with its element. Failures of the commands are not shown: the steps after
// the failed one do not run.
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
  discard: async (element) => {
    const hash = window.location.hash;
    await invoke('discard_outbox', { id: Number(element.dataset.id) });
    await renderView(actionRender(hash));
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
    await invoke('set_download_mode', { mode: element.value });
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
  place?.scrollIntoView({ block: 'start' });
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
  try {
    Promise.resolve(ACTIONS[action](element)).catch(() => {});
  } catch {
    // As a rejected command: nothing is shown.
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
