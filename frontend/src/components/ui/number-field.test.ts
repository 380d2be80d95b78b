import { describe, expect, it } from 'vitest';
import { clampNumber, parseTyped } from './number-field';

describe('NumberField values', () => {
  it.each([
    ['within bounds', '7', 3, 1, 10, 7],
    ['above max', '25', 3, 1, 10, 10],
    ['below min', '0', 3, 1, 10, 1],
    ['negative below min', '-4', 3, 0, undefined, 0],
    ['no bounds', '123456', 3, undefined, undefined, 123456],
    ['spaces around', ' 5 ', 3, 1, 10, 5],
    ['empty keeps the previous value', '', 3, 1, 10, 3],
    ['thousands separators are not read', '1,000', 3, 1, undefined, 3],
    ['a fraction is not a whole number', '2.5', 3, 1, 10, 3],
    ['letters', 'abc', 3, 1, 10, 3],
  ])('%s: %j', (_what, text, previous, min, max, expected) => {
    expect(parseTyped(text, previous, min, max)).toBe(expected);
  });

  it.each([
    [11, 1, 10, 10],
    [-1, 0, undefined, 0],
    [2.6, 1, 10, 3],
  ])('clampNumber(%d, %s, %s) is %d', (value, min, max, expected) => {
    expect(clampNumber(value, min, max)).toBe(expected);
  });
});
