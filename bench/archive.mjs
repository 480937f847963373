// The generated archive of the page's benchmarks (bench/search.mjs, bench/window.mjs) and of the
// window's tests of a large first start and of a long import: articles with Hebrew titles,
// summaries, authors and sources; 60% with a stored body of 3 to 8 paragraphs and footnotes; a
// Zipf-distributed vocabulary in which a study term stands in about one article in eight; one to
// five references for each stored article; topics; the search benchmark's queries; and the
// archive's pack document. Deterministic: every run generates the same archive.

import fs from 'node:fs';

import { bodyRow, catalogRow } from '../tests/support/records.mjs';
import { hebrewNumeral } from '../web/hebrew.js';
import { TRACTATES } from '../web/tractates.js';

// A small xorshift generator; `seed` picks the stream.
class Random {
  constructor(seed) {
    this.seed = seed;
  }

  next() {
    this.seed ^= this.seed << 13;
    this.seed ^= this.seed >>> 17;
    this.seed ^= this.seed << 5;
    return (this.seed >>> 0) / 2 ** 32;
  }

  pick(list) {
    return list[Math.floor(this.next() * list.length)];
  }

  between(low, high) {
    return low + Math.floor(this.next() * (high - low + 1));
  }

  // The index of the first cumulative weight above a uniform draw below the last one.
  weighted(cumulative) {
    const target = this.next() * cumulative.at(-1);
    let low = 0;
    let high = cumulative.length - 1;
    while (low < high) {
      const middle = (low + high) >> 1;
      if (cumulative[middle] < target) low = middle + 1;
      else high = middle;
    }
    return low;
  }
}

// The archive's own stream, and a second one for what the search benchmark's first archive lacked
// (topics, long bodies), so that adding those changed none of its articles.
const rng = new Random(0x9e3779b9);
const extra = new Random(0x2545f491);

const cumulate = (weights) => {
  let sum = 0;
  return weights.map((weight) => (sum += weight));
};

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
export const TAIL = Array.from({ length: 20_000 }, () =>
  Array.from({ length: rng.between(3, 7) }, () => rng.pick('אבגדהוזחטיכלמנסעפצקרשת')).join(''),
);
const VOCABULARY = [...FUNCTION_WORDS, ...TAIL.slice(0, 150), ...STUDY_WORDS, ...TAIL.slice(150)];
const WORD_WEIGHTS = cumulate(VOCABULARY.map((_, rank) => 1 / (rank + 1)));
const WORD_PREFIXES = ['ו', 'ה', 'ב', 'ל', 'ש', 'וה', 'וב', 'ד'];
const POINTED = ['חֲזָקָה', 'דְּמֵעִיקָּרָא', 'בִּכְתֻבּוֹת', 'שְׁבוּעָה', 'קִנְיָן'];

const word = (r) => VOCABULARY[r.weighted(WORD_WEIGHTS)];
const prefixed = (r) => (r.next() < 0.25 ? r.pick(WORD_PREFIXES) : '') + word(r);
const words = (r, low, high) =>
  Array.from({ length: r.between(low, high) }, () => prefixed(r)).join(' ');

// Tractates in proportion to their folios, the eight studied most in the yeshivot four times over:
// Bava Batra, the largest, holds about one article in eight.
const STUDIED = new Set([
  'yevamot', 'ketubot', 'nedarim', 'gittin', 'kiddushin', 'bava-kamma', 'bava-metzia', 'bava-batra',
]);
const TRACTATE_WEIGHTS = cumulate(
  TRACTATES.map((t) => t.lastDaf * (STUDIED.has(t.slug) ? 4 : 1)),
);

// Topics: the study terms, drawn with a flattened Zipf distribution (rank r with weight 1/(r + 3));
// an article has none to three, and the commonest stands in about one article in ten.
export const TOPICS = STUDY_WORDS;
const TOPIC_WEIGHTS = cumulate(TOPICS.map((_, rank) => 1 / (rank + 4)));

export const ABBREVIATIONS = [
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

// The searches that the benchmarks time, by kind.
export const QUERIES = [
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

// One article in this many (the first stored one after each such step) has a long body: 120
// paragraphs under 12 headings, with a footnote in every third paragraph.
const LONG_EVERY = 5_000;

function longBody(id) {
  const parts = [];
  let note = 0;
  for (let section = 1; section <= 12; section++) {
    parts.push({ heading: words(extra, 2, 5) });
    for (let paragraph = 0; paragraph < 10; paragraph++) {
      let footnote = '';
      if (paragraph % 3 === 2) {
        note += 1;
        const fid = `fn-${id}-${note}`;
        footnote =
          `<span class="fn"><input type="checkbox" id="${fid}"><label for="${fid}">${note}</label>` +
          `<span class="fn-body">${words(extra, 10, 30)}</span></span>`;
      }
      parts.push({ text: `${words(extra, 60, 140)}.`, footnote });
    }
  }
  return parts;
}

// The institutions ([id, name], 40 of them), then the articles one at a time: the fields of an
// `articles` row (`topics` as an array) and the article's references ({ ref, isMain, position }).
// One archive a process: the generator's stream goes on from where the last call left it.
export function generateArchive(count) {
  const institutions = Array.from({ length: 40 }, (_, i) => [i + 1, `ישיבת ${word(rng)} ${i + 1}`]);
  function* articles() {
    let longDue = true;
    for (let id = 1; id <= count; id++) {
      if (id % LONG_EVERY === 1) longDue = true;
      const tractate = TRACTATES[rng.weighted(TRACTATE_WEIGHTS)];
      const daf = rng.between(2, tractate.lastDaf);
      const side = rng.pick(['a', 'b', '']);
      const mainRef = `${tractate.en} ${daf}${side}`;
      const stored = rng.next() < 0.6;
      const paragraphs = stored
        ? Array.from({ length: rng.between(3, 8) }, () =>
            rng.next() < 0.1
              ? `${words(rng, 40, 90)} ${rng.pick(POINTED)}.`
              : `${words(rng, 40, 90)}.`,
          )
        : [];
      const notes = stored
        ? Array.from(
            { length: rng.between(0, 3) },
            () => `<span class="fn"><span class="fn-body">${words(rng, 5, 15)}</span></span>`,
          )
        : [];
      const article = {
        id,
        title: `${words(rng, 2, 5)} ב${tractate.he} ${hebrewNumeral(daf)}`,
        type: rng.pick(['chabura', 'chabura', 'chabura', 'article', 'shiur', 'kovetz', 'heara']),
        author_name: `הרב ${word(rng)}`,
        institution_id: rng.between(1, 40),
        main_source: `${tractate.he} ${hebrewNumeral(daf)}`,
        main_ref: mainRef,
        masechta: tractate.slug,
        daf_sort: daf * 2 + (side === 'b' ? 1 : 0),
        summary: rng.next() < 0.8 ? words(rng, 15, 35) : null,
        published_at: `20${rng.between(15, 24)}-${String(rng.between(1, 12)).padStart(2, '0')}-01`,
        views: rng.between(0, 5000),
        size: rng.between(2000, 40000),
        body_html: stored
          ? paragraphs.map((text, i) => `<p>${text}${notes[i] ?? ''}</p>`).join('')
          : null,
        body_text: stored ? paragraphs.join('\n') : null,
        topics: [],
      };
      const refs = [];
      if (stored) {
        refs.push({ ref: mainRef, isMain: true, position: 0 });
        for (let position = 1; position <= rng.between(0, 4); position++) {
          const other = rng.pick(TRACTATES);
          refs.push({
            ref: `${other.en} ${rng.between(2, other.lastDaf)}${rng.pick(['a', 'b'])}`,
            isMain: false,
            position,
          });
        }
      }

      const topics = new Set();
      for (let n = extra.between(0, 3); n > 0; n--) topics.add(TOPICS[extra.weighted(TOPIC_WEIGHTS)]);
      article.topics = [...topics];
      if (stored && longDue) {
        longDue = false;
        const long = longBody(id);
        article.body_html += long
          .map((part) =>
            part.heading ? `<h2>${part.heading}</h2>` : `<p>${part.text}${part.footnote}</p>`,
          )
          .join('');
        article.body_text += `\n${long.map((part) => part.heading ?? part.text).join('\n')}`;
        article.size = Buffer.byteLength(article.body_html);
      }
      yield { article, refs };
    }
  }
  return { institutions, articles: articles() };
}

// Writes the pack document of a generated archive of `count` articles, and after them the articles
// of `more` (of the shape that `generateArchive` yields), into `file` as it is generated (catalogue
// rows first, the bodies gathered in a second file and appended), and gives what the views need:
// the tractate and the topic with the most articles and the longest body.
export function writePackDocument(file, count, more = []) {
  const generated = generateArchive(count);
  const institutions = new Map(generated.institutions);
  const out = fs.openSync(file, 'w');
  const bodiesFile = `${file}.bodies`;
  const bodies = fs.openSync(bodiesFile, 'w');
  const ids = [...Array.from({ length: count }, (_, i) => i + 1), ...more.map((m) => m.article.id)];
  fs.writeSync(
    out,
    '{"format":"velmorin-pack","version":2,"created":"2024-06-01T00:00:00Z",' +
      `"cursor":"2024-06-01T00:00:00Z","ids":${JSON.stringify(ids)},"catalog":[`,
  );
  const tractates = new Map();
  const topics = new Map();
  let longest = { id: 0, size: 0 };
  let firstBody = true;
  const all = function* () {
    yield* generated.articles;
    yield* more;
  };
  for (const { article: a, refs } of all()) {
    const { author_name, institution_id, body_html, body_text, ...same } = a;
    const row = catalogRow({ ...same, author: author_name, institution: institutions.get(institution_id) });
    fs.writeSync(out, (a.id === 1 ? '' : ',') + JSON.stringify(row));
    tractates.set(a.masechta, (tractates.get(a.masechta) ?? 0) + 1);
    for (const topic of a.topics) topics.set(topic, (topics.get(topic) ?? 0) + 1);
    if (a.body_html === null) continue;
    const body = bodyRow({
      id: a.id,
      body_html: a.body_html,
      body_text: a.body_text,
      refs: refs.map(({ ref, isMain }) => ({ ref, source_text: ref, is_main: isMain ? 1 : 0 })),
    });
    fs.writeSync(bodies, (firstBody ? '' : ',') + JSON.stringify(body));
    firstBody = false;
    if (a.body_html.length > longest.size) longest = { id: a.id, size: a.body_html.length };
  }
  fs.closeSync(bodies);
  fs.writeSync(out, '],"bodies":[');
  fs.closeSync(out);
  fs.appendFileSync(file, fs.readFileSync(bodiesFile));
  fs.rmSync(bodiesFile);
  const meta = {
    topics: [...topics.keys()],
    abbreviations: ABBREVIATIONS.map(([abbr, expansion]) => ({ abbr, expansion, kind: 'abbr' })),
  };
  fs.appendFileSync(file, `],"meta":${JSON.stringify(meta)}}`);
  const most = (counts) => [...counts].reduce((best, entry) => (entry[1] > best[1] ? entry : best));
  return { tractate: most(tractates), topic: most(topics), longest };
}
