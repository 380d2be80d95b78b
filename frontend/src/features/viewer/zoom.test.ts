import { describe, expect, it } from 'vitest';
import { actualSizeView, canPan, clampView, fitScale, fitView, panBy, scaleLimits, transformOf, wheelFactor, zoomAt, type Point, type Size, type View } from './zoom';

const BOX: Size = { width: 800, height: 600 };
const WIDE: Size = { width: 1600, height: 900 };
const TALL: Size = { width: 1000, height: 2000 };
const SMALL: Size = { width: 200, height: 100 };

function near(actual: View, expected: View) {
  expect(actual.scale).toBeCloseTo(expected.scale, 6);
  expect(actual.x).toBeCloseTo(expected.x, 6);
  expect(actual.y).toBeCloseTo(expected.y, 6);
}

describe('fit', () => {
  it.each<[string, Size, Size, View]>([
    ['a wide picture fills the width, centred vertically', WIDE, BOX, { scale: 0.5, x: 0, y: 75 }],
    ['a tall picture fills the height, centred horizontally', TALL, BOX, { scale: 0.3, x: 250, y: 0 }],
    ['a small picture grows to fill the box', SMALL, BOX, { scale: 4, x: 0, y: 100 }],
    ['a picture of the box shape fills it exactly', { width: 400, height: 300 }, BOX, { scale: 2, x: 0, y: 0 }],
    ['an unknown picture size draws at 1:1', { width: 0, height: 0 }, BOX, { scale: 1, x: 400, y: 300 }],
  ])('%s', (_what, picture, box, expected) => {
    near(fitView(picture, box), expected);
  });

  it('reads an unmeasured box as scale 1', () => {
    expect(fitScale(WIDE, { width: 0, height: 0 })).toBe(1);
  });
});

describe('limits', () => {
  it.each<[string, Size, { min: number; max: number }]>([
    ['a large picture zooms out to its fit and in to 16x', WIDE, { min: 0.5, max: 16 }],
    ['a small picture zooms out to 1:1 and in to 16x', SMALL, { min: 1, max: 16 }],
    ['a tiny picture may always fit the box', { width: 10, height: 10 }, { min: 1, max: 60 }],
  ])('%s', (_what, picture, expected) => {
    expect(scaleLimits(picture, BOX)).toEqual(expected);
  });
});

describe('zoom around a point', () => {
  // The picture point under `point` before the zoom is under it after, unless the edges stop it.
  function pictureAt(view: View, point: Point): Point {
    return { x: (point.x - view.x) / view.scale, y: (point.y - view.y) / view.scale };
  }

  it.each<[string, View, number, Point]>([
    ['in at the centre', fitView(WIDE, BOX), 2, { x: 400, y: 300 }],
    ['in near the top-left corner', fitView(WIDE, BOX), 3, { x: 100, y: 150 }],
    ['in near the bottom-right corner', fitView(WIDE, BOX), 4, { x: 700, y: 500 }],
    ['out, from 1:1', { scale: 1, x: -300, y: -100 }, 0.8, { x: 200, y: 200 }],
  ])('keeps the point still: %s', (_what, from, factor, point) => {
    const to = zoomAt(from, factor, point, WIDE, BOX);
    expect(to.scale).toBeCloseTo(from.scale * factor, 6);
    const before = pictureAt(from, point);
    const after = pictureAt(to, point);
    expect(after.x).toBeCloseTo(before.x, 6);
    expect(after.y).toBeCloseTo(before.y, 6);
  });

  it.each<[string, View, number, number]>([
    ['stops at the closest zoom', { scale: 12, x: -5000, y: -3000 }, 10, 16],
    ['stops at the fit when zooming out', { scale: 1, x: -400, y: -150 }, 0.01, 0.5],
  ])('%s', (_what, from, factor, scale) => {
    expect(zoomAt(from, factor, { x: 400, y: 300 }, WIDE, BOX).scale).toBeCloseTo(scale, 6);
  });

  it('zooming out to the fit centres the picture again', () => {
    near(zoomAt({ scale: 2, x: -2000, y: -1200 }, 0.1, { x: 0, y: 0 }, WIDE, BOX), fitView(WIDE, BOX));
  });

  it('1:1 around the centre shows the picture centre at the box centre', () => {
    near(actualSizeView(fitView(WIDE, BOX), WIDE, BOX), { scale: 1, x: -400, y: -150 });
  });

  it('1:1 around a point near an edge is held at that edge', () => {
    near(actualSizeView(fitView(WIDE, BOX), WIDE, BOX, { x: 0, y: 75 }), { scale: 1, x: 0, y: 0 });
  });
});

describe('pan', () => {
  const atOne: View = { scale: 1, x: -400, y: -150 };
  it.each<[string, View, number, number, View]>([
    ['moves freely inside the edges', atOne, 100, -50, { scale: 1, x: -300, y: -200 }],
    ['stops at the left edge', atOne, 1000, 0, { scale: 1, x: 0, y: -150 }],
    ['stops at the right edge', atOne, -5000, 0, { scale: 1, x: -800, y: -150 }],
    ['stops at the top and bottom edges', atOne, 0, 900, { scale: 1, x: -400, y: 0 }],
    ['cannot move a fitted picture', fitView(WIDE, BOX), 120, 80, fitView(WIDE, BOX)],
  ])('%s', (_what, from, dx, dy, expected) => {
    near(panBy(from, dx, dy, WIDE, BOX), expected);
  });

  it.each<[string, View, Size, boolean]>([
    ['a fitted picture', fitView(WIDE, BOX), WIDE, false],
    ['a picture at 1:1 larger than the box', { scale: 1, x: 0, y: 0 }, WIDE, true],
    ['a small picture at 1:1', { scale: 1, x: 300, y: 250 }, SMALL, false],
  ])('dragging moves %s: %s', (_what, view, picture, expected) => {
    expect(canPan(view, picture, BOX)).toBe(expected);
  });
});

describe('clampView', () => {
  it.each<[string, View, View]>([
    ['a view past the edge comes back', { scale: 1, x: 300, y: -2000 }, { scale: 1, x: 0, y: -300 }],
    ['a scale beyond the limits is held to them', { scale: 100, x: 0, y: 0 }, { scale: 16, x: 0, y: 0 }],
    ['a broken view becomes a usable one', { scale: Number.NaN, x: Number.NaN, y: Number.POSITIVE_INFINITY }, { scale: 1, x: 0, y: 0 }],
  ])('%s', (_what, view, expected) => {
    near(clampView(view, WIDE, BOX), expected);
  });
});

describe('wheelFactor', () => {
  it.each<[string, number, number, (factor: number) => boolean]>([
    ['wheel up zooms in', -100, 0, (f) => f > 1],
    ['wheel down zooms out', 100, 0, (f) => f < 1],
    ['no movement, no zoom', 0, 0, (f) => f === 1],
    ['a line counts as 16 pixels', -1, 1, (f) => Math.abs(f - wheelFactor(-16, 0, 600)) < 1e-12],
    ['a page counts as the box height', 1, 2, (f) => Math.abs(f - wheelFactor(600, 0, 600)) < 1e-12],
    ['a broken delta does nothing', Number.NaN, 0, (f) => f === 1],
  ])('%s', (_what, delta, mode, check) => {
    expect(check(wheelFactor(delta, mode, 600))).toBe(true);
  });

  it('up and down by the same amount cancel out', () => {
    expect(wheelFactor(-120, 0, 600) * wheelFactor(120, 0, 600)).toBeCloseTo(1, 12);
  });
});

describe('transformOf', () => {
  it('places, then scales from the top left', () => {
    expect(transformOf({ scale: 0.5, x: 12.345, y: -7 })).toBe('translate(12.35px, -7px) scale(0.5)');
  });
});
