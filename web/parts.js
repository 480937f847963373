// What writing markup into the page costs, for the writers that write a long view or body in
// parts (view-writer.js, body-writer.js, sanitize.js's BodyReader): WebKit styles every element it
// is given and lays out every line of text, so an element counts one and a text one for every
// TEXT_PER_ELEMENT characters. A part is about PART_WEIGHT of that, one or a few a frame; the first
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
