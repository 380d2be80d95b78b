// The video settings record shared by both video forms: how each form takes it from the settings
// file and what goes back. Pure, so the rules can be tested alone.
import { randomSeed, type Random } from '@/features/images/settings';

export const MAX_CONCURRENT = 10;
export const MAX_VIDEOS_PER_IMAGE = 10;

/** The stored record as ConfigManager.GetVideoGeneratorSettings gives it. */
export interface StoredVideoSettings {
  batchSize?: number;
  concurrent?: number;
  seed?: number;
  seedLocked?: boolean;
}

/** What either form shows; the video form calls `batchSize` videos per prompt, the batch form videos per image. */
export interface VideoSettings {
  seed: number;
  seedLocked: boolean;
  batchSize: number;
  concurrent: number;
}

export const DEFAULT_VIDEO_SETTINGS: VideoSettings = { seed: 0, seedLocked: true, batchSize: 1, concurrent: 2 };

/** The batch form starts with a seed of its own, since nothing is loaded into it but the concurrency. */
export function initialBatchSettings(random: Random = Math.random): VideoSettings {
  return { ...DEFAULT_VIDEO_SETTINGS, seed: randomSeed(random) };
}

const num = (value: unknown): number | undefined => (typeof value === 'number' && Number.isFinite(value) ? value : undefined);

export interface Shown {
  settings: VideoSettings;
  /** The concurrency had to be cut to the form's limit, so the record is stored again. */
  store: boolean;
}

/** The video form's values from the stored record. */
export function videoFromStored(current: VideoSettings, stored: StoredVideoSettings | null | undefined, random: Random = Math.random): Shown {
  const s = stored ?? {};
  const storedSeed = num(s.seed) ?? 0;
  const concurrent = num(s.concurrent) ?? current.concurrent;
  return {
    settings: {
      batchSize: num(s.batchSize) ?? current.batchSize,
      concurrent: Math.min(concurrent, MAX_CONCURRENT),
      seedLocked: typeof s.seedLocked === 'boolean' ? s.seedLocked : false,
      // A seed already chosen on this page survives a record without one.
      seed: storedSeed > 0 ? storedSeed : current.seed !== 0 ? current.seed : randomSeed(random),
    },
    store: concurrent > MAX_CONCURRENT,
  };
}

/** The batch form takes only the concurrency; its other values are its own until it stores them. */
export function batchFromStored(current: VideoSettings, stored: StoredVideoSettings | null | undefined): VideoSettings {
  const concurrent = num(stored?.concurrent);
  return concurrent === undefined ? current : { ...current, concurrent: Math.min(concurrent, MAX_CONCURRENT) };
}

export function videoToStored(settings: VideoSettings): Required<StoredVideoSettings> {
  return { batchSize: settings.batchSize, concurrent: settings.concurrent, seed: settings.seed || 0, seedLocked: settings.seedLocked };
}

/**
 * What a batch generate or retry stores: one video per prompt, so the video form does not inherit
 * the batch's videos per image.
 */
export function batchToStored(settings: VideoSettings): Required<StoredVideoSettings> {
  return { ...videoToStored(settings), batchSize: 1 };
}

/** Ticking or unticking "Lock seed"; ticking while the seed is 0 draws one. */
export function setSeedLocked(settings: VideoSettings, locked: boolean, random: Random = Math.random): VideoSettings {
  return { ...settings, seedLocked: locked, seed: locked && settings.seed === 0 ? randomSeed(random) : settings.seed };
}
