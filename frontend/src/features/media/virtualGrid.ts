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

/** The scroll position that shows row `row` whole, moving as little as possible from `scrollTop`. */
export function scrollTopToShow(row: number, scrollTop: number, viewportHeight: number, rowHeight = ROW_HEIGHT): number {
  const top = row * rowHeight;
  const bottom = top + rowHeight;
  if (top < scrollTop) return top;
  // A viewport lower than a row shows the row's top.
  if (bottom > scrollTop + viewportHeight) return Math.min(top, bottom - viewportHeight);
  return scrollTop;
}
