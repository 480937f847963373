// The arithmetic of a window onto a long sequence of rows or blocks laid out one under another: the
// offset of each from the top of the sequence, the ones that meet a band of it (the screen and a
// margin), and when the window must be written anew. Only what meets the window is written into
// the page: WebKit styles and lays out every element it is given, seen or not.

// The first index i of `offsets` whose offset is at or below `y` (offsets[i] >= y), or the last
// index when none is.
function firstFrom(offsets, y) {
  let low = 0;
  let high = offsets.length - 1;
  while (low < high) {
    const middle = (low + high) >> 1;
    if (offsets[middle] >= y) high = middle;
    else low = middle + 1;
  }
  return low;
}

// The rows [from, to) that meet the band from `top` to `bottom` (offsets from the sequence's top),
// where `offsets[i]` is the top of row i and `offsets[count]` the bottom of the last: an empty range
// when the band misses every row.
export function rowsMeeting(offsets, top, bottom) {
  const count = offsets.length - 1;
  if (count <= 0 || bottom <= Math.max(top, 0) || top >= offsets[count]) return [0, 0];
  // The row holding `top` is the last whose top is at or above it.
  let from = firstFrom(offsets, top);
  if (from === count || offsets[from] > top) from -= 1;
  return [Math.max(from, 0), firstFrom(offsets, bottom)];
}

// The rows to write when the screen shows the sequence from `top` to `bottom` and the rows [from,
// to) of `written` are written: those while they still reach half the margin beyond the screen on
// both sides, otherwise the rows that meet the screen and the margin.
export function windowRows(offsets, top, bottom, margin, written = [0, 0]) {
  const needed = rowsMeeting(offsets, top - margin / 2, bottom + margin / 2);
  if (needed[0] < needed[1] && written[0] <= needed[0] && needed[1] <= written[1]) return written;
  return rowsMeeting(offsets, top - margin, bottom + margin);
}

// The heights of a growing sequence of blocks whose heights are known only once they have been laid
// out: a block not yet laid out stands in at an estimate, its size (in any unit) times the ratio of
// height to size found over the first blocks measured (`learn()`). The ratio is kept from then on:
// were it corrected by every block measured, a small correction would move every block below by
// thousands of pixels, and the page's end with them. The offsets are sums of the heights, computed
// again only when a height has changed since.
export class Heights {
  constructor(perUnit) {
    this.perUnit = perUnit; // the height of one unit of size, until blocks are measured
    this.learnt = null; // the ratio, once learnt
    this.sizes = [];
    this.measured = []; // a height, or NaN for a block not yet measured
    this.sizeMeasured = 0;
    this.heightMeasured = 0;
    this.cached = null;
  }

  get count() {
    return this.sizes.length;
  }

  // Adds a block of `size` at the end.
  push(size) {
    this.sizes.push(size);
    this.measured.push(NaN);
    this.cached = null;
  }

  // The height of one unit of size: learnt, being learnt, or the first guess.
  get ratio() {
    if (this.learnt !== null) return this.learnt;
    return this.sizeMeasured > 0 ? this.heightMeasured / this.sizeMeasured : this.perUnit;
  }

  height(i) {
    const known = this.measured[i];
    return Number.isNaN(known) ? this.sizes[i] * this.ratio : known;
  }

  // Block i is `height` high as laid out. Gives whether that changed its height.
  measure(i, height) {
    const known = this.measured[i];
    if (known === height) return false;
    if (Number.isNaN(known)) {
      this.sizeMeasured += this.sizes[i];
      this.heightMeasured += height;
    } else {
      this.heightMeasured += height - known;
    }
    this.measured[i] = height;
    this.cached = null;
    return true;
  }

  // Keeps the ratio of height to size found over the blocks measured so far, if any are.
  learn() {
    if (this.learnt !== null || this.sizeMeasured === 0 || this.heightMeasured === 0) return;
    this.learnt = this.heightMeasured / this.sizeMeasured;
    this.cached = null;
  }

  // Forgets every measure (the width changed): every block stands in at an estimate again.
  forget() {
    this.measured.fill(NaN);
    this.sizeMeasured = 0;
    this.heightMeasured = 0;
    this.learnt = null;
    this.cached = null;
  }

  // offsets[i] is the top of block i, offsets[count] the height of all.
  get offsets() {
    if (!this.cached) {
      const offsets = new Float64Array(this.sizes.length + 1);
      for (let i = 0; i < this.sizes.length; i++) offsets[i + 1] = offsets[i] + this.height(i);
      this.cached = offsets;
    }
    return this.cached;
  }

  get total() {
    return this.offsets[this.sizes.length];
  }
}
