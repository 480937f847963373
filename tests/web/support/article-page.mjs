// The article page over a real archive, for the tests of the page, of the stored body it shows, and
// of keeping and dropping an article: an archive of articles in every state, and the page rendered
// from it.
import { articleView } from '../../../web/article.js';
import { TestArchive } from './archive.mjs';
import { parse } from './markup.mjs';
import { FakeShell } from './shell.mjs';

export const BODY = '<p>פתיחה</p><h2>שיטת רש"י</h2><p>א</p><h3>קושיא</h3><p>ב</p><h2>סיכום</h2><p>ג</p>';

// Writes a body as the body writer does (and clears it as the removal does, for null).
export function setBody(archive, id, html) {
  archive.db
    .prepare('UPDATE articles SET body_html = ?, body_text = ? WHERE id = ?')
    .run(html, html === null ? null : html.replace(/<[^>]+>/g, ''), id);
}

// Sets the download mode.
export function setMode(archive, mode) {
  archive.db.prepare("INSERT OR REPLACE INTO kv (key, value) VALUES ('download', ?)").run(mode);
}

// Keeps article `id` on the computer (its wanted row).
export function keep(archive, id) {
  archive.db.prepare("INSERT OR IGNORE INTO wanted (kind, value) VALUES ('article', ?)").run(String(id));
}

// An article with every detail, three sources, two topics and three responses; one whose body is
// missing; one whose body is stored as empty text; one that answers an article the archive lacks.
export function articleArchive() {
  const archive = new TestArchive({ json: true });
  archive.addInstitution(7, 'ישיבת "אור" & תורה');
  archive.addArticle({
    id: 1, title: 'חזקה <דמעיקרא>', type: 'shiur', author_name: 'ר׳ משה', institution_id: 7,
    main_source: 'כתובות יב ע״ב', main_ref: 'Ketubot 12b', masechta: 'ketubot', daf_sort: 25,
    topics: '["חזקה","ספק & \\"ריבוי\\""]', summary: 'סיכום קצר', version: 3, date_hebrew: 'ה׳ אדר',
    views: 1234, size: 4200, published_at: '2024-01-01', body_html: BODY, body_text: 'x',
  });
  archive.addRef(1, 'Ketubot 12b', { isMain: true, position: 0, sourceText: 'כתובות יב ע״ב' });
  archive.addRef(1, null, { position: 1, sourceText: 'שולחן ערוך' });
  archive.addRef(1, 'Rashi on "Ketubot" 12b', { position: 2, sourceText: 'רש"י & תוספות' });
  archive.addArticle({ id: 3, title: 'תשובה מאוחרת', responds_to: 1, published_at: '2024-03-01' });
  archive.addArticle({ id: 4, title: 'תשובה מוקדמת', responds_to: 1, published_at: '2024-02-01' });
  archive.addArticle({ id: 5, title: 'תשובה בלי תאריך', responds_to: 1 });
  archive.addArticle({ id: 2, title: 'חסר', size: 1500 });
  archive.addArticle({ id: 6, title: 'ריק', body_html: '', body_text: '', size: 999_999 });
  archive.addArticle({ id: 8, title: 'הערה על חסרה', responds_to: 99, body_html: '<p>x</p>', body_text: 'x' });
  return archive;
}

// Renders the article page of `id` over `archive`; `download` answers the download command. Gives
// the page's markup, the shell it ran over and how many reads of the archive it made.
export async function render(archive, id, download = () => 0) {
  const shell = FakeShell.over(archive, { download }).install();
  const page = await articleView(id);
  if (page === null) return { html: null, root: null, shell, reads: shell.reads() };
  // The page's HTML text, then what it writes itself once the text is written (a short body: at once).
  const html = typeof page === 'string' ? page : page.html;
  const root = parse(html);
  page.fill?.(root, 0);
  return { html, root, shell, reads: shell.reads() };
}
