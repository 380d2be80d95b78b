import { describe, expect, it } from 'vitest';
import {
  batchFromStored,
  batchToStored,
  DEFAULT_VIDEO_SETTINGS,
  initialBatchSettings,
  setSeedLocked,
  videoFromStored,
  videoToStored,
  type VideoSettings,
} from './settings';

const half = () => 0.5;
const current = (patch: Partial<VideoSettings> = {}): VideoSettings => ({ ...DEFAULT_VIDEO_SETTINGS, ...patch });

describe('the video form takes the stored record', () => {
  it.each([
    ['a full record', current(), { batchSize: 3, concurrent: 4, seed: 77, seedLocked: true }, { batchSize: 3, concurrent: 4, seed: 77, seedLocked: true }, false],
    ['no lock seed: unlocked', current(), { seed: 5 }, { batchSize: 1, concurrent: 2, seed: 5, seedLocked: false }, false],
    ['seed 0 keeps a seed chosen on the page', current({ seed: 123 }), { seed: 0, seedLocked: true }, { seed: 123 }, false],
    ['seed 0 and none chosen yet draws one', current({ seed: 0 }), { seed: 0 }, { seed: 500_000 }, false],
    ['a negative seed counts as none', current({ seed: 9 }), { seed: -4 }, { seed: 9 }, false],
    ['a concurrency above 10 shows 10 and is stored', current(), { concurrent: 25 }, { concurrent: 10 }, true],
    ['exactly 10 needs no store', current(), { concurrent: 10 }, { concurrent: 10 }, false],
    ['no record keeps the counts', current({ batchSize: 4, concurrent: 3 }), null, { batchSize: 4, concurrent: 3, seedLocked: false }, false],
  ])('%s', (_name, before, stored, expected, store) => {
    const shown = videoFromStored(before, stored, half);
    expect(shown.settings).toMatchObject(expected);
    expect(shown.store).toBe(store);
  });
});

describe('the batch form takes only the concurrency', () => {
  const own = current({ seed: 42, seedLocked: false, batchSize: 5, concurrent: 2 });
  it.each([
    [{ batchSize: 9, concurrent: 7, seed: 1, seedLocked: true }, { ...own, concurrent: 7 }],
    [{ concurrent: 30 }, { ...own, concurrent: 10 }],
    [{}, own],
    [null, own],
  ])('from %j', (stored, expected) => {
    expect(batchFromStored(own, stored)).toEqual(expected);
  });

  it('starts with a seed of its own, locked, one video per image', () => {
    expect(initialBatchSettings(() => 0.25)).toEqual({ seed: 250_000, seedLocked: true, batchSize: 1, concurrent: 2 });
  });
});

describe('what is stored', () => {
  const settings = current({ seed: 31, seedLocked: false, batchSize: 4, concurrent: 6 });
  it('the video form stores its four values', () => {
    expect(videoToStored(settings)).toEqual({ batchSize: 4, concurrent: 6, seed: 31, seedLocked: false });
  });

  it('the batch form stores one video per prompt', () => {
    expect(batchToStored(settings)).toEqual({ batchSize: 1, concurrent: 6, seed: 31, seedLocked: false });
  });
});

describe('ticking lock seed', () => {
  it.each([
    ['at seed 0 draws a seed', 0, true, 500_000],
    ['with a seed keeps it', 17, true, 17],
    ['unticking keeps the seed', 17, false, 17],
    ['unticking at 0 draws nothing', 0, false, 0],
  ])('%s', (_name, seed, locked, expected) => {
    expect(setSeedLocked(current({ seed, seedLocked: !locked }), locked, half)).toMatchObject({ seed: expected, seedLocked: locked });
  });
});
