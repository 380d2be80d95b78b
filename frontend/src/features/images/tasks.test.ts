import { describe, expect, it } from 'vitest';
import { DEFAULT_GENERATOR_SETTINGS, DEFAULT_TRANSFORM_SETTINGS, type GeneratorSettings } from './settings';
import { createGoogleGenerationTasks, createTransformTasks, requestCount } from './tasks';

const STAMP = '20250101120000';
const listed = (prompts: string[]) => ({ prompts, hasMultiplePrompts: true });
const none = { prompts: [], hasMultiplePrompts: false };
const gen = (patch: Partial<GeneratorSettings> = {}): GeneratorSettings => ({ ...DEFAULT_GENERATOR_SETTINGS, seed: 42, ...patch });
const counter = () => {
  let n = 100;
  return () => n++;
};

describe('the button count', () => {
  it.each([
    ['three loaded prompts, 2 each', listed(['a', 'b', 'c']), 2, 6],
    ['no list, 1 each', none, 1, 1],
    ['no list, 3 each', none, 3, 3],
    ['a list of one, 1 each', listed(['a']), 1, 1],
  ])('%s', (_name, data, batchSize, count) => {
    expect(requestCount(batchSize, data)).toBe(count);
  });
});

describe('generation tasks', () => {
  it('locked seed: every task carries it; order, indexes and prefixes', () => {
    const tasks = createGoogleGenerationTasks(listed(['a cat', 'a dog']), 'a cat', gen({ batchSize: 2, seedLocked: true }), { stamp: STAMP });
    expect(tasks.map((t) => [t.client_settings.task_index, t.google_params.prompt, t.client_settings.filename_prefix])).toEqual([
      [0, 'a cat', `1_1_42_a_cat_${STAMP}`],
      [1, 'a cat', `1_2_42_a_cat_${STAMP}`],
      [2, 'a dog', `2_1_42_a_dog_${STAMP}`],
      [3, 'a dog', `2_2_42_a_dog_${STAMP}`],
    ]);
    expect(new Set(tasks.map((t) => t.google_params.seed))).toEqual(new Set([42]));
  });

  it('unlocked seed: every task draws its own, and the prefix names it', () => {
    const tasks = createGoogleGenerationTasks(listed(['x', 'y']), 'x', gen({ batchSize: 2, seedLocked: false }), { stamp: STAMP, newSeed: counter() });
    expect(tasks.map((t) => t.google_params.seed)).toEqual([100, 101, 102, 103]);
    expect(tasks[3].client_settings.filename_prefix).toBe(`2_2_103_y_${STAMP}`);
  });

  it('sends the record with its members in order', () => {
    const [task] = createGoogleGenerationTasks(none, 'Prompt: A cat, on the roof!', gen({ resizeHeight: 720, imgResizeEnabled: false, aspectRatio: 'IMAGE_ASPECT_RATIO_SQUARE' }), { stamp: STAMP });
    expect(JSON.stringify(task)).toBe(
      JSON.stringify({
        provider: 'google_fx',
        google_params: { prompt: 'Prompt: A cat, on the roof!', seed: 42, aspect_ratio: 'IMAGE_ASPECT_RATIO_SQUARE' },
        client_settings: {
          resize_height: 720,
          filename_prefix: `1_1_42__A_cat_on_the_roof_${STAMP}`,
          img_resize_enabled: false,
          aspect_ratio_correction_enabled: true,
          task_index: 0,
        },
      }),
    );
  });

  it.each([
    ['no ratio chosen gives landscape', '', 'IMAGE_ASPECT_RATIO_LANDSCAPE'],
    ['portrait stays portrait', 'IMAGE_ASPECT_RATIO_PORTRAIT', 'IMAGE_ASPECT_RATIO_PORTRAIT'],
  ])('%s', (_name, aspectRatio, sent) => {
    expect(createGoogleGenerationTasks(none, 'p', gen({ aspectRatio }), { stamp: STAMP })[0].google_params.aspect_ratio).toBe(sent);
  });

  it('without a list the box text is the one prompt; list entries go as they are', () => {
    expect(createGoogleGenerationTasks(none, 'typed', gen(), { stamp: STAMP }).map((t) => t.google_params.prompt)).toEqual(['typed']);
    const fromList = createGoogleGenerationTasks(listed(['one', '']), 'one', gen(), { stamp: STAMP });
    expect(fromList.map((t) => t.google_params.prompt)).toEqual(['one', '']);
    // A prompt without letters or digits leaves two underscores side by side.
    expect(fromList[1].client_settings.filename_prefix).toBe(`2_1_42__${STAMP}`);
  });

  it('one stamp for the whole build when none is given', () => {
    const tasks = createGoogleGenerationTasks(listed(['a', 'b', 'c']), 'a', gen({ batchSize: 3 }));
    const stamps = new Set(tasks.map((t) => t.client_settings.filename_prefix.slice(-14)));
    expect(stamps.size).toBe(1);
    expect([...stamps][0]).toMatch(/^\d{14}$/);
  });
});

describe('transform tasks', () => {
  it('two prompts, three copies: six tasks indexed 0 to 5, prefixes without seed', () => {
    const tasks = createTransformTasks(listed(['a cat', 'a dog']), 'a cat', '/out/source.png', { ...DEFAULT_TRANSFORM_SETTINGS, batchSize: 3 }, { stamp: STAMP });
    expect(tasks.map((t) => [t.client_settings.task_index, t.client_settings.filename_prefix])).toEqual([
      [0, `1_1_a_cat_${STAMP}`],
      [1, `1_2_a_cat_${STAMP}`],
      [2, `1_3_a_cat_${STAMP}`],
      [3, `2_1_a_dog_${STAMP}`],
      [4, `2_2_a_dog_${STAMP}`],
      [5, `2_3_a_dog_${STAMP}`],
    ]);
    expect(tasks.every((t) => t.operation === 'transform' && t.provider === 'google_fx')).toBe(true);
    expect(tasks.every((t) => t.google_transform_params.input_image === '/out/source.png')).toBe(true);
  });

  it('sends the record with its members in order and the form settings', () => {
    const settings = { ...DEFAULT_TRANSFORM_SETTINGS, imgResizeEnabled: false, resizeHeight: 720, aspectRatioCorrectionEnabled: true };
    const [task] = createTransformTasks(none, 'make it blue', 'data:image/png;base64,AAAA', settings, { stamp: STAMP });
    expect(JSON.stringify(task)).toBe(
      JSON.stringify({
        provider: 'google_fx',
        operation: 'transform',
        google_transform_params: { input_image: 'data:image/png;base64,AAAA', prompt: 'make it blue' },
        client_settings: {
          filename_prefix: `1_1_make_it_blue_${STAMP}`,
          task_index: 0,
          img_resize_enabled: false,
          resize_height: 720,
          aspect_ratio_correction_enabled: true,
        },
      }),
    );
  });
});
