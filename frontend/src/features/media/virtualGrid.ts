// Arithmetic of the virtual tile grid: only the rows near the viewport are built, each placed at
// its own offset inside a container as high as the whole grid.

export const MIN_TILE_WIDTH = 240;
export const TILE_GAP = 8;
/** Inset on the left and on the right. */
export const GRID_INSET = 16;
export const ROW_HEIGHT = 250;
/** Rows built beyond the visible ones, above and below. */
export const OVERSCAN_ROWS = 2;
/** Size assumed until the viewport has been measured. */
export const DEFAULT_VIEWPORT = { width: 800, height: 600 } as const;

export function columnCount(viewportWidth: number): number {
  const fit = Math.floor((viewportWidth - 2 * GRID_INSET + TILE_GAP) / (MIN_TILE_WIDTH + TILE_GAP));
  return Math.max(1, Number.isFinite(fit) ? fit : 1);
}

export function rowCount(itemCount: number, columns: number): number {
  return itemCount <= 0 ? 0 : Math.ceil(itemCount / Math.max(1, columns));
}

export function gridHeight(rows: number): number {
  return rows * ROW_HEIGHT;
}

/**
 * The tallest scroll area built. Browsers cap an element's height (about 16.7 million pixels in
 * Chromium), so a taller grid scrolls a shorter area whose positions map onto it.
 */
export const MAX_SCROLL_HEIGHT = 8_000_000;

/** How scroll positions map onto a grid `contentHeight` high in a viewport `viewportHeight` high. */
export interface ScrollMap {
  /** The height of the scrolled area. */
  areaHeight: number;
  /** Grid pixels per scrolled pixel: 1 unless the grid is taller than the area may be. */
  ratio: number;
}

export function scrollMap(contentHeight: number, viewportHeight: number): ScrollMap {
  if (contentHeight <= MAX_SCROLL_HEIGHT) return { areaHeight: contentHeight, ratio: 1 };
  const view = Math.min(Math.max(0, viewportHeight), MAX_SCROLL_HEIGHT / 2);
  // The last scroll position shows the grid's last pixels.
  return { areaHeight: MAX_SCROLL_HEIGHT, ratio: (contentHeight - view) / (MAX_SCROLL_HEIGHT - view) };
}

/** The grid's offset at the top of the viewport for the area's `scrollTop`. */
export function contentTop(scrollTop: number, map: ScrollMap): number {
  return Math.max(0, scrollTop) * map.ratio;
}

/** The area's scroll position that puts the grid's offset `top` at the top of the viewport. */
export function scrollTopFor(top: number, map: ScrollMap): number {
  return Math.max(0, top) / map.ratio;
}

/** The rows to build: `start` included, `end` excluded, both within 0..rows. */
export interface RowWindow {
  start: number;
  end: number;
}

/** Other lists of fixed-height rows (the job history) pass their own row height and overscan. */
export function visibleRows(
  scrollTop: number,
  viewportHeight: number,
  rows: number,
  rowHeight = ROW_HEIGHT,
  overscan = OVERSCAN_ROWS,
): RowWindow {
  const top = Math.max(0, scrollTop);
  const start = Math.max(0, Math.floor(top / rowHeight) - overscan);
  const end = Math.min(rows, Math.ceil((top + Math.max(0, viewportHeight)) / rowHeight) + overscan);
  return { start: Math.min(start, Math.max(0, end)), end: Math.max(0, end) };
}

/** Width of one tile when `columns` tiles share the viewport. */
export function tileWidth(viewportWidth: number, columns: number): number {
  const inner = viewportWidth - 2 * GRID_INSET - (columns - 1) * TILE_GAP;
  return Math.max(MIN_TILE_WIDTH, inner / columns);
}

/** The items of row `row`, as index bounds into the shown list. */
export function rowItems(row: number, columns: number, itemCount: number): { from: number; to: number } {
  const from = row * columns;
  return { from, to: Math.min(itemCount, from + columns) };
}

/**
 * Where an arrow key (or Home, End) moves the focus from tile `index` of `count` tiles laid out in
 * `columns`: null when it does not move. Down from a row above a shorter last row lands on the last tile.
 */
export function stepIndex(index: number, key: string, columns: number, count: number): number | null {
  const last = count - 1;
  if (count <= 0 || index < 0 || index > last) return null;
  const cols = Math.max(1, columns);
  let next: number;
  switch (key) {
    case 'ArrowLeft':
      next = index - 1;
      break;
    case 'ArrowRight':
      next = index + 1;
      break;
    case 'ArrowUp':
      next = index - cols;
      break;
    case 'ArrowDown':
      next = Math.floor(index / cols) < Math.floor(last / cols) ? Math.min(index + cols, last) : -1;
      break;
    case 'Home':
      next = 0;
      break;
    case 'End':
      next = last;
      break;
    default:
      return null;
  }
  return next < 0 || next > last || next === index ? null : next;
}

/**
 * The scroll position that shows row `row` whole, moving as little as possible from `scrollTop`;
 * with `map`, positions are the area's and the grid is mapped onto it.
 */
export function scrollTopToShow(
  row: number,
  scrollTop: number,
  viewportHeight: number,
  rowHeight = ROW_HEIGHT,
  map: ScrollMap = { areaHeight: Infinity, ratio: 1 },
): number {
  const current = contentTop(scrollTop, map);
  const top = row * rowHeight;
  const bottom = top + rowHeight;
  let wanted = current;
  if (top < current) wanted = top;
  // A viewport lower than a row shows the row's top.
  else if (bottom > current + viewportHeight) wanted = Math.min(top, bottom - viewportHeight);
  return wanted === current ? scrollTop : scrollTopFor(wanted, map);
}
