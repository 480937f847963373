// The writer of an article's stored body into its `.prose` element, with the table of contents
// before it: a short body at once; a long one read, cleaned and written in parts, a few parts a
// frame, so that no step holds the page for long and the window draws the body's first lines
// soon. The body is marked busy (`aria-busy`) until it is whole. Writing stops when the element
// leaves the page (another view was written).
import { escapeHtml } from './markup.js';
import { SHORT_HTML, writeInParts } from './parts.js';
import { BodyReader } from './sanitize.js';

// The time a frame spends reading and writing parts, in milliseconds; the window then styles and
// lays out what was written, which takes about as long again.
const FRAME_BUDGET_MS = 40;
// The table of contents shows from this many headings on. Its entries are written in lists of at
// most TOC_GROUP entries, one after another: WebKit's cost of adding entries to a list grows with
// the entries the list already holds, so that thousands of entries added part by part to one
// list cost time that grows with the square of their number.
const TOC_LEAST = 2;
const TOC_GROUP = 500;

// The table of contents of the body in `prose`, written before it as its headings are read: one
// item per entry { id, text, level }, a third-level heading's marked `sub`, the others numbered.
function contents(prose) {
  let held = [];
  let nav = null;
  let list = null; // the list that entries join, until it holds TOC_GROUP
  let listed = 0;
  let numbered = 0;
  const item = (entry) => {
    const head = entry.level === 3 ? '<li class="sub">' : `<li data-n="${++numbered}">`;
    return `${head}<a href="#${entry.id}">${escapeHtml(entry.text)}</a></li>`;
  };
  const add = (entries) => {
    for (let from = 0; from < entries.length; ) {
      if (list === null || listed === TOC_GROUP) {
        nav.insertAdjacentHTML('beforeend', '<ol></ol>');
        list = nav.lastElementChild;
        listed = 0;
      }
      const some = entries.slice(from, from + TOC_GROUP - listed);
      list.insertAdjacentHTML('beforeend', some.map(item).join(''));
      listed += some.length;
      from += some.length;
    }
  };
  return (entries) => {
    if (entries.length === 0) return;
    if (nav === null) {
      held.push(...entries);
      if (held.length < TOC_LEAST) return;
      prose.insertAdjacentHTML('beforebegin', '<nav class="toc" aria-label="תוכן החבורה"></nav>');
      nav = prose.previousElementSibling;
      entries = held;
      held = [];
    }
    add(entries);
  };
}

// Writes the body `html` into `prose` (empty, in the view, marked busy), and its table of
// contents before it. As much of a long body as reaches `scrollY` and a window further is written
// at once, so that the view can be scrolled there; the rest from the frame after the next, while
// the reader already reads.
export function writeBody(prose, html, scrollY = 0) {
  const reader = new BodyReader(html, prose);
  const addEntries = contents(prose);
  const done = () => {
    reader.finish();
    prose.removeAttribute('aria-busy');
  };
  if (html.length <= SHORT_HTML) {
    while (!reader.done) addEntries(reader.read(Infinity));
    done();
    return;
  }
  const write = (weight) => {
    addEntries(reader.read(weight));
    return !reader.done;
  };
  writeInParts(write, { scrollY, frameMs: FRAME_BUDGET_MS, live: () => prose.isConnected, finish: done });
}
