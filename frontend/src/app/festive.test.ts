import { describe, expect, it } from 'vitest';
import { isFestive } from './festive';
import { makeFlake, stepFlakes } from './SnowEffect';

describe('isFestive', () => {
  it.each([
    [2024, 12, 29, false],
    [2024, 12, 30, true],
    [2024, 12, 31, true],
    [2025, 1, 1, true],
    [2025, 1, 2, true],
    [2025, 1, 3, false],
    [2025, 6, 30, false],
  ])('%d-%d-%d is %s', (year, month, day, expected) => {
    expect(isFestive(new Date(year, month - 1, day, 12))).toBe(expected);
  });
});

describe('snow', () => {
  it('drops flakes below the bottom and adds at most one per frame, up to 150', () => {
    const always = () => 0.1; // below the 0.3 chance: a new flake every frame
    const flakes = [makeFlake(100, always, 99.5), makeFlake(100, always, 10)];
    const next = stepFlakes(flakes, 100, 100, always);
    expect(next.map((f) => Math.round(f.y * 10) / 10)).toEqual([10.6, -10]);
    const full = Array.from({ length: 150 }, () => makeFlake(100, always, 0));
    expect(stepFlakes(full, 100, 100, always)).toHaveLength(150);
  });
});
