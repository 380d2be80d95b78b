import { describe, expect, it } from 'vitest';
import { formatDate, formatDuration, formatSize, shortName } from './format';

describe('formatSize', () => {
  it.each([
    [0, '0 B'],
    [1, '1 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1536, '1.5 KB'],
    [1100, '1.07 KB'],
    [1024 * 1024 - 1, '1024 KB'],
    [1024 * 1024, '1 MB'],
    [2.25 * 1024 * 1024, '2.25 MB'],
    [104_857_600, '100 MB'],
    [1024 ** 3, '1 GB'],
    [5 * 1024 ** 4, '5120 GB'],
  ])('%i bytes read %s', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });
});

it.each([
  [0, '0 Б'],
  [1536, '1.5 КБ'],
  [1024 ** 3, '1 ГБ'],
])('%i bytes read %s with the Russian units', (bytes, text) => {
  expect(formatSize(bytes, ['Б', 'КБ', 'МБ', 'ГБ'])).toBe(text);
});

describe('formatDuration', () => {
  const en = { hours: 'h', minutes: 'm', seconds: 's' };
  const ru = { hours: 'ч', minutes: 'м', seconds: 'с' };
  it.each([
    [0, en, '0s'],
    [999, en, '0s'],
    [20_000, en, '20s'],
    [30_000, en, '30s'],
    [60_000, en, '1m 0s'],
    [125_900, en, '2m 5s'],
    [3_600_000, en, '1h 0m 0s'],
    [3_723_000, en, '1h 2m 3s'],
    [90_061_000, en, '25h 1m 1s'],
    [3_723_000, ru, '1ч 2м 3с'],
    [-5, en, '0s'],
  ])('%i ms reads as expected', (ms, units, text) => {
    expect(formatDuration(ms, units)).toBe(text);
  });
});

describe('formatDate', () => {
  it.each([
    ['2024-03-05T10:20:30.123456789+02:00', 'en-US', 'UTC', '3/5/2024'],
    ['2024-03-05T23:30:00Z', 'en-US', 'Asia/Tokyo', '3/6/2024'],
    ['2024-03-05T10:20:30Z', 'ru-RU', 'UTC', '05.03.2024'],
    ['not a time', 'en-US', 'UTC', ''],
  ])('%s in %s (%s) shows %s', (time, locale, zone, text) => {
    expect(formatDate(time, locale, zone)).toBe(text);
  });
});

describe('shortName', () => {
  it.each([
    ['cat.png', 'cat.png'],
    ['a'.repeat(25), 'a'.repeat(25)],
    ['a'.repeat(26), `${'a'.repeat(25)}...`],
    ['20240101_a_very_long_prompt_slug_here.png', '20240101_a_very_long_prom...'],
  ])('%s shows as %s', (name, shown) => {
    expect(shortName(name)).toBe(shown);
  });
});
