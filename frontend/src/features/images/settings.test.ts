import { describe, expect, it } from 'vitest';
import {
  DEFAULT_GENERATOR_SETTINGS,
  DEFAULT_TRANSFORM_SETTINGS,
  generatorFromStored,
  generatorToStored,
  randomSeed,
  setSeedLocked,
  shownGenerator,
  transformFromStored,
  transformToStored,
  type GeneratorSettings,
} from './settings';

const fixed = (value: number) => () => value;
const gen = (patch: Partial<GeneratorSettings> = {}): GeneratorSettings => ({ ...DEFAULT_GENERATOR_SETTINGS, ...patch });

describe('random seed', () => {
  it.each([
    [0, 0],
    [0.5, 500_000],
    [0.999_999_9, 999_999],
    [1, 999_999],
  ])('draw %s gives %s', (draw, seed) => {
    expect(randomSeed(fixed(draw))).toBe(seed);
  });

  it('stays a whole number in [0, 1e6) with the real generator', () => {
    for (let i = 0; i < 200; i++) {
      const seed = randomSeed();
      expect(Number.isInteger(seed) && seed >= 0 && seed < 1_000_000).toBe(true);
    }
  });
});

describe('generation settings from the stored record', () => {
  it('takes the stored values, the correction always on', () => {
    const { settings, store } = generatorFromStored(gen(), {
      resizeHeight: 720,
      aspectRatio: 'IMAGE_ASPECT_RATIO_SQUARE',
      batchSize: 3,
      concurrent: 4,
      imgResizeEnabled: false,
      aspectRatioCorrectionEnabled: false,
      seed: 42,
      seedLocked: true,
    });
    expect(settings).toEqual({ resizeHeight: 720, aspectRatio: 'IMAGE_ASPECT_RATIO_SQUARE', batchSize: 3, concurrent: 4, imgResizeEnabled: false, seedLocked: true, seed: 42 });
    expect(store).toBe(false);
    expect(generatorToStored(settings).aspectRatioCorrectionEnabled).toBe(true);
  });

  it.each([
    ['the stored seed when above 0', 42, 7, 42],
    ['the page seed when none is stored', 0, 7, 7],
    ['a new seed when neither is set', 0, null, 250_000],
    ['a new seed when the page seed is 0', undefined, 0, 250_000],
  ])('seed: %s', (_name, stored, current, expected) => {
    expect(generatorFromStored(gen({ seed: current }), { seed: stored }, fixed(0.25)).settings.seed).toBe(expected);
  });

  it.each([
    ['resize on', 'imgResizeEnabled', true],
    ['lock seed off', 'seedLocked', false],
  ] as const)('absent flags: %s', (_name, field, value) => {
    expect(generatorFromStored(gen({ seedLocked: true, imgResizeEnabled: false }), {}).settings[field]).toBe(value);
  });

  it('an empty aspect ratio keeps the current one', () => {
    expect(generatorFromStored(gen({ aspectRatio: 'IMAGE_ASPECT_RATIO_PORTRAIT' }), { aspectRatio: '' }).settings.aspectRatio).toBe('IMAGE_ASPECT_RATIO_PORTRAIT');
  });

  it.each([
    ['concurrency 25 shows 10 and is stored', { concurrent: 25 }, { concurrent: 10 }, true],
    ['concurrency 11 shows 10 and is stored', { concurrent: 11 }, { concurrent: 10 }, true],
    ['concurrency 10 stays', { concurrent: 10 }, { concurrent: 10 }, false],
    ['height 0 shows 1080, not stored for that', { resizeHeight: 0 }, { resizeHeight: 1080 }, false],
    ['height 108000 shows 8192', { resizeHeight: 108000 }, { resizeHeight: 8192 }, false],
    ['height 8192 stays', { resizeHeight: 8192 }, { resizeHeight: 8192 }, false],
  ])('when shown: %s', (_name, stored, expected, store) => {
    const shown = generatorFromStored(gen(), stored);
    expect(shown.settings).toMatchObject(expected);
    expect(shown.store).toBe(store);
    expect(shownGenerator(shown.settings).store).toBe(false);
  });
});

describe('generation settings to the stored record', () => {
  it.each([
    ['an unset seed is stored as 0', gen({ seed: null }), { seed: 0 }],
    ['an empty ratio is stored as landscape', gen({ aspectRatio: '' }), { aspectRatio: 'IMAGE_ASPECT_RATIO_LANDSCAPE' }],
  ])('%s', (_name, settings, expected) => {
    expect(generatorToStored(settings)).toMatchObject(expected);
  });

  it('holds exactly the record fields', () => {
    expect(Object.keys(generatorToStored(gen())).sort()).toEqual(
      ['aspectRatio', 'aspectRatioCorrectionEnabled', 'batchSize', 'concurrent', 'imgResizeEnabled', 'resizeHeight', 'seed', 'seedLocked'],
    );
  });
});

describe('lock seed', () => {
  it.each([
    ['ticking without a seed draws one', null, true, 500_000],
    ['ticking with seed 0 draws one', 0, true, 500_000],
    ['ticking with a seed keeps it', 42, true, 42],
    ['unticking keeps the seed', 42, false, 42],
    ['unticking without a seed draws none', null, false, null],
  ])('%s', (_name, seed, locked, expected) => {
    const after = setSeedLocked(gen({ seed, seedLocked: !locked }), locked, fixed(0.5));
    expect(after).toMatchObject({ seedLocked: locked, seed: expected });
  });
});

describe('transform settings', () => {
  it('takes the stored values', () => {
    const stored = { batchSize: 2, concurrent: 6, imgResizeEnabled: false, resizeHeight: 720, aspectRatioCorrectionEnabled: true, seed: 9, seedLocked: true };
    const shown = transformFromStored(DEFAULT_TRANSFORM_SETTINGS, stored);
    expect(shown).toEqual({ settings: stored, store: false });
    expect(transformToStored(shown.settings)).toEqual(stored);
  });

  it('a stored height beyond 8192 shows as 8192', () => {
    expect(transformFromStored(DEFAULT_TRANSFORM_SETTINGS, { resizeHeight: 108000 }).settings.resizeHeight).toBe(8192);
  });

  it('absent flags and seed take their defaults', () => {
    const current = { ...DEFAULT_TRANSFORM_SETTINGS, imgResizeEnabled: false, aspectRatioCorrectionEnabled: true, seed: 5, seedLocked: true };
    expect(transformFromStored(current, { batchSize: 1 }).settings).toMatchObject({
      imgResizeEnabled: true,
      aspectRatioCorrectionEnabled: false,
      seedLocked: false,
      seed: 0,
    });
  });

  it.each([
    [25, 10, true],
    [10, 10, false],
    [1, 1, false],
  ])('stored concurrency %s shows %s (stored again: %s)', (concurrent, shown, store) => {
    const result = transformFromStored(DEFAULT_TRANSFORM_SETTINGS, { concurrent });
    expect(result.settings.concurrent).toBe(shown);
    expect(result.store).toBe(store);
  });

  it('keeps the current values when the record lacks them', () => {
    expect(transformFromStored({ ...DEFAULT_TRANSFORM_SETTINGS, batchSize: 4 }, null).settings.batchSize).toBe(4);
  });
});
