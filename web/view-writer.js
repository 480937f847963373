// The writer of a view into the page's view element: a short view at once, a long one in parts,
// one a frame, so that the window draws its first screens soon, and a long list as a window onto
// it (long-list.js); an article's body is written by its own writer (body-writer.js). The router decides what to write and when; this module only writes
// it, and stops writing a long view when the next one is written.
import { errorText } from './bridge.js';
import { errorDetail } from './markup.js';
import { WindowedList } from './long-list.js';
import { PART_WEIGHT, SHORT_HTML, weigh, writeInParts } from './parts.js';

// The writing of a long view that is still going on (see writeView), or null.
let filling = null;
// The long list on screen (a WindowedList), or null.
let shownList = null;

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

// The line after a long list whose rest could not be read.
const restFailed = (error) =>
  `<p class="notice rest-failed">לא היה אפשר לקרוא את שאר הרשימה: ${errorDetail(errorText(error))}</p>`;

// Writes a view as the whole content of the view element `view`: `page` is its HTML text, or a long
// list's view { html, list } (the view up to the list's empty element `ul.rows`, and the list to
// write into it as a window from the scroll position `scrollY`, see browse.js and long-list.js).
// A page may add `fill(view, scrollY)`, which writes the rest of the view itself once the HTML text
// is written (an article's body, see body-writer.js).
//
// A long view is written in parts: WebKit styles and lays out everything it is given,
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
    view.innerHTML = page.html;
    const box = view.querySelector('ul.rows');
    shownList = new WindowedList(box, page.list, {
      scrollY,
      // The rows read stay; the line after them says that the others could not be read.
      failed: (error) => box.insertAdjacentHTML('afterend', restFailed(error)),
    });
    return;
  }
  const { html, fill: fillView = null } = typeof page === 'string' ? { html: page } : page;
  const written = () => fillView?.(view, scrollY);
  if (html.length <= SHORT_HTML) {
    view.innerHTML = html;
    written();
    return;
  }
  const { units, total } = fillUnits(parsed(html), view);
  view.replaceChildren();
  // The next unit to write.
  let next = 0;
  const write = (weight) => {
    for (let written = 0; written < weight && next < units.length; ) {
      const [parent, node, size] = units[next++];
      parent.appendChild(node);
      written += size;
    }
    return next < units.length;
  };
  if (total <= 2 * PART_WEIGHT) {
    write(Infinity);
    written();
    return;
  }
  const fill = { cancelled: false };
  filling = fill;
  writeInParts(write, {
    scrollY,
    live: () => !fill.cancelled,
    finish: (atOnce) => {
      if (filling !== fill) return;
      filling = null;
      // Written over frames, the view already reached the scroll position.
      fillView?.(view, atOnce ? scrollY : 0);
    },
  });
}
