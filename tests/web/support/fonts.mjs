// Which characters a font file has glyphs for, read from its character map (`cmap`): enough of the
// WOFF2, WOFF and bare OpenType containers to find that one table, and of the table's Unicode
// subtables (formats 4 and 12) to list the code points that map to a glyph other than the missing
// glyph. Node's own zlib inflates WOFF tables and decompresses the Brotli stream of WOFF2.
import zlib from 'node:zlib';

// WOFF2's known table tags, by the index that its table directory writes in place of a tag.
const WOFF2_TAGS = [
  'cmap', 'head', 'hhea', 'hmtx', 'maxp', 'name', 'OS/2', 'post', 'cvt ', 'fpgm', 'glyf', 'loca',
  'prep', 'CFF ', 'VORG', 'EBDT', 'EBLC', 'gasp', 'hdmx', 'kern', 'LTSH', 'PCLT', 'VDMX', 'vhea',
  'vmtx', 'BASE', 'GDEF', 'GPOS', 'GSUB', 'EBSC', 'JSTF', 'MATH', 'CBDT', 'CBLC', 'COLR', 'CPAL',
  'SVG ', 'sbix', 'acnt', 'avar', 'bdat', 'bloc', 'bsln', 'cvar', 'fdsc', 'feat', 'fmtx', 'fvar',
  'gvar', 'hsty', 'just', 'lcar', 'mort', 'morx', 'opbd', 'prop', 'trak', 'Zapf', 'Silf', 'Glat',
  'Gloc', 'Feat', 'Sill',
];

// WOFF2's variable-length unsigned integer (UIntBase128) at `at.offset`, which it moves past it.
function uintBase128(bytes, at) {
  let value = 0;
  for (let i = 0; i < 5; i++) {
    const byte = bytes[at.offset++];
    value = value * 128 + (byte & 0x7f);
    if ((byte & 0x80) === 0) return value;
  }
  throw new Error('a WOFF2 length runs past five bytes');
}

// The `cmap` table of a WOFF2 file: its tables lie one after another, unpadded, in one Brotli
// stream after the table directory; the character map is never transformed.
function woff2Cmap(bytes) {
  const tables = bytes.readUInt16BE(12);
  const compressed = bytes.readUInt32BE(20);
  const at = { offset: 48 };
  const directory = [];
  for (let i = 0; i < tables; i++) {
    const flags = bytes[at.offset++];
    let tag = WOFF2_TAGS[flags & 0x3f];
    if ((flags & 0x3f) === 0x3f) {
      tag = bytes.toString('latin1', at.offset, at.offset + 4);
      at.offset += 4;
    }
    const version = flags >> 6;
    const length = uintBase128(bytes, at);
    // glyf and loca are transformed unless their version is 3; other tables when it is not 0.
    const transformed = tag === 'glyf' || tag === 'loca' ? version !== 3 : version !== 0;
    directory.push({ tag, length: transformed ? uintBase128(bytes, at) : length });
  }
  const data = zlib.brotliDecompressSync(bytes.subarray(at.offset, at.offset + compressed));
  let offset = 0;
  for (const { tag, length } of directory) {
    if (tag === 'cmap') return data.subarray(offset, offset + length);
    offset += length;
  }
  throw new Error('the font has no character map');
}

// The `cmap` table of a WOFF file (each table zlib-compressed when that made it smaller) or of a
// bare OpenType file.
function tableCmap(bytes, woff) {
  const tables = bytes.readUInt16BE(woff ? 12 : 4);
  const [first, size] = woff ? [44, 20] : [12, 16];
  for (let i = 0; i < tables; i++) {
    const entry = first + size * i;
    if (bytes.toString('latin1', entry, entry + 4) !== 'cmap') continue;
    const offset = bytes.readUInt32BE(entry + (woff ? 4 : 8));
    const length = bytes.readUInt32BE(entry + (woff ? 8 : 12));
    const table = bytes.subarray(offset, offset + length);
    return woff && length < bytes.readUInt32BE(entry + 12) ? zlib.inflateSync(table) : table;
  }
  throw new Error('the font has no character map');
}

// The code points that the Unicode subtables of the character map `cmap` give a glyph.
function mappedCodePoints(cmap) {
  const found = new Set();
  const subtables = cmap.readUInt16BE(2);
  for (let i = 0; i < subtables; i++) {
    const platform = cmap.readUInt16BE(4 + 8 * i);
    const encoding = cmap.readUInt16BE(6 + 8 * i);
    const unicode = platform === 0 || (platform === 3 && (encoding === 1 || encoding === 10));
    if (!unicode) continue;
    const table = cmap.subarray(cmap.readUInt32BE(8 + 8 * i));
    const format = table.readUInt16BE(0);
    if (format === 4) {
      const segments = table.readUInt16BE(6) / 2;
      const ends = 14;
      const starts = ends + 2 * segments + 2;
      const deltas = starts + 2 * segments;
      const ranges = deltas + 2 * segments;
      for (let s = 0; s < segments; s++) {
        const end = table.readUInt16BE(ends + 2 * s);
        const start = table.readUInt16BE(starts + 2 * s);
        const delta = table.readUInt16BE(deltas + 2 * s);
        const range = table.readUInt16BE(ranges + 2 * s);
        for (let code = start; code <= end && code !== 0xffff; code++) {
          let glyph = (code + delta) & 0xffff;
          if (range !== 0) {
            const index = table.readUInt16BE(ranges + 2 * s + range + 2 * (code - start));
            glyph = index === 0 ? 0 : (index + delta) & 0xffff;
          }
          if (glyph !== 0) found.add(code);
        }
      }
    } else if (format === 12) {
      const groups = table.readUInt32BE(12);
      for (let g = 0; g < groups; g++) {
        const start = table.readUInt32BE(16 + 12 * g);
        const end = table.readUInt32BE(20 + 12 * g);
        const glyph = table.readUInt32BE(24 + 12 * g);
        for (let code = start; code <= end; code++) if (glyph + code - start !== 0) found.add(code);
      }
    }
  }
  return found;
}

// The code points that the font file `bytes` (WOFF2, WOFF or OpenType) has a glyph for.
export function fontCodePoints(bytes) {
  const signature = bytes.toString('latin1', 0, 4);
  if (signature === 'wOF2') return mappedCodePoints(woff2Cmap(bytes));
  return mappedCodePoints(tableCmap(bytes, signature === 'wOFF'));
}

// The code points of a CSS `unicode-range` value ("U+0591-05AF, U+05BD, U+05C4-05C6").
export function unicodeRange(value) {
  const found = new Set();
  for (const part of value.split(',')) {
    const match = part.trim().match(/^U\+([0-9A-F?]+)(?:-([0-9A-F]+))?$/i);
    if (!match) throw new Error(`not a unicode-range part: ${part}`);
    const low = parseInt(match[1].replaceAll('?', '0'), 16);
    const high = parseInt(match[2] ?? match[1].replaceAll('?', 'F'), 16);
    for (let code = low; code <= high; code++) found.add(code);
  }
  return found;
}
