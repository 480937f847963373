// The stored body on the article page: the table of contents read from it, its footnotes as the
// search reads them, and a body (hostile or broken) kept inside its own element with only the markup
// of an essay.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { buildToc } from '../../web/article.js';
import { footnoteText } from '../../web/excerpts.js';
import { articleArchive, render, setBody } from './support/article-page.mjs';
import { markupWindow, parse, texts } from './support/markup.mjs';

// The view parses a stored body with the document's parser; the markup window's serves it here.
globalThis.document = markupWindow.document;

// The table of contents is read from the body as the page shows it: every heading of the second
// and third level that the reader sees, in order, its text as the reader reads it.
test('the table of contents: the body\'s headings numbered in order, their text plain', () => {
  const cases = [
    ['', '', []],
    [undefined, '', []],
    ['<p>no headings</p>', '<p>no headings</p>', []],
    ['<h2>אחת</h2><p>x</p>', '<h2 id="s-1">אחת</h2><p>x</p>', [['s-1', 'אחת', 2]]],
    [
      '<h2>א</h2><h3>ב</h3><h2>ג</h2>',
      '<h2 id="s-1">א</h2><h3 id="s-2">ב</h3><h2 id="s-3">ג</h2>',
      [['s-1', 'א', 2], ['s-2', 'ב', 3], ['s-3', 'ג', 2]],
    ],
    // Whatever their case or attributes (which go), and whatever ids the body gave them; no other level.
    [
      '<h2 class="x" id="view">a</h2><H2>b</H2><h4 id="s-9">c</h4><h3 id="s-1">d</h3>',
      '<h2 id="s-1">a</h2><h2 id="s-2">b</h2><h4>c</h4><h3 id="s-3">d</h3>',
      [['s-1', 'a', 2], ['s-2', 'b', 2], ['s-3', 'd', 3]],
    ],
    // Tags go and every reference is read as the reader sees it; white space is trimmed at the ends.
    [
      '<h2>\n  <b>חזקה</b> &amp;lt; &quot;x&quot; &gt; &nbsp;y &#8220;z&#8221; \n</h2>',
      '<h2 id="s-1">\n  <b>חזקה</b> &amp;lt; "x" &gt; &nbsp;y “z” \n</h2>',
      [['s-1', 'חזקה &lt; "x" > \u00a0y “z”', 2]],
    ],
    // Headings the reader never sees have no entry: in a comment, a template, noscript, an attribute.
    [
      '<p>פתיחה</p><!-- <h2>c</h2> --><template><h2>t</h2></template><noscript><h2>n</h2></noscript>' +
        '<p data-h="<h2>a</h2>">p</p><h2>כן</h2>',
      '<p>פתיחה</p><p>p</p><h2 id="s-1">כן</h2>',
      [['s-1', 'כן', 2]],
    ],
    // A heading left open ends where the next one begins, as the parser ends it.
    [
      '<h2>a<h3>b</h3>c</h2><h2>d',
      '<h2 id="s-1">a</h2><h3 id="s-2">b</h3>c<h2 id="s-3">d</h2>',
      [['s-1', 'a', 2], ['s-2', 'b', 3], ['s-3', 'd', 2]],
    ],
  ];
  for (const [body, html, entries] of cases) {
    const toc = buildToc(body);
    assert.equal(toc.html, html, String(body));
    assert.deepEqual(toc.entries.map((e) => [e.id, e.text, e.level]), entries, String(body));
    // The entries are the headings of the body that the page shows, one for one.
    const shown = [...parse(toc.html).querySelectorAll('h2, h3')];
    assert.deepEqual(
      shown.map((h) => [h.id, h.textContent.trim(), Number(h.localName[1])]),
      entries,
      String(body),
    );
  }
});

// A table cell keeps its spans only as a plain count within reason (a few cells spanning thousands
// of rows and columns cost the window minutes of table layout), and never spans rows its section
// does not have: what each cell's spans become.
test('table cells keep small spans, rows clamped to their section, and drop the rest', () => {
  const rows = (n, first = '<td>א</td>') =>
    Array.from({ length: n }, (_, i) => `<tr>${i === 0 ? first : '<td>ב</td>'}</tr>`).join('');
  const spans = (html) =>
    [...parse(buildToc(html).html).querySelectorAll('td, th, p')].flatMap((cell) =>
      cell.hasAttribute('colspan') || cell.hasAttribute('rowspan')
        ? [[cell.localName, cell.getAttribute('colspan'), cell.getAttribute('rowspan')]]
        : [],
    );
  const cases = [
    ['small spans', `<table>${rows(3, '<td colspan="2" rowspan="3">א</td>')}</table>`, [['td', '2', '3']]],
    ['the largest spans', `<table>${rows(500, '<th colspan="100" rowspan="500">א</th>')}</table>`, [['th', '100', '500']]],
    ['blanks around a count', `<table>${rows(4, '<td colspan=" 4 " rowspan="\n2\t">א</td>')}</table>`, [['td', '4', '2']]],
    ['leading zeros', `<table>${rows(9, '<td colspan="007" rowspan="09">א</td>')}</table>`, [['td', '7', '9']]],
    ['huge spans', `<table>${rows(8, '<td colspan="1000" rowspan="65534">א</td>')}</table>`, []],
    ['one over the bound', `<table>${rows(600, '<td colspan="101" rowspan="501">א</td>')}</table>`, []],
    ['beyond any number', `<table>${rows(2, `<td colspan="${'9'.repeat(400)}" rowspan="1${'0'.repeat(30)}">א</td>`)}</table>`, []],
    ['zero', `<table>${rows(2, '<td colspan="0" rowspan="0">א</td>')}</table>`, []],
    ['negative', `<table>${rows(2, '<td colspan="-1" rowspan="-2">א</td>')}</table>`, []],
    ['not a plain count',
      `<table><tr><td colspan="2.5">1</td><td rowspan="3abc">2</td><td colspan="1e2">3</td>` +
        `<td rowspan="0x10">4</td><td colspan="">5</td><td rowspan="+2">6</td><td colspan="٣">7</td></tr>${rows(4)}</table>`,
      []],
    // Rows beyond the section: from the cell's own row to the section's last.
    ['more rows than the table has', `<table>${rows(3, '<td rowspan="400">א</td>')}</table>`, [['td', null, '3']]],
    ['more rows than are left',
      '<table><tr><td>1</td></tr><tr><td rowspan="5">2</td></tr><tr><td>3</td></tr></table>', [['td', null, '2']]],
    ['a span from the last row', '<table><tr><td>1</td></tr><tr><td rowspan="5" colspan="3">2</td></tr></table>', [['td', '3', null]]],
    ['a head does not span into the body',
      `<table><thead><tr><th rowspan="3">א</th></tr><tr><th>ב</th></tr></thead><tbody>${rows(5)}</tbody></table>`,
      [['th', null, '2']]],
    ['a table inside a cell counts its own rows',
      `<table><tr><td rowspan="4"><table><tr><td rowspan="4">פנים</td></tr></table></td></tr>${rows(3)}</table>`,
      [['td', null, '4']]],
    ['spans outside a cell', '<p colspan="2" rowspan="2">א</p><table><tr><td>ב</td></tr></table>', []],
  ];
  for (const [name, html, want] of cases) assert.deepEqual(spans(html), want, name);
});

// A run of letters without a space, or of marks after a letter, that the window would lay out as
// one unbreakable piece (its cost growing with the square of its length) is given a place to break
// every so often: a word at every 60 letters, a letter's marks at every 30, never between the
// halves of a pair. The text itself, and the table of contents read from it, stay as they were.
test('over-long words and runs of marks are given places to break, their text unchanged', () => {
  const marks = (n) => '\u05B8\u0591'.repeat(n / 2);
  const cases = [
    ['words of 60 letters', `<p>${'א'.repeat(60)} ${'ב'.repeat(60)}</p>`, `<p>${'א'.repeat(60)} ${'ב'.repeat(60)}</p>`],
    ['a word of 150 letters', `<p>${'א'.repeat(150)}</p>`,
      `<p>${'א'.repeat(60)}<wbr>${'א'.repeat(60)}<wbr>${'א'.repeat(30)}</p>`],
    ['a word one letter too long, after short words', `<p>x y ${'ג'.repeat(61)} z</p>`, `<p>x y ${'ג'.repeat(60)}<wbr>ג z</p>`],
    ['a word of pairs', `<p>${'😀'.repeat(61)}</p>`, `<p>${'😀'.repeat(60)}<wbr>😀</p>`],
    ['a letter with 70 marks', `<p>ש${marks(70)}</p>`, `<p>ש${marks(30)}<wbr>${marks(30)}<wbr>${marks(10)}</p>`],
    ['letters with 30 marks each', `<p>ש${marks(30)} ת${marks(30)}</p>`, `<p>ש${marks(30)} ת${marks(30)}</p>`],
    ['a word of marked letters', `<p>${`ש${marks(2)}`.repeat(25)}</p>`,
      `<p>${`ש${marks(2)}`.repeat(20)}<wbr>${`ש${marks(2)}`.repeat(5)}</p>`],
    ['a long word in a heading', `<h2>${'ד'.repeat(100)}</h2>`, `<h2 id="s-1">${'ד'.repeat(60)}<wbr>${'ד'.repeat(40)}</h2>`],
    ['a long word in a footnote',
      `<span class="fn"><input type="checkbox" id="fn-1"><label for="fn-1">1</label><span class="fn-body">${'ה'.repeat(70)}</span></span>`,
      `<span class="fn"><input type="checkbox" id="fn-1"><label for="fn-1">1</label><span class="fn-body">${'ה'.repeat(60)}<wbr>${'ה'.repeat(10)}</span></span>`],
  ];
  for (const [name, body, want] of cases) {
    const toc = buildToc(body);
    assert.equal(toc.html, want, name);
    assert.equal(parse(toc.html).textContent, parse(body).textContent, name);
    assert.deepEqual(toc.entries.map((entry) => entry.text), [...parse(body).querySelectorAll('h2')].map((h) => h.textContent), name);
  }
});

// Reading a body takes time in proportion to its length, whatever it holds: each input read at a
// length and at four times that length, which may take at most 10 times as long: a linear read
// takes about 4 times, a quadratic one 16, and a loaded machine (caches shared, the collector
// running more) stretches the longer reads more than the shorter. A time is the best of five rounds,
// each round as many reads as take a tenth of a second of the processor; the two lengths take
// turns. (Under Node the body is parsed by jsdom, whose tree grows in time
// quadratic in the depth of nesting, where the window's parser nests at most 512 deep: footnotes
// left open here are open inside paragraphs, which close them.)
test('the table of contents and the footnotes are read in time linear in the body', () => {
  const cases = [
    ['a heading full of "<"', (n) => `<h2>${'<'.repeat(n)}</h2>`, buildToc, 40_000],
    ['headings left open', (n) => '<h2>כותרת '.repeat(n), buildToc, 2_000],
    ['footnote bodies left open', (n) => '<p><span class="fn-body">הערה '.repeat(n), footnoteText, 2_000],
  ];
  // The processor time of one read, in milliseconds: time this process ran, which other processes
  // on a busy machine do not stretch.
  const perRead = (read, input) => {
    const started = process.cpuUsage();
    let reads = 0;
    let spent = 0;
    do {
      read(input);
      reads += 1;
      const { user, system } = process.cpuUsage(started);
      spent = (user + system) / 1000;
    } while (spent < 100);
    return spent / reads;
  };
  for (const [name, input, read, n] of cases) {
    const [short, long] = [input(n), input(4 * n)];
    read(short); // warm up
    let [shortTime, longTime] = [Infinity, Infinity];
    for (let round = 0; round < 5; round++) {
      shortTime = Math.min(shortTime, perRead(read, short));
      longTime = Math.min(longTime, perRead(read, long));
    }
    const message = `${name}: ${shortTime.toFixed(1)} ms, then ${longTime.toFixed(1)} ms at four times the length`;
    assert.ok(longTime <= 10 * shortTime, message);
  }
});

test('contents entries are written back escaped; one heading shows no table', async () => {
  const archive = articleArchive();
  setBody(archive, 8, '<h2>&lt;img src=x&gt; &amp;amp;</h2><h3><i>ב</i></h3>');
  let { root } = await render(archive, 8);
  assert.deepEqual(texts(root, '.toc a'), ['<img src=x> &amp;', 'ב']);
  assert.equal(root.querySelector('.toc img'), null);

  setBody(archive, 8, '<h2>לבד</h2><p>x</p>');
  ({ root } = await render(archive, 8));
  assert.equal(root.querySelector('.toc'), null);
  assert.equal(root.querySelector('.prose h2').id, 's-1');
  archive.close();
});

test('a body cannot close the element that holds it, nor leave one open', async () => {
  const archive = articleArchive();
  setBody(
    archive,
    8,
    '<p>a</p></div></article><button data-action="discard" data-id="1">x</button>' +
      '<dialog id="source-dlg"></dialog><div><section class="responses">',
  );
  const { root } = await render(archive, 8);
  const prose = root.querySelector('.prose');
  // The button and the dialog go with the markup a body may not keep; their text stays inside.
  assert.equal(prose.querySelector('button, dialog, [data-action]'), null);
  assert.equal(prose.textContent, 'ax');
  assert.equal(root.querySelectorAll('article').length, 1);
  assert.deepEqual(
    [...root.querySelector('article').children].map((e) => e.className),
    ['article-head', 'actions article-actions', 'prose', 'responses'],
  );
  // The page's own dialog is the last element, outside the article and the body.
  assert.equal(root.lastElementChild.className, 'app-dlg source-dlg');
  archive.close();
});

// A stored body keeps the markup of an essay and nothing that can load, run, restyle the page,
// submit, reload or move the window: what `.prose` holds for each hostile body, and the stored text
// left as it was (the search engine reads the footnotes from it).
test('a hostile body keeps only the markup of an essay', async () => {
  const FOOTNOTE =
    '<span class="fn"><input type="checkbox" id="fn-1"><label for="fn-1">1</label>' +
    '<span class="fn-body">עיין <b>בתוספות</b>.</span></span>';
  const cases = [
    ['a refresh', '<meta http-equiv="refresh" content="1"><p>א</p>', '<p>א</p>'],
    ['a refresh to another page',
      '<p>א<meta http-equiv="refresh" content="0;url=velmorin://localhost/index.html#/import"></p>', '<p>א</p>'],
    ['a base address', '<base href="http://127.0.0.1:9/base/"><h2>כ</h2><p><a href="#s-1">א</a></p>', '<h2 id="s-1">כ</h2><p><a href="#s-1">א</a></p>'],
    ['a style sheet', '<style>.site-head{display:none} #view{visibility:hidden}</style><p>א</p>', '<p>א</p>'],
    // What the parser puts in the head when it stands first, after the first element.
    ['a style sheet after the text', '<p>א</p><style>.site-head{display:none}</style><p>ב</p>', '<p>א</p><p>ב</p>'],
    ['a base address after the text', '<p>א</p><base href="http://127.0.0.1:9/base/"><a href="#s-1">ב</a><h2>ג</h2>',
      '<p>א</p><a href="#s-1">ב</a><h2 id="s-1">ג</h2>'],
    ['links after the text',
      '<p>א</p><link rel="preconnect" href="http://127.0.0.1:9/"><link rel="stylesheet" href="http://127.0.0.1:9/s.css">',
      '<p>א</p>'],
    ['a script after the text', '<p>א</p><script>window.__ran = true</script>', '<p>א</p>'],
    ['noscript after the text', '<p>א</p><noscript>ב</noscript>', '<p>א</p>'],
    ['a template after the text', '<p>א</p><template><p>ב</p></template>', '<p>א</p>'],
    ['a title after the text', '<p>א</p><title>ב</title>', '<p>א</p>'],
    ['a box over the window', '<div style="position:fixed;inset:0;z-index:9">א</div>', '<div>א</div>'],
    ['links that connect',
      '<link rel="preconnect" href="http://127.0.0.1:9/"><link rel="dns-prefetch" href="//a.example">' +
        '<link rel="stylesheet" href="http://127.0.0.1:9/s.css"><p>א</p>',
      '<p>א</p>'],
    ['a script', '<script>window.__ran = true</script><p>א</p>', '<p>א</p>'],
    ['event attributes', '<p onclick="x()" onmouseover="y()">א</p><img src="x" onerror="z()">', '<p>א</p><img>'],
    ['addresses of links',
      '<a href="javascript:alert(1)">1</a><a href=" JaVa&#x09;script:x">2</a><a href="data:text/html,x">3</a>' +
        '<a href="velmorin://localhost/index.html">4</a><a href="index.html#/import">5</a><a href="mailto:a@b.example">6</a>' +
        '<a href="http://a.example/x" target="_blank" ping="http://127.0.0.1:9/">7</a><a href="HTTPS://b.example">8</a>' +
        '<a href="#/topics">9</a>',
      '<a>1</a><a>2</a><a>3</a><a>4</a><a>5</a><a>6</a><a href="http://a.example/x">7</a>' +
        '<a href="HTTPS://b.example">8</a><a>9</a>'],
    // A link keeps only what acts inside the body: its own headings and footnotes. A route of the page
    // would move the page under the reader's pointer, so that a second click lands on what stands
    // there then.
    ['links to the page\'s routes and places',
      '<h2>א</h2><p><a href="#/storage">ב</a><a href="#/chabura/101">ג</a><a href=" #/x">ד</a>' +
        '<a href="#s-1">ה</a><a href="#s-2">ו</a><a href="#q">ז</a><a href="#">ח</a><a href="#s-\t1">ט</a>' +
        '<a href="#fn-1">י</a><a href="#fn-2">כ</a></p>' +
        '<span class="fn"><input type="checkbox" id="fn-1"><label for="fn-1">1</label><span class="fn-body">ל</span></span>',
      '<h2 id="s-1">א</h2><p><a>ב</a><a>ג</a><a>ד</a>' +
        '<a href="#s-1">ה</a><a>ו</a><a>ז</a><a>ח</a><a href="#s-1">ט</a>' +
        '<a href="#fn-1">י</a><a>כ</a></p>' +
        '<span class="fn"><input type="checkbox" id="fn-1"><label for="fn-1">1</label><span class="fn-body">ל</span></span>'],
    // A title shows as a tooltip, which the windowing toolkit lays out in the program's own process.
    ['long titles',
      `<p title="${'ת'.repeat(500)}">א</p><abbr title="${'ק'.repeat(200)}">ב</abbr><q title="a${'😀'.repeat(150)}">ג</q>`,
      `<p title="${'ת'.repeat(200)}…">א</p><abbr title="${'ק'.repeat(200)}">ב</abbr><q title="a${'😀'.repeat(99)}…">ג</q>`],
    ['a form and its controls',
      '<form action="http://127.0.0.1:9/"><input type="text" name="q"><textarea>א</textarea>' +
        '<select><option>ב</option></select><button formaction="http://127.0.0.1:9/">ג</button></form>',
      'אבג'],
    ['frames and objects',
      '<iframe srcdoc="<script>parent.__ran = true</script>"></iframe><iframe src="http://127.0.0.1:9/"></iframe>' +
        '<object data="http://127.0.0.1:9/"></object><embed src="http://127.0.0.1:9/"><p>א</p>',
      '<p>א</p>'],
    ['a dialog', '<dialog open>מזויף</dialog><p>א</p>', 'מזויף<p>א</p>'],
    ['SVG with a style and links',
      '<svg><style>.site-head{display:none}</style><a href="http://127.0.0.1:9/"><text>ס</text></a>' +
        '<a xlink:href="javascript:x()">ל</a><foreignObject><p style="position:fixed">פ</p></foreignObject></svg><p>א</p>',
      '<p>א</p>'],
    ['MathML with a style and a link',
      '<math><mi style="position:fixed;inset:0" href="http://127.0.0.1:9/">מ</mi>' +
        '<mtext><style>*{}</style></mtext></math><p>א</p>',
      '<p>א</p>'],
    ['a refresh inside noscript', '<noscript><meta http-equiv="refresh" content="0"></noscript><p>א</p>', '<p>א</p>'],
    ['noscript read two ways', '<noscript><p title="</noscript><meta http-equiv=refresh content=0>">א</p></noscript>', '<p>א</p>'],
    ['nested templates',
      '<template><template><meta http-equiv="refresh" content="0"></template><style>*{}</style></template><p>א</p>',
      '<p>א</p>'],
    ['the page\'s own ids, classes, actions',
      '<p id="view" class="site-head" data-action="discard" data-id="1" aria-hidden="true" role="button">א</p>' +
        '<h3 id="share-dlg">ב</h3>',
      '<p>א</p><h3 id="s-1">ב</h3>'],
    ['pictures', '<img src="data:image/png;base64,iVBORw0KGgo=" alt="א"><img src="http://127.0.0.1:9/p.png" srcset="http://127.0.0.1:9/q.png 2x">',
      '<img src="data:image/png;base64,iVBORw0KGgo=" alt="א"><img>'],
    // Pictures drawn as they are; SVG, which nested uses multiply, is not one.
    ['pictures of every kind',
      '<img src="data:image/svg+xml;base64,PHN2Zz48L3N2Zz4=" alt="ס"><img src="data:image/svg+xml,&lt;svg&gt;">' +
        '<img src="DATA:image/webp;base64,UklGRg=="><img src="data:image/gif;base64,R0lGOD=="><img src="data:image/jpeg;base64,/9j/">' +
        '<img src="data:image/png,x"><img src="data:image/pngx;base64,x"><img src="data:image/bmp;base64,Qk0=">' +
        '<img src="data:image/webp;base64,UklGRg==">',
      '<img alt="ס"><img>' +
        '<img><img src="data:image/gif;base64,R0lGOD=="><img src="data:image/jpeg;base64,/9j/">' +
        '<img src="data:image/png,x"><img><img><img src="data:image/webp;base64,UklGRg==">'],
    ['a footnote', `<p>מיגו${FOOTNOTE} הוא כח.</p>`, `<p>מיגו${FOOTNOTE} הוא כח.</p>`],
    // A footnote's label works its own checkbox only: not one of the page's own controls, nor another
    // footnote's, nor a second box of the same id.
    ['footnote ids naming page controls or other footnotes',
      '<span class="fn"><input type="checkbox" id="q"><label for="q">1</label><span class="fn-body">א</span></span>' +
        '<span class="fn"><input type="checkbox" id="status"><label for="status">2</label><span class="fn-body">ב</span></span>' +
        '<span class="fn"><input type="checkbox" id="fn-3"><label for="fn-4">3</label><span class="fn-body">ג</span></span>' +
        '<span class="fn"><input type="checkbox" id="fn-5"><label for="fn-6">5</label><span class="fn-body">ד</span></span>' +
        '<span class="fn"><input type="checkbox" id="fn-6"><label for="fn-5">6</label><span class="fn-body">ה</span></span>' +
        '<span class="fn"><input type="checkbox" id="fn-7"><label for="fn-7">7</label><span class="fn-body">ו</span></span>' +
        '<span class="fn"><input type="checkbox" id="fn-7"><label for="fn-7">8</label><span class="fn-body">ז</span></span>',
      '<span class="fn"><input type="checkbox"><label>1</label><span class="fn-body">א</span></span>' +
        '<span class="fn"><input type="checkbox"><label>2</label><span class="fn-body">ב</span></span>' +
        '<span class="fn"><input type="checkbox"><label>3</label><span class="fn-body">ג</span></span>' +
        '<span class="fn"><input type="checkbox"><label>5</label><span class="fn-body">ד</span></span>' +
        '<span class="fn"><input type="checkbox"><label>6</label><span class="fn-body">ה</span></span>' +
        '<span class="fn"><input type="checkbox" id="fn-7"><label for="fn-7">7</label><span class="fn-body">ו</span></span>' +
        '<span class="fn"><input type="checkbox"><label>8</label><span class="fn-body">ז</span></span>'],
    ['footnote parts out of place',
      '<input type="checkbox" id="x"><label for="q">ל</label>' +
        '<span class="fn"><input type="text" id="y"><input type="checkbox" checked onchange="x()" name="n" id="fn-2">' +
        '<label for="fn-2" class="fn">2</label><span class="fn-body x" style="display:block">ה</span></span>',
      'ל<span class="fn"><input type="checkbox" id="fn-2"><label for="fn-2">2</label><span>ה</span></span>'],
    ['an essay',
      '<h2>א</h2><h3 class="x">ב</h3><ul><li>ג</li></ul><ol start="3"><li>ד</li></ol>' +
        '<table><thead><tr><th colspan="2">ה</th></tr></thead><tbody><tr><td>ו</td><td>ז</td></tr></tbody></table>' +
        '<blockquote cite="https://a.example/">ח</blockquote><p dir="ltr" lang="en"><strong>a</strong> <em>b</em>' +
        '<sup>1</sup><sub>2</sub><br>c</p><h2>ט</h2>',
      '<h2 id="s-1">א</h2><h3 id="s-2">ב</h3><ul><li>ג</li></ul><ol start="3"><li>ד</li></ol>' +
        '<table><thead><tr><th colspan="2">ה</th></tr></thead><tbody><tr><td>ו</td><td>ז</td></tr></tbody></table>' +
        '<blockquote cite="https://a.example/">ח</blockquote><p dir="ltr" lang="en"><strong>a</strong> <em>b</em>' +
        '<sup>1</sup><sub>2</sub><br>c</p><h2 id="s-3">ט</h2>'],
  ];
  const archive = articleArchive();
  const stored = () => archive.db.prepare('SELECT body_html FROM articles WHERE id = 8').get().body_html;
  for (const [name, body, kept] of cases) {
    setBody(archive, 8, body);
    const { root } = await render(archive, 8);
    assert.equal(root.querySelector('.prose').innerHTML, kept, name);
    assert.equal(stored(), body, name);
  }
  assert.equal(footnoteText(`<p>מיגו${FOOTNOTE}</p><style>x</style>`), 'עיין בתוספות.');
  archive.close();
});
