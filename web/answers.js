// The answers of the back end and the site as the page reads them: which values are records, a
// value as the text the page shows, the texts of a refusal, and the text of an answer the page
// cannot read.

// Whether `value` is a JSON object (not null, not a list).
export const isRecord = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

// A value of a site's answer as text: a text itself, a list as its items joined by blanks, anything
// else as JSON.
export function asText(value) {
  if (typeof value === 'string') return value;
  if (Array.isArray(value)) return value.map(asText).join(' ');
  return JSON.stringify(value) ?? String(value);
}

// The texts of a refusal's `errors`: the values of an object or a list, or the one value; null
// values give nothing.
export function refusalTexts(errors) {
  const values = errors !== null && typeof errors === 'object' ? Object.values(errors) : [errors];
  return values.filter((value) => value !== null && value !== undefined).map(asText);
}

// The failure text of an answer that is not one of those the page expects.
export const unexpected = (outcome) => `תשובה לא צפויה: ${asText(outcome)}`;
