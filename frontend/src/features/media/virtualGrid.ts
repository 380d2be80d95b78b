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

export function visibleRows(scrollTop: number, viewportHeight: number, rows: number): RowWindow {
  const top = Math.max(0, scrollTop);
  const start = Math.max(0, Math.floor(top / ROW_HEIGHT) - OVERSCAN_ROWS);
  const end = Math.min(rows, Math.ceil((top + Math.max(0, viewportHeight)) / ROW_HEIGHT) + OVERSCAN_ROWS);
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
