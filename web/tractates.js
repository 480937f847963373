// The fixed catalogue of the Talmud's tractates by which the page browses the archive.
//
// `slug` is the tractate's key in the archive (`masechta`, followed tractates) and in the page's
// routes; `en` is the first part of the archive's reference texts ("Ketubot 12b"); `lastDaf` is the
// highest folio; `aliases` are further Hebrew names used only to recognise references.

// The six orders of the Mishnah, in their order.
export const ORDERS = Object.freeze(['זרעים', 'מועד', 'נשים', 'נזיקין', 'קדשים', 'טהרות']);

const tractate = (slug, he, en, seder, lastDaf, aliases) =>
  Object.freeze(
    aliases
      ? { slug, he, en, seder, lastDaf, aliases: Object.freeze(aliases) }
      : { slug, he, en, seder, lastDaf },
  );

// Every list, group and sort of tractates on the page follows this order.
export const TRACTATES = Object.freeze([
  tractate('berakhot', 'ברכות', 'Berakhot', 'זרעים', 64),
  tractate('shabbat', 'שבת', 'Shabbat', 'מועד', 157),
  tractate('eruvin', 'עירובין', 'Eruvin', 'מועד', 105, ['ערובין']),
  tractate('pesachim', 'פסחים', 'Pesachim', 'מועד', 121),
  tractate('shekalim', 'שקלים', 'Shekalim', 'מועד', 22),
  tractate('yoma', 'יומא', 'Yoma', 'מועד', 88),
  tractate('sukkah', 'סוכה', 'Sukkah', 'מועד', 56),
  tractate('beitzah', 'ביצה', 'Beitzah', 'מועד', 40),
  tractate('rosh-hashanah', 'ראש השנה', 'Rosh Hashanah', 'מועד', 35, ['ר"ה']),
  tractate('taanit', 'תענית', 'Taanit', 'מועד', 31),
  tractate('megillah', 'מגילה', 'Megillah', 'מועד', 32),
  tractate('moed-katan', 'מועד קטן', 'Moed Katan', 'מועד', 29, ['מו"ק']),
  tractate('chagigah', 'חגיגה', 'Chagigah', 'מועד', 27),
  tractate('yevamot', 'יבמות', 'Yevamot', 'נשים', 122),
  tractate('ketubot', 'כתובות', 'Ketubot', 'נשים', 112),
  tractate('nedarim', 'נדרים', 'Nedarim', 'נשים', 91),
  tractate('nazir', 'נזיר', 'Nazir', 'נשים', 66),
  tractate('sotah', 'סוטה', 'Sotah', 'נשים', 49),
  tractate('gittin', 'גיטין', 'Gittin', 'נשים', 90),
  tractate('kiddushin', 'קידושין', 'Kiddushin', 'נשים', 82, ['קדושין']),
  tractate('bava-kamma', 'בבא קמא', 'Bava Kamma', 'נזיקין', 119, ['ב"ק']),
  tractate('bava-metzia', 'בבא מציעא', 'Bava Metzia', 'נזיקין', 119, ['ב"מ']),
  tractate('bava-batra', 'בבא בתרא', 'Bava Batra', 'נזיקין', 176, ['ב"ב']),
  tractate('sanhedrin', 'סנהדרין', 'Sanhedrin', 'נזיקין', 113),
  tractate('makkot', 'מכות', 'Makkot', 'נזיקין', 24),
  tractate('shevuot', 'שבועות', 'Shevuot', 'נזיקין', 49),
  tractate('avodah-zarah', 'עבודה זרה', 'Avodah Zarah', 'נזיקין', 76, ['ע"ז']),
  tractate('horayot', 'הוריות', 'Horayot', 'נזיקין', 14),
  tractate('zevachim', 'זבחים', 'Zevachim', 'קדשים', 120),
  tractate('menachot', 'מנחות', 'Menachot', 'קדשים', 110),
  tractate('chullin', 'חולין', 'Chullin', 'קדשים', 142),
  tractate('bekhorot', 'בכורות', 'Bekhorot', 'קדשים', 61),
  tractate('arakhin', 'ערכין', 'Arakhin', 'קדשים', 34),
  tractate('temurah', 'תמורה', 'Temurah', 'קדשים', 34),
  tractate('keritot', 'כריתות', 'Keritot', 'קדשים', 28),
  tractate('meilah', 'מעילה', 'Meilah', 'קדשים', 22),
  tractate('tamid', 'תמיד', 'Tamid', 'קדשים', 33),
  tractate('niddah', 'נדה', 'Niddah', 'טהרות', 73, ['נידה']),
]);

const BY_SLUG = new Map(TRACTATES.map((t) => [t.slug, t]));
const BY_ENGLISH = new Map(TRACTATES.map((t) => [t.en, t]));

// The tractate whose slug is exactly `slug`, or null.
export function tractateBySlug(slug) {
  return BY_SLUG.get(slug) ?? null;
}

// The tractate whose English name is exactly `en`, or null.
export function tractateByEnglish(en) {
  return BY_ENGLISH.get(en) ?? null;
}
