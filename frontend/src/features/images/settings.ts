// The two forms' settings: how they are taken from the stored records, what the forms adjust when
// shown, and what goes back to the settings file. Pure, so the rules can be tested alone.

export type AspectRatio = 'IMAGE_ASPECT_RATIO_LANDSCAPE' | 'IMAGE_ASPECT_RATIO_PORTRAIT' | 'IMAGE_ASPECT_RATIO_SQUARE';
export const LANDSCAPE: AspectRatio = 'IMAGE_ASPECT_RATIO_LANDSCAPE';
export const ASPECT_RATIOS: AspectRatio[] = [LANDSCAPE, 'IMAGE_ASPECT_RATIO_PORTRAIT', 'IMAGE_ASPECT_RATIO_SQUARE'];

export const MAX_CONCURRENT = 10;
export const DEFAULT_RESIZE_HEIGHT = 1080;
/** The back end refuses taller targets: a typo such as 108000 would ask for gigabytes of pixels. */
export const MAX_RESIZE_HEIGHT = 8192;
/** Random seeds are drawn from [0, SEED_RANGE). */
export const SEED_RANGE = 1_000_000;

/** The stored record as the settings operations give and take it. */
export interface StoredGeneratorSettings {
  resizeHeight?: number;
  aspectRatio?: string;
  batchSize?: number;
  concurrent?: number;
  imgResizeEnabled?: boolean;
  aspectRatioCorrectionEnabled?: boolean;
  seed?: number;
  seedLocked?: boolean;
}

export interface StoredTransformSettings {
  resizeHeight?: number;
  batchSize?: number;
  concurrent?: number;
  imgResizeEnabled?: boolean;
  aspectRatioCorrectionEnabled?: boolean;
  seed?: number;
  seedLocked?: boolean;
}

/** What the generation form shows. `seed` is null until one is set or drawn. */
export interface GeneratorSettings {
  seed: number | null;
  aspectRatio: string;
  resizeHeight: number;
  batchSize: number;
  concurrent: number;
  imgResizeEnabled: boolean;
  seedLocked: boolean;
}

export const DEFAULT_GENERATOR_SETTINGS: GeneratorSettings = {
  seed: null,
  aspectRatio: LANDSCAPE,
  resizeHeight: DEFAULT_RESIZE_HEIGHT,
  batchSize: 1,
  concurrent: 5,
  imgResizeEnabled: true,
  seedLocked: true,
};

export interface TransformSettings {
  batchSize: number;
  concurrent: number;
  imgResizeEnabled: boolean;
  resizeHeight: number;
  aspectRatioCorrectionEnabled: boolean;
  /** Kept as loaded and stored back; the form does not show them. */
  seed: number;
  seedLocked: boolean;
}

export const DEFAULT_TRANSFORM_SETTINGS: TransformSettings = {
  batchSize: 1,
  concurrent: 3,
  imgResizeEnabled: true,
  resizeHeight: DEFAULT_RESIZE_HEIGHT,
  aspectRatioCorrectionEnabled: false,
  seed: 0,
  seedLocked: false,
};

export type Random = () => number;

/** A whole number drawn uniformly from [0, 1 000 000). */
export function randomSeed(random: Random = Math.random): number {
  return Math.min(SEED_RANGE - 1, Math.floor(random() * SEED_RANGE));
}

const num = (value: unknown, fallback: number) => (typeof value === 'number' && Number.isFinite(value) ? value : fallback);
const bool = (value: unknown, fallback: boolean) => (typeof value === 'boolean' ? value : fallback);
/** 0 (unset) shows as 1080; a stored height beyond the limit shows as the limit. */
const shownHeight = (height: number) => (height === 0 ? DEFAULT_RESIZE_HEIGHT : Math.min(height, MAX_RESIZE_HEIGHT));

/** A settings form's values after the adjustments made when it is shown, and whether to store them. */
export interface Shown<T> {
  settings: T;
  store: boolean;
}

/** The generation form's values from the stored record (adjustments for showing included). */
export function generatorFromStored(
  current: GeneratorSettings,
  stored: StoredGeneratorSettings | null | undefined,
  random: Random = Math.random,
): Shown<GeneratorSettings> {
  const s = stored ?? {};
  const storedSeed = num(s.seed, 0);
  const settings: GeneratorSettings = {
    resizeHeight: num(s.resizeHeight, current.resizeHeight),
    batchSize: num(s.batchSize, current.batchSize),
    concurrent: num(s.concurrent, current.concurrent),
    imgResizeEnabled: bool(s.imgResizeEnabled, true),
    aspectRatio: typeof s.aspectRatio === 'string' && s.aspectRatio ? s.aspectRatio : current.aspectRatio,
    seedLocked: bool(s.seedLocked, false),
    // A seed already chosen on this page survives a record without one.
    seed: storedSeed > 0 ? storedSeed : current.seed ? current.seed : randomSeed(random),
  };
  return shownGenerator(settings);
}

/** A resize height of 0 shows as 1080 and one above 8192 as 8192; a concurrency above the form's limit is cut and stored. */
export function shownGenerator(settings: GeneratorSettings): Shown<GeneratorSettings> {
  const store = settings.concurrent > MAX_CONCURRENT;
  return {
    settings: {
      ...settings,
      resizeHeight: shownHeight(settings.resizeHeight),
      concurrent: Math.min(settings.concurrent, MAX_CONCURRENT),
    },
    store,
  };
}

export function generatorToStored(settings: GeneratorSettings): Required<StoredGeneratorSettings> {
  return {
    resizeHeight: settings.resizeHeight,
    aspectRatio: settings.aspectRatio || LANDSCAPE,
    batchSize: settings.batchSize,
    concurrent: settings.concurrent,
    imgResizeEnabled: settings.imgResizeEnabled,
    // Generation always crops to the requested ratio.
    aspectRatioCorrectionEnabled: true,
    seed: settings.seed ?? 0,
    seedLocked: settings.seedLocked,
  };
}

/** Ticking or unticking "Lock seed"; ticking without a seed draws one. */
export function setSeedLocked(settings: GeneratorSettings, locked: boolean, random: Random = Math.random): GeneratorSettings {
  const seed = locked && !settings.seed ? randomSeed(random) : settings.seed;
  return { ...settings, seedLocked: locked, seed };
}

export function transformFromStored(
  current: TransformSettings,
  stored: StoredTransformSettings | null | undefined,
): Shown<TransformSettings> {
  const s = stored ?? {};
  return shownTransform({
    batchSize: num(s.batchSize, current.batchSize),
    concurrent: num(s.concurrent, current.concurrent),
    imgResizeEnabled: bool(s.imgResizeEnabled, true),
    resizeHeight: num(s.resizeHeight, current.resizeHeight),
    aspectRatioCorrectionEnabled: bool(s.aspectRatioCorrectionEnabled, false),
    seedLocked: bool(s.seedLocked, false),
    seed: num(s.seed, 0),
  });
}

export function shownTransform(settings: TransformSettings): Shown<TransformSettings> {
  return {
    settings: {
      ...settings,
      resizeHeight: Math.min(settings.resizeHeight, MAX_RESIZE_HEIGHT),
      concurrent: Math.min(settings.concurrent, MAX_CONCURRENT),
    },
    store: settings.concurrent > MAX_CONCURRENT,
  };
}

export function transformToStored(settings: TransformSettings): Required<StoredTransformSettings> {
  return {
    batchSize: settings.batchSize,
    concurrent: settings.concurrent,
    imgResizeEnabled: settings.imgResizeEnabled,
    resizeHeight: settings.resizeHeight,
    aspectRatioCorrectionEnabled: settings.aspectRatioCorrectionEnabled,
    seed: settings.seed,
    seedLocked: settings.seedLocked,
  };
}
