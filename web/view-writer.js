// The writer of a view into the page's view element: a short view at once, a long one (a long
// list, a long article's body) in parts, one a frame, so that the window draws its first screens
// soon. The router decides what to write and when; this module only writes it, and stops writing a
// long view when the next one is written.
import { errorText } from './bridge.js';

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

// The list that the view element `view` ends with: the last `ul.list` down its last elements.
function endingList(view) {
  let node = view.lastElementChild;
  while (node && !node.matches('ul.list')) node = node.lastElementChild;
  return node;
}

// The units of one part of a long list's rest ({ list, after }, see browse.js), parsed when it is
// its turn, once everything before it is in the view: its items join the list the view ends with,
// then what follows is written after it.
function partUnits(part, view) {
  const list = part.list ? endingList(view) : null;
  const weights = new Map();
  const items = list ? [...parsed(part.list).childNodes] : [];
  const units = items.map((node) => [list, node, weigh(node, weights)]);
  return part.after ? [...units, ...fillUnits(parsed(part.after), view).units] : units;
}

// The markup that a render shows when its view or one of its reads failed.
export const errorPage = (error) => `<p class="notice">שגיאה: ${errorText(error).replace(/</g, '&lt;')}</p>`;

// Writes a view as the whole content of the view element `view`: `page` is its HTML text, or a long
// list's view { html, rest } (its first rows, and the function that reads the others in parts,
// see browse.js), or the same with the parts already read in place of `rest` ({ html, parts }).
// A page may add `fill(view, scrollY)`, which writes the rest of the view itself once the HTML text
// is written (an article's body, see body-writer.js).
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
export function writeView(view, page, scrollY) {
  if (filling) filling.cancelled = true;
  filling = null;
  const { html, rest = null, parts = [], fill: fillView = null } =
    typeof page === 'string' ? { html: page } : page;
  const written = () => fillView?.(view, scrollY);
  if (html.length <= LONG_HTML && rest === null && parts.length === 0) {
    view.classList.remove(LONG_VIEW);
    view.innerHTML = html;
    written();
    return;
  }
  // The units still to write (the first rows', then each part's in turn), the parts not yet
  // parsed, and whether the rest is being read.
  const { units, total } = fillUnits(parsed(html), view);
  const fill = { cancelled: false, units, next: 0, parts: [...parts], reading: false };
  const long = rest !== null || parts.length > 0 || total > 2 * PART_WEIGHT;
  view.classList.toggle(LONG_VIEW, long);
  view.replaceChildren();
  const pending = () => fill.next < fill.units.length || fill.parts.length > 0;
  const writePart = (weight = PART_WEIGHT) => {
    for (let written = 0; written < weight; ) {
      if (fill.next === fill.units.length) {
        if (fill.parts.length === 0) return;
        fill.units = partUnits(fill.parts.shift(), view);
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
    written();
    return;
  }
  writePart(FIRST_PART_WEIGHT);
  const root = document.documentElement;
  while (pending() && scrollY > 0 && root.scrollHeight < scrollY + window.innerHeight) writePart();
  if (!pending() && rest === null) {
    written();
    return;
  }
  filling = fill;
  // One part a frame while there are parts; the loop stops while the rest is being read and starts
  // again when it comes.
  let scheduled = false;
  const step = () => {
    scheduled = false;
    if (fill.cancelled) return;
    writePart();
    if (pending()) schedule();
    else if (!fill.reading && filling === fill) {
      filling = null;
      if (rest === null) fillView?.(view, 0);
    }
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
