// Times the page's archive search over a generated archive of 50,000 articles with Hebrew titles,
// summaries and bodies, through a statement handle that, like the page's, answers asynchronously
// and passes parameters and rows through JSON text.
//
//   node bench/search.mjs [articles] [rounds]
//
// Goal on the development machine: median under 20 ms and worst case under 100 ms per search.
// VELMORIN_FTS_PREFIX="1 2" builds the full-text table with that FTS5 prefix index instead, to
// measure what such an index would change.

import { performance } from 'node:perf_hooks';
import { hebrewNumeral } from '../web/hebrew.js';
import { searchArchive } from '../web/search.js';
import { TRACTATES } from '../web/tractates.js';
import { TestArchive } from '../tests/web/support/archive.mjs';

const ARTICLES = Number(process.argv[2] ?? 50_000);
const ROUNDS = Number(process.argv[3] ?? 15);
const FTS_PREFIX = process.env.VELMORIN_FTS_PREFIX ?? '';
if (!/^[\d ]*$/.test(FTS_PREFIX)) throw new Error('VELMORIN_FTS_PREFIX holds lengths, as "1 2"');

// A small deterministic generator, so that every run searches the same archive.
let seed = 0x9e3779b9;
function random() {
  seed ^= seed << 13;
  seed ^= seed >>> 17;
  seed ^= seed << 5;
  return (seed >>> 0) / 2 ** 32;
}
const pick = (list) => list[Math.floor(random() * list.length)];
const between = (low, high) => low + Math.floor(random() * (high - low + 1));

// The vocabulary: function words, the 150 commonest made-up words, the study's own terms, then a
// long tail of rarer made-up words, drawn with a Zipf distribution (the word of rank r with weight
// 1/r), as in real prose; a quarter of the words carry a prefix. The commonest study terms thus
// stand in about one article in eight.
const FUNCTION_WORDS = (
  'של את על זה הוא לא כי אם גם כל אבל רק יש אין היא הם מה זו כמו אלא וכן לכן אף עוד כך שם ' +
  'בו לו בה לה אשר היה אמר דהא ליה מיהו נמי הכא התם היינו משום דין כאן אחד שני בין עם אחר ' +
  'כבר אז עתה הנה באמת פשוט צריך אפשר ודאי שאני'
).split(' ');
const STUDY_WORDS = (
  'חזקה דמעיקרא ספק ספיקא רוב מיגו שבועה קנין משיכה הגבהה כתובה גט קידושין נזיקין שומר חינם ' +
  'שואל שוכר אבידה מציאה עדות עדים פסול כשר טומאה טהרה איסור היתר דאורייתא דרבנן מחלוקת ' +
  'הלכה סברא קושיא תירוץ גמרא משנה ברייתא תוספות רשי רמבם ראשונים אחרונים ממון ממונא אומדנא ' +
  'דינא דמלכותא שטר הודאה מודה במקצת כופר הכל חיוב פטור אונס פשיעה גניבה נאמנות ' +
  'בעלים שליחות זכיה חצר יאוש שינוי רשות תנאי מחילה ערבות הלואה ריבית שכירות מכירה מתנה ' +
  'ירושה בכור יבום חליצה נדרים שבועות קרבן מקדש שבת יום טוב מוקצה מלאכה הוצאה הרבים ' +
  'עירוב תחומין פסח חמץ מצה סוכה לולב שופר מגילה חנוכה תענית אבלות ברכה תפילה קריאת שמע'
).split(' ');
const TAIL = Array.from({ length: 20_000 }, () =>
  Array.from({ length: between(3, 7) }, () => pick('אבגדהוזחטיכלמנסעפצקרשת')).join(''),
);
const VOCABULARY = [...FUNCTION_WORDS, ...TAIL.slice(0, 150), ...STUDY_WORDS, ...TAIL.slice(150)];
const CUMULATIVE = (() => {
  let sum = 0;
  return VOCABULARY.map((_, rank) => (sum += 1 / (rank + 1)));
})();
function word() {
  const target = random() * CUMULATIVE.at(-1);
  let low = 0;
  let high = CUMULATIVE.length - 1;
  while (low < high) {
    const middle = (low + high) >> 1;
    if (CUMULATIVE[middle] < target) low = middle + 1;
    else high = middle;
  }
  return VOCABULARY[low];
}
const WORD_PREFIXES = ['ו', 'ה', 'ב', 'ל', 'ש', 'וה', 'וב', 'ד'];
const prefixed = () => (random() < 0.25 ? pick(WORD_PREFIXES) : '') + word();
const words = (low, high) => Array.from({ length: between(low, high) }, prefixed).join(' ');
const POINTED = ['חֲזָקָה', 'דְּמֵעִיקָּרָא', 'בִּכְתֻבּוֹת', 'שְׁבוּעָה', 'קִנְיָן'];

const ABBREVIATIONS = [
  ['ב"מ', 'בבא מציעא'],
  ['ב"ק', 'בבא קמא'],
  ['ב"ב', 'בבא בתרא'],
  ['רמב"ם', 'רמבם'],
  ['שו"ע', 'שולחן ערוך'],
  ['תו"כ', 'ספרא'],
  ['ר"ה', 'ראש השנה'],
  ['מו"ק', 'מועד קטן'],
  ['ע"ז', 'עבודה זרה'],
  ['קו"ח', 'קל וחומר'],
  ['גז"ש', 'גזירה שוה'],
  ['ס"ס', 'ספק ספיקא'],
];

function buildArchive() {
  const archive = new TestArchive({ json: true });
  if (FTS_PREFIX) {
    archive.db.exec(
      'DROP TABLE articles_fts; CREATE VIRTUAL TABLE articles_fts USING fts5(title, body, ' +
        "article_id UNINDEXED, tokenize = 'unicode61 remove_diacritics 0', " +
        `prefix = '${FTS_PREFIX}')`,
    );
  }
  for (const [abbr, expansion] of ABBREVIATIONS) archive.addAbbreviation(abbr, expansion);
  for (let id = 1; id <= 40; id++) archive.addInstitution(id, `ישיבת ${word()} ${id}`);
  archive.db.transaction(() => {
    for (let id = 1; id <= ARTICLES; id++) {
      const tractate = pick(TRACTATES);
      const daf = between(2, tractate.lastDaf);
      const side = pick(['a', 'b', '']);
      const mainRef = `${tractate.en} ${daf}${side}`;
      const stored = random() < 0.6;
      const paragraphs = stored
        ? Array.from({ length: between(3, 8) }, () =>
            random() < 0.1 ? `${words(40, 90)} ${pick(POINTED)}.` : `${words(40, 90)}.`,
          )
        : [];
      const notes = stored
        ? Array.from(
            { length: between(0, 3) },
            () => `<span class="fn"><span class="fn-body">${words(5, 15)}</span></span>`,
          )
        : [];
      archive.addArticle({
        id,
        title: `${words(2, 5)} ב${tractate.he} ${hebrewNumeral(daf)}`,
        type: pick(['chabura', 'chabura', 'chabura', 'article', 'shiur', 'kovetz', 'heara']),
        author_name: `הרב ${word()}`,
        institution_id: between(1, 40),
        main_source: `${tractate.he} ${hebrewNumeral(daf)}`,
        main_ref: mainRef,
        masechta: tractate.slug,
        daf_sort: daf * 2 + (side === 'b' ? 1 : 0),
        summary: random() < 0.8 ? words(15, 35) : null,
        published_at: `20${between(15, 24)}-${String(between(1, 12)).padStart(2, '0')}-01`,
        views: between(0, 5000),
        size: between(2000, 40000),
        body_html: stored
          ? paragraphs.map((text, i) => `<p>${text}${notes[i] ?? ''}</p>`).join('')
          : null,
        body_text: stored ? paragraphs.join('\n') : null,
      });
      if (stored) {
        archive.addRef(id, mainRef, { isMain: true });
        for (let position = 1; position <= between(0, 4); position++) {
          const other = pick(TRACTATES);
          archive.addRef(id, `${other.en} ${between(2, other.lastDaf)}${pick(['a', 'b'])}`, {
            position,
          });
        }
      }
    }
  })();
  return archive;
}

const QUERIES = [
  ['one word', 'חזקה'],
  ['one word', 'שבועה'],
  ['one word', 'אומדנא'],
  ['one word', TAIL[300]],
  ['one word', 'תחומין'],
  ['two words', 'חזקה דמעיקרא'],
  ['two words', 'מודה במקצת'],
  ['two words', 'ספק ספיקא'],
  ['prefix-heavy', 'ובחזקה והשבועה כשהקנין'],
  ['prefix-heavy', 'חזקה שבועה קנין משיכה הגבהה כתובה גט עדות פסול כשר טומאה טהרה'],
  ['prefix-heavy', 'הלכה סברא קושיא תירוץ גמרא משנה'],
  ['abbreviation', 'ב״מ'],
  ['abbreviation', 'ס״ס'],
  ['abbreviation', 'רמב״ם'],
  ['folio reference', 'כתובות יב:'],
  ['folio reference', 'בבא מציעא דף כא ע״א'],
  ['folio reference', 'חזקה דמעיקרא בכתובות יב'],
  ['folio reference', 'שבת ב.'],
];

const median = (values) => {
  const sorted = [...values].sort((x, y) => x - y);
  const middle = sorted.length >> 1;
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};
const ms = (value) => value.toFixed(1);

const started = performance.now();
const archive = buildArchive();
const seconds = ((performance.now() - started) / 1000).toFixed(1);
const prefixNote = FTS_PREFIX ? ` with the FTS5 prefix index '${FTS_PREFIX}'` : '';
console.log(`built ${ARTICLES} articles${prefixNote} in ${seconds} s`);

// One untimed pass warms the engine, the statement cache and SQLite's pages.
for (const [, text] of QUERIES) await searchArchive(archive.handle, text);

const all = [];
const row = (kind, total, middle, worst, text) =>
  console.log(
    `${kind.padEnd(16)}${total.padStart(6)} ${middle.padStart(7)} ${worst.padStart(7)}  ${text}`,
  );
console.log();
row('kind', 'total', 'median', 'worst', 'query');
for (const [kind, text] of QUERIES) {
  const times = [];
  let total = 0;
  for (let round = 0; round < ROUNDS; round++) {
    const before = performance.now();
    const result = await searchArchive(archive.handle, text);
    times.push(performance.now() - before);
    total = result.total;
  }
  all.push(...times);
  row(kind, String(total), ms(median(times)), ms(Math.max(...times)), text);
}
console.log(
  `\nall ${all.length} searches: median ${ms(median(all))} ms, worst ${ms(Math.max(...all))} ms`,
);
archive.close();
