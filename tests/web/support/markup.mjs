// Markup as the page's tests read it: a view's HTML text parsed into a fragment to query, and the
// texts or attributes of the elements that a selector finds. The parsing window is the test file's
// own, closed when its tests are done.
import { after } from 'node:test';
import { Window } from 'happy-dom';

export const markupWindow = new Window();
after(() => markupWindow.happyDOM.close());

// `html` as a document fragment.
export function parse(html) {
  const template = markupWindow.document.createElement('template');
  template.innerHTML = html;
  return template.content;
}

export const texts = (root, selector) => [...root.querySelectorAll(selector)].map((e) => e.textContent);
export const attrs = (root, selector, name) =>
  [...root.querySelectorAll(selector)].map((e) => e.getAttribute(name));
