// The writer of a view into the page's view element: a short view at once, a long article's body
// in parts, one a frame, so that the window draws its first screens soon, and a long list as a
// window onto it (long-list.js). The router decides what to write and when; this module only writes
// it, and stops writing a long view when the next one is written.
import { errorText } from './bridge.js';
import { WindowedList } from './long-list.js';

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
// The class of the view element while it holds a view written in parts.
const LONG_VIEW = 'long';
// The writing of a long view that is still going on (see writeView), or null.
let filling = null;
// The long list on screen (a WindowedList), or null.
let shownList = null;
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

// The nodes of `fragment` as the units in which it is written into the view element `view`, in
// document order: [parent, node, weight], and their whole weight. An element that weighs more than
// a part is written empty, then what it holds, unit by unit.
function fillUnits(fragment, view) {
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

// The markup that a render shows when its view or one of its reads failed.
export const errorPage = (error) => `<p class="notice">שגיאה: ${errorText(error).replace(/</g, '&lt;')}</p>`;

// Writes a view as the whole content of the view element `view`: `page` is its HTML text, or a long
// list's view { html, list } (the view up to the list's empty element `ul.rows`, and the list to
// write into it as a window from the scroll position `scrollY`, see browse.js and long-list.js).
// A page may add `fill(view, scrollY)`, which writes the rest of the view itself once the HTML text
// is written (an article's body, see body-writer.js).
//
// A long article's body is written in parts: WebKit styles and lays out everything it is given,
// seen or not, and tens of thousands of elements or megabytes of text at once keep the window from
// drawing for seconds. A small first part is written at once, and further parts as long as the page
// is shorter than `scrollY` and a window, so that the view can be scrolled there; then one part a
// frame from the frame after (the first is drawn alone), while the user already reads and scrolls.
// The elements, their order and the whole view in the end are those of the whole view written at
// once. Writing another view stops it, and stops the long list on screen, also before its rest
// was read.
export function writeView(view, page, scrollY) {
  if (filling) filling.cancelled = true;
  filling = null;
  if (shownList) shownList.stop();
  shownList = null;
  if (typeof page !== 'string' && page.list) {
    view.classList.remove(LONG_VIEW);
    view.innerHTML = page.html;
    const list = new WindowedList(view.querySelector('ul.rows'), page.list, {
      scrollY,
      failed: (error) => {
        shownList = null;
        view.innerHTML = errorPage(error);
        document.title = 'Velmorin';
      },
    });
    shownList = list;
    return;
  }
  const { html, fill: fillView = null } = typeof page === 'string' ? { html: page } : page;
  const written = () => fillView?.(view, scrollY);
  if (html.length <= LONG_HTML) {
    view.classList.remove(LONG_VIEW);
    view.innerHTML = html;
    written();
    return;
  }
  // The units still to write, and the next one.
  const { units, total } = fillUnits(parsed(html), view);
  const fill = { cancelled: false, units, next: 0 };
  const long = total > 2 * PART_WEIGHT;
  view.classList.toggle(LONG_VIEW, long);
  view.replaceChildren();
  const pending = () => fill.next < fill.units.length;
  const writePart = (weight = PART_WEIGHT) => {
    for (let written = 0; written < weight && pending(); ) {
      const [parent, node, size] = fill.units[fill.next++];
      parent.appendChild(node);
      written += size;
    }
  };
  if (!long) {
    while (pending()) writePart();
    written();
    return;
  }
  writePart(FIRST_PART_WEIGHT);
  const root = document.documentElement;
  while (pending() && scrollY > 0 && root.scrollHeight < scrollY + window.innerHeight) writePart();
  if (!pending()) {
    written();
    return;
  }
  filling = fill;
  // One part a frame.
  const step = () => {
    if (fill.cancelled) return;
    writePart();
    if (pending()) window.requestAnimationFrame(step);
    else if (filling === fill) {
      filling = null;
      fillView?.(view, 0);
    }
  };
  // The next part waits a frame, so that the window draws the first part alone.
  window.requestAnimationFrame(() => window.requestAnimationFrame(step));
}
