import { describe, expect, it } from 'vitest';
import {
  columnCount,
  contentTop,
  gridHeight,
  MAX_SCROLL_HEIGHT,
  rowCount,
  rowItems,
  scrollMap,
  scrollTopToShow,
  stepIndex,
  tileWidth,
  visibleRows,
} from './virtualGrid';

describe('columnCount', () => {
  it.each([
    [1000, 3],
    [1016, 4],
    [800, 3],
    [519, 1],
    [520, 2],
    [300, 1],
    [0, 1],
    [-50, 1],
    [2000, 7],
  ])('a viewport %i px wide holds %i columns', (width, columns) => {
    expect(columnCount(width)).toBe(columns);
  });
});

describe('rowCount and gridHeight', () => {
  it.each([
    [0, 3, 0, 0],
    [1, 3, 1, 250],
    [3, 3, 1, 250],
    [4, 3, 2, 500],
    [1000, 4, 250, 62_500],
  ])('%i items in %i columns make %i rows, %i px high', (items, columns, rows, height) => {
    expect(rowCount(items, columns)).toBe(rows);
    expect(gridHeight(rowCount(items, columns))).toBe(height);
  });
});

describe('visibleRows', () => {
  it.each([
    { what: 'top of a long grid', scrollTop: 0, height: 600, rows: 100, start: 0, end: 5 },
    { what: 'middle of a long grid', scrollTop: 2500, height: 600, rows: 100, start: 8, end: 15 },
    { what: 'scrolled by part of a row', scrollTop: 260, height: 500, rows: 100, start: 0, end: 6 },
    { what: 'bottom clamps to the last row', scrollTop: 24_400, height: 600, rows: 100, start: 95, end: 100 },
    { what: 'grid shorter than the viewport', scrollTop: 0, height: 600, rows: 1, start: 0, end: 1 },
    { what: 'empty grid', scrollTop: 0, height: 600, rows: 0, start: 0, end: 0 },
    { what: 'elastic over-scroll above the top', scrollTop: -40, height: 600, rows: 100, start: 0, end: 5 },
  ])('$what: rows $start to $end', ({ scrollTop, height, rows, start, end }) => {
    expect(visibleRows(scrollTop, height, rows)).toEqual({ start, end });
  });
});

describe('rowItems and tileWidth', () => {
  it.each([
    [0, 3, 10, 0, 3],
    [3, 3, 10, 9, 10],
    [2, 4, 8, 8, 8],
  ])('row %i of %i columns over %i items spans %i..%i', (row, columns, count, from, to) => {
    expect(rowItems(row, columns, count)).toEqual({ from, to });
  });

  it.each([
    [1000, 3, (1000 - 32 - 16) / 3],
    [800, 3, (800 - 32 - 16) / 3],
    [300, 1, 268],
    [200, 1, 240],
  ])('a %i px viewport with %i columns gives tiles %f px wide', (width, columns, expected) => {
    expect(tileWidth(width, columns)).toBeCloseTo(expected, 6);
  });
});

describe('stepIndex', () => {
  // Seven tiles in three columns:  0 1 2 / 3 4 5 / 6
  it.each<[string, number, string, number | null]>([
    ['right', 1, 'ArrowRight', 2],
    ['right wraps to the next row', 2, 'ArrowRight', 3],
    ['right at the last tile stays', 6, 'ArrowRight', null],
    ['left at the first tile stays', 0, 'ArrowLeft', null],
    ['left wraps to the row above', 3, 'ArrowLeft', 2],
    ['down one row', 1, 'ArrowDown', 4],
    ['down onto a shorter last row lands on its last tile', 5, 'ArrowDown', 6],
    ['down from the last row stays', 6, 'ArrowDown', null],
    ['up one row', 6, 'ArrowUp', 3],
    ['up from the first row stays', 2, 'ArrowUp', null],
    ['Home', 5, 'Home', 0],
    ['End', 1, 'End', 6],
    ['another key', 1, 'Enter', null],
  ])('%s', (_what, index, key, next) => {
    expect(stepIndex(index, key, 3, 7)).toBe(next);
  });

  it('moves nowhere in an empty grid', () => {
    expect(stepIndex(0, 'ArrowRight', 3, 0)).toBeNull();
  });
});

describe('scrollTopToShow', () => {
  it.each([
    ['a row in view stays put', 2, 400, 600, 400],
    ['a row above scrolls to its top', 1, 400, 600, 250],
    ['a row below scrolls until its bottom shows', 5, 0, 600, 900],
    ['a row partly below scrolls just enough', 2, 0, 600, 150],
    ['a viewport lower than a row shows the row top', 3, 0, 100, 750],
  ])('%s', (_what, row, scrollTop, viewport, expected) => {
    expect(scrollTopToShow(row, scrollTop, viewport)).toBe(expected);
  });
});

describe('scrollMap', () => {
  it('leaves a grid that fits alone', () => {
    expect(scrollMap(MAX_SCROLL_HEIGHT, 600)).toEqual({ areaHeight: MAX_SCROLL_HEIGHT, ratio: 1 });
  });

  // 100,000 files at every column count from one to six.
  it.each([1, 2, 3, 4, 5, 6])('reaches the last row of 100,000 files in %i columns', (columns) => {
    const rows = rowCount(100_000, columns);
    const content = gridHeight(rows);
    const map = scrollMap(content, 600);
    expect(map.areaHeight).toBeLessThanOrEqual(MAX_SCROLL_HEIGHT);
    const bottom = contentTop(map.areaHeight - 600, map);
    expect(bottom).toBeCloseTo(content - 600, 3);
    expect(visibleRows(bottom, 600, rows).end).toBe(rows);
    // Showing a row far down scrolls the area to a place that shows it.
    const row = rows - 7;
    const scrollTop = scrollTopToShow(row, 0, 600, 250, map);
    expect(scrollTop).toBeLessThanOrEqual(map.areaHeight - 600);
    const top = contentTop(scrollTop, map);
    expect(row * 250).toBeGreaterThanOrEqual(top - 1e-6);
    expect((row + 1) * 250).toBeLessThanOrEqual(top + 600 + 1e-6);
    expect(scrollTopToShow(row, scrollTop, 600, 250, map)).toBe(scrollTop);
  });
});
