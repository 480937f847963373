// A long list of articles read from the archive in pages, each page the rows after the last row
// read, in the list's order. A page starts where the last one ended (a condition on the ordering
// columns, which an index can seek to), not at an offset: an offset makes SQLite step over every
// row before it again, so that the last page of a long list would cost as much as the whole list,
// and a page must stay well inside the query's time budget on a busy machine.
import { all } from './query.js';

// The number of rows of one page of the rest of a list.
export const PAGE_ROWS = 1000;

// A list's order: the ordering columns, each { column, key, desc }: the column as the statement
// names it, the key of its value in a row that the statement gives, and whether it is descending.
// The last column must tell every two rows apart (the article's id).
export const orderBy = (order) => order.map(({ column, desc }) => (desc ? `${column} DESC` : column)).join(', ');

// The condition that holds for the rows that come after `row` in `order`, and its parameters. SQLite
// puts NULL before every value in an ascending order and after every value in a descending one.
function afterRow(order, row) {
  const params = [];
  const after = (i) => {
    const { column, key, desc } = order[i];
    const value = row[key];
    let beyond;
    if (value === null || value === undefined) {
      beyond = desc ? null : `${column} IS NOT NULL`;
    } else {
      params.push(value);
      beyond = desc ? `(${column} < ? OR ${column} IS NULL)` : `${column} > ?`;
    }
    if (i === order.length - 1) return beyond ?? '0';
    const same = value === null || value === undefined ? `${column} IS NULL` : `${column} = ?`;
    if (value !== null && value !== undefined) params.push(value);
    const rest = `(${same} AND ${after(i + 1)})`;
    return beyond === null ? rest : `(${beyond} OR ${rest})`;
  };
  const condition = after(0);
  return { condition, params };
}

// The pages of the rows after `last` of the statement `select` (its select list, from and where
// clause, without an order) with its parameters `params`, in `order`, `pageRows` a page: an
// asynchronous iterator of arrays of rows, which ends after the first page that is not full.
export async function* pagesAfter(select, params, order, last, pageRows = PAGE_ROWS) {
  for (let from = last; from; ) {
    const after = afterRow(order, from);
    const page = await all(
      `${select} AND ${after.condition} ORDER BY ${orderBy(order)} LIMIT ${pageRows}`,
      ...params,
      ...after.params,
    );
    if (page.length > 0) yield page;
    if (page.length < pageRows) return;
    from = page.at(-1);
  }
}
