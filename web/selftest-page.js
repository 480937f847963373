// The self-test page: the back end's checks, the browser and the page's own Hebrew normalisation.
import { unexpected } from './answers.js';
import { errorText, invoke } from './bridge.js';
import { normalize } from './hebrew.js';
import { escapeHtml, isolateLtr } from './markup.js';

// The sample that the page's normalisation must bring to the form of the site's index texts.
const NORMALIZE_SAMPLE = 'חֲזָקָה דְּמֵעִיקָּרָא בִּכְתֻבּוֹת י״ב';
const NORMALIZED_SAMPLE = 'חזקה דמעיקרא בכתבות יב';

// The back end's self-test rows, then the browser and the page's own normalisation.
export async function selftestView() {
  let checks;
  try {
    checks = await invoke('selftest');
    if (!Array.isArray(checks)) throw new Error(unexpected(checks));
  } catch (error) {
    checks = [{ name: 'ליבת התוכנה', ok: false, detail: errorText(error) }];
  }
  const normalized = normalize(NORMALIZE_SAMPLE);
  const rows = [
    ...checks,
    { name: 'דפדפן', ok: true, detail: globalThis.navigator?.userAgent ?? '' },
    { name: 'נרמול עברית (משותף לאתר)', ok: normalized === NORMALIZED_SAMPLE, detail: normalized },
  ];
  const body = rows.map(
    (row) =>
      `<tr><td>${escapeHtml(row.name ?? '')}</td>` +
      `<td class="${row.ok === true ? 'ok' : 'fail'}">${isolateLtr(row.detail ?? '')}</td></tr>`,
  );
  return `<h1>בדיקה עצמית</h1><table class="checks"><tbody>${body.join('')}</tbody></table>`;
}
