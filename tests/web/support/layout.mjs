// A stand-in for the window's layout in the page's document (happy-dom lays nothing out): every
// element is a box as high as what it holds, under its earlier siblings; inline content (texts and
// inline elements side by side) takes LINE pixels for every CHARS characters of it, a line break
// ends a line, white space alone takes none; a block is as high as its lines and blocks; an element
// whose style gives a height (a stand-in) is that high. Heights add up exactly, so a body written in
// blocks is laid out as the same blocks written whole. The page scrolls within its height, as a
// window does.
export const LINE = 30;
export const CHARS = 80;
export const WIDTH = 700;

const BLOCKS = new Set([
  'article', 'blockquote', 'body', 'caption', 'dd', 'div', 'dl', 'dt', 'figure', 'h1', 'h2', 'h3', 'h4',
  'h5', 'h6', 'header', 'footer', 'hr', 'html', 'li', 'main', 'nav', 'ol', 'p', 'pre', 'section', 'table',
  'tbody', 'td', 'tfoot', 'th', 'thead', 'tr', 'ul', 'dialog', 'form',
]);
// The heights of the blocks a body's writer marks, which do not change once written.
const blocks = new WeakMap();

// The characters of inline `node`, and the line breaks in it.
function inline(node) {
  if (node.nodeType === 3) return { chars: node.data.trim() === '' ? 0 : node.data.length, breaks: 0 };
  if (node.nodeType !== 1) return { chars: 0, breaks: 0 };
  if (node.localName === 'br') return { chars: 0, breaks: 1 };
  let chars = 0;
  let breaks = 0;
  for (let child = node.firstChild; child; child = child.nextSibling) {
    const found = inline(child);
    chars += found.chars;
    breaks += found.breaks;
  }
  return { chars, breaks };
}

const isBlock = (node) => node.nodeType === 1 && BLOCKS.has(node.localName);

// The height that the style attribute of `node` gives it, or null (read from the attribute:
// happy-dom makes a style object anew for every read of `style`).
function setHeight(node) {
  const style = node.getAttribute('style');
  const found = style && /(?:^|;)\s*height:\s*([0-9.e+-]+)px/.exec(style);
  return found ? Number(found[1]) : null;
}

// The height of `node` as laid out here.
export function heightOf(node) {
  if (node.nodeType !== 1) return inline(node).chars > 0 ? Math.ceil(inline(node).chars / CHARS) * LINE : 0;
  const set = setHeight(node);
  if (set !== null) return set;
  if (blocks.has(node)) return blocks.get(node);
  let height = 0;
  let chars = 0;
  const endLine = () => {
    if (chars > 0) height += Math.ceil(chars / CHARS) * LINE;
    chars = 0;
  };
  for (let child = node.firstChild; child; child = child.nextSibling) {
    if (isBlock(child) || (child.nodeType === 1 && setHeight(child) !== null)) {
      endLine();
      height += heightOf(child);
    } else {
      // A line break ends the line (of an inline element holding breaks: as many lines as breaks).
      const found = inline(child);
      chars += found.chars;
      if (found.breaks > 0) {
        endLine();
        height += (found.breaks - 1) * LINE;
      }
    }
  }
  endLine();
  if (node.hasAttribute('data-block')) blocks.set(node, height);
  return height;
}

// The top of `node` in the document, from the document's top.
function pageTop(node) {
  let top = 0;
  for (let at = node; at && at.parentNode; at = at.parentNode) {
    for (let before = at.previousSibling; before; before = before.previousSibling) top += heightOf(before);
  }
  return top;
}

// Lays the window `win` out as above, until it closes.
export function layOut(win) {
  const doc = win.document;
  win.Element.prototype.getBoundingClientRect = function rect() {
    const top = pageTop(this) - win.scrollY;
    const height = heightOf(this);
    return { top, bottom: top + height, height, left: 0, right: WIDTH, width: WIDTH, x: 0, y: top };
  };
  Object.defineProperty(doc.documentElement, 'scrollHeight', { get: () => heightOf(doc.documentElement), configurable: true });
  const scrollTo = win.scrollTo.bind(win);
  const clamp = (y) => Math.max(0, Math.min(y, doc.documentElement.scrollHeight - win.innerHeight));
  win.scrollTo = (x, y) => {
    const top = typeof x === 'object' ? x.top : y;
    scrollTo(0, clamp(top));
  };
  win.scrollBy = (x, y) => win.scrollTo(0, win.scrollY + (typeof x === 'object' ? x.top : y));
  win.Element.prototype.scrollIntoView = function intoView() {
    win.scrollTo(0, pageTop(this));
  };
}
