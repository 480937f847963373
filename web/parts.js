// What writing markup into the page costs, and when, for the writers that write a long view in parts
// (view-writer.js) or cut a long body into blocks (body-source.js): WebKit styles every element it is
// given and lays out every line of text, so an element counts one and a text one for every
// TEXT_PER_ELEMENT characters. A part is about PART_WEIGHT of that, one a frame; the first
// part is smaller, enough for a few screens, so that the window draws it soon. Markup of at most
// SHORT_HTML characters is written at once.
export const TEXT_PER_ELEMENT = 16;
export const PART_WEIGHT = 1500;
export const FIRST_PART_WEIGHT = 500;
export const SHORT_HTML = 65_536;

const ELEMENT_NODE = 1;
const TEXT_NODE = 3;

// The weight of writing `node` and all it holds; when `weights` (a Map) is given, every node's is
// kept there.
export function weigh(node, weights = null) {
  let weight = 0;
  if (node.nodeType === ELEMENT_NODE) {
    weight = 1;
    for (let child = node.firstChild; child; child = child.nextSibling) weight += weigh(child, weights);
  } else if (node.nodeType === TEXT_NODE) {
    weight = node.data.length / TEXT_PER_ELEMENT;
  }
  weights?.set(node, weight);
  return weight;
}

// Writes a view in parts with `write(weight)`, which writes about that weight and says whether
// anything is left: a first part at once, then parts as long as the page is shorter than `scrollY`
// and a window, so that the view can be scrolled there; the rest from the frame after the next (the
// window draws what came at once alone), one part a frame, while `live()` holds. `finish(atOnce)` runs once everything is written; `atOnce` says
// whether that was before this returned.
export function writeInParts(write, { scrollY = 0, live = () => true, finish = () => {} } = {}) {
  let more = write(FIRST_PART_WEIGHT);
  const root = document.documentElement;
  while (more && scrollY > 0 && root.scrollHeight < scrollY + window.innerHeight) more = write(PART_WEIGHT);
  if (!more) {
    finish(true);
    return;
  }
  const step = () => {
    if (!live()) return;
    more = write(PART_WEIGHT);
    if (more) window.requestAnimationFrame(step);
    else finish(false);
  };
  window.requestAnimationFrame(() => window.requestAnimationFrame(step));
}
