// A long list read in pages over a real archive, compared with the same statement read whole: at
// every page size, whatever NULLs and ties its ordering columns hold.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { TOPIC_ORDER, TRACTATE_ORDER } from '../../web/browse.js';
import { orderBy, pagesAfter } from '../../web/list-pages.js';
import { ARTICLE } from '../../web/query.js';
import { TestArchive } from './support/archive.mjs';
import { FakeShell } from './support/shell.mjs';

let archive;
before(() => {
  // 60 articles of one tractate: folios with no folio (NULL) among them, publication times with
  // ties and NULLs, ids out of the order of either.
  archive = new TestArchive({ json: true });
  for (let i = 0; i < 60; i++) {
    const id = 1000 - 7 * i;
    archive.addArticle({
      id,
      title: `חבורה ${id}`,
      masechta: 'ketubot',
      daf_sort: i % 5 === 0 ? null : 4 + (i % 4),
      topics: '["חזקה"]',
      published_at: i % 6 === 0 ? null : `2024-01-0${1 + (i % 3)}`,
    });
  }
  FakeShell.over(archive).install();
});
after(() => archive.close());

const LISTS = [
  ['a tractate', `${ARTICLE} WHERE a.masechta = ?`, 'ketubot', TRACTATE_ORDER],
  ['a topic', `${ARTICLE} WHERE EXISTS (SELECT 1 FROM json_each(a.topics) t WHERE t.value = ?)`, 'חזקה', TOPIC_ORDER],
  // Every column the other way.
  ['a list by folio downwards', `${ARTICLE} WHERE a.masechta = ?`, 'ketubot', TRACTATE_ORDER.map((c) => ({ ...c, desc: !c.desc }))],
];

test('the pages after any first row are the rows after it of the list read whole, page by page', async () => {
  for (const [name, select, param, order] of LISTS) {
    const whole = archive.db.prepare(`${select} ORDER BY ${orderBy(order)}`).all(param).map((row) => row.id);
    assert.equal(whole.length, 60);
    for (const first of [1, 7, 30, 59, 60]) {
      for (const pageRows of [1, 4, 29, 60, 1000]) {
        const label = `${name}, from ${first}, pages of ${pageRows}`;
        const head = archive.db.prepare(`${select} ORDER BY ${orderBy(order)} LIMIT ${first}`).all(param);
        archive.statements = [];
        const pages = [];
        for await (const page of pagesAfter(select, [param], order, head.at(-1), pageRows)) pages.push(page);
        assert.deepEqual([...head, ...pages.flat()].map((row) => row.id), whole, label);
        assert.ok(pages.every((page) => page.length > 0 && page.length <= pageRows), label);
        // One read a page, and one more only when the last page was full.
        const rest = whole.length - first;
        assert.equal(archive.statements.length, Math.floor(rest / pageRows) + 1, label);
      }
    }
  }
});
