// The site's records as packs and the site's answers carry them (src/json/records.hpp), for the
// tests and benchmarks that write them: a catalogue row and a body, each with every key, holding
// what the caller gives and plain values for the rest. Rows written anywhere else by hand would
// have to follow every field the catalogue gains.
import { normalize } from '../../web/hebrew.js';

// The time stamp of a row that its caller does not date.
export const UPDATED_AT = '2024-01-01T00:00:00Z';

// `row` with the values of `fields` that are not undefined.
function given(row, fields) {
  for (const [key, value] of Object.entries(fields)) if (value !== undefined) row[key] = value;
  return row;
}

// A catalogue row of article `id` titled `title`: an essay (type chabura) without author,
// institution, source, tractate, topics, summary or response, unpublished, first version, unread,
// of size 0, unless `fields` say otherwise (a field given as undefined keeps its plain value). Its
// search texts, unless given, are those the site sends: the normalised title, and the normalised
// author, main source and summary.
export function catalogRow(fields) {
  const row = given({
    id: fields.id,
    title: fields.title,
    type: 'chabura',
    author: null,
    institution: null,
    main_source: null,
    main_ref: null,
    masechta: null,
    daf_sort: null,
    topics: [],
    summary: null,
    version: 1,
    responds_to: null,
    date_hebrew: null,
    published_at: null,
    updated_at: UPDATED_AT,
    views: 0,
    size: 0,
  }, fields);
  const meta = [row.author, row.main_source, row.summary].filter(Boolean).join(' ');
  row.index ??= { title: normalize(row.title), body: normalize(meta) };
  return row;
}

// The body of an article: `body_html` and `body_text` (empty unless given), no references, and the
// body's search text as the site sends it, the normalised body text, unless `fields` say otherwise.
export function bodyRow(fields) {
  const row = given({ id: fields.id, updated_at: UPDATED_AT, body_html: '', body_text: '', refs: [] }, fields);
  row.index_body ??= normalize(row.body_text);
  return row;
}
