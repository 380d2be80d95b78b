import { describe, expect, it } from 'vitest';
import type { PromptsData } from '@/features/images/promptList';
import type { FailedEntry } from '@/lib/jobs/follower';
import { DEFAULT_VIDEO_SETTINGS, type VideoSettings } from './settings';
import {
  appendReferences,
  batchRequestCount,
  createBatchVideoTasks,
  createVideoGenerationTasks,
  EMPTY_INPUTS,
  fillFrame,
  framesFromStartPicker,
  modeReady,
  recordedRetryTasks,
  referencePlan,
  shownAspectRatio,
  videoRequestCount,
  type VideoInputs,
} from './tasks';

const STAMP = '20260615120000';
const locked = (patch: Partial<VideoSettings> = {}): VideoSettings => ({ ...DEFAULT_VIDEO_SETTINGS, seed: 42, seedLocked: true, ...patch });
const single = (text: string): [PromptsData, string] => [{ prompts: [], hasMultiplePrompts: false }, text];
const inputs = (patch: Partial<VideoInputs>): VideoInputs => ({ ...EMPTY_INPUTS, ...patch });
const counter = (start = 100) => {
  let next = start;
  return () => next++;
};

describe('video form tasks by mode', () => {
  it.each([
    [
      'text only sends the chosen ratio',
      inputs({ mode: 'from_prompt', aspectRatio: 'VIDEO_ASPECT_RATIO_PORTRAIT' }),
      {
        provider: 'google_fx',
        operation_type: 'generate_video_from_prompt',
        client_settings: { filename_prefix: `1_1_42_a_cat_${STAMP}`, task_index: 0 },
        video_from_prompt_params: { prompt: 'a cat', aspect_ratio: 'VIDEO_ASPECT_RATIO_PORTRAIT', seed: 42 },
      },
    ],
    [
      'references send the images and no ratio',
      inputs({ mode: 'from_ingredients', aspectRatio: 'VIDEO_ASPECT_RATIO_PORTRAIT', referenceImages: ['data:a', 'data:b'] }),
      {
        provider: 'google_fx',
        operation_type: 'generate_video_from_ingredients',
        client_settings: { filename_prefix: `1_1_42_a_cat_${STAMP}`, task_index: 0 },
        video_from_ingredients_params: { prompt: 'a cat', reference_images: ['data:a', 'data:b'], seed: 42 },
      },
    ],
    [
      'start/end without an end sends an empty end',
      inputs({ mode: 'start_end', startImage: 'data:s', referenceImages: ['data:ignored'] }),
      {
        provider: 'google_fx',
        operation_type: 'generate_video_start_end',
        client_settings: { filename_prefix: `1_1_42_a_cat_${STAMP}`, task_index: 0 },
        video_start_end_params: { prompt: 'a cat', start_image: 'data:s', end_image: '', aspect_ratio: 'VIDEO_ASPECT_RATIO_LANDSCAPE', seed: 42 },
      },
    ],
  ])('%s', (_name, given, expected) => {
    const [task] = createVideoGenerationTasks(...single('a cat'), given, locked(), { stamp: STAMP });
    // The members go out in this order.
    expect(JSON.stringify(task)).toBe(JSON.stringify(expected));
  });

  it('two prompts, 2 per prompt and lock seed off: four tasks, each with its own seed', () => {
    const data = { prompts: ['a cat', 'a dog'], hasMultiplePrompts: true };
    const tasks = createVideoGenerationTasks(data, 'a cat', inputs({}), locked({ seedLocked: false, batchSize: 2 }), { stamp: STAMP, newSeed: counter() });
    expect(tasks.map((t) => [t.client_settings.task_index, t.client_settings.filename_prefix])).toEqual([
      [0, `1_1_100_a_cat_${STAMP}`],
      [1, `1_2_101_a_cat_${STAMP}`],
      [2, `2_1_102_a_dog_${STAMP}`],
      [3, `2_2_103_a_dog_${STAMP}`],
    ]);
    expect(tasks.map((t) => 'video_from_prompt_params' in t && t.video_from_prompt_params.seed)).toEqual([100, 101, 102, 103]);
  });

  it('a locked seed is shared and a prompt without letters leaves an empty slug', () => {
    const tasks = createVideoGenerationTasks(...single('!!!'), inputs({}), locked({ batchSize: 2 }), { stamp: STAMP, newSeed: counter() });
    expect(tasks.map((t) => t.client_settings.filename_prefix)).toEqual([`1_1_42__${STAMP}`, `1_2_42__${STAMP}`]);
  });
});

describe('batch tasks', () => {
  it('three images with 2 videos each give six tasks in image order (a leading "Prompt" leaves its underscore)', () => {
    const tasks = createBatchVideoTasks(['/t/a.png', '/t/b.png', '/t/c.png'], 'Prompt: waves roll in', locked({ seedLocked: false, batchSize: 2 }), {
      stamp: STAMP,
      newSeed: counter(7),
    });
    expect(tasks.map((t) => [t.client_settings.task_index, t.client_settings.filename_prefix, t.video_from_ingredients_params.reference_images])).toEqual([
      [0, `2_1_1_7__waves_roll_in_${STAMP}`, ['/t/a.png']],
      [1, `2_1_2_8__waves_roll_in_${STAMP}`, ['/t/a.png']],
      [2, `2_2_1_9__waves_roll_in_${STAMP}`, ['/t/b.png']],
      [3, `2_2_2_10__waves_roll_in_${STAMP}`, ['/t/b.png']],
      [4, `2_3_1_11__waves_roll_in_${STAMP}`, ['/t/c.png']],
      [5, `2_3_2_12__waves_roll_in_${STAMP}`, ['/t/c.png']],
    ]);
    expect(JSON.stringify(tasks[0])).toBe(
      JSON.stringify({
        provider: 'google_fx',
        operation_type: 'generate_video_from_ingredients',
        client_settings: { filename_prefix: `2_1_1_7__waves_roll_in_${STAMP}`, task_index: 0 },
        video_from_ingredients_params: { prompt: 'Prompt: waves roll in', reference_images: ['/t/a.png'], seed: 7 },
      }),
    );
  });

  it('a locked seed goes to every task', () => {
    const tasks = createBatchVideoTasks(['a', 'b'], 'x', locked({ seed: 9 }), { stamp: STAMP, newSeed: counter() });
    expect(tasks.map((t) => t.video_from_ingredients_params.seed)).toEqual([9, 9]);
  });
});

describe('the batch retry takes the recorded tasks', () => {
  it('of the failed indexes, unchanged, skipping those without a record', () => {
    const recorded = new Map([0, 1, 2, 3].map((i) => [i, { id: `t${i}` }]));
    const entry = (i: number, task?: { id: string }): [number, FailedEntry<{ id: string }>] => [i, { error: 'x', task, taskIndex: i }];
    const failed = new Map([entry(3, { id: 'as-failed-3' }), entry(1), entry(9)]);
    expect(recordedRetryTasks(failed, recorded)).toEqual([{ id: 't1' }, { id: 'as-failed-3' }]);
  });
});

describe('counts on the buttons', () => {
  it.each([
    [1, 0, 1],
    [2, 0, 2],
    [2, 3, 6],
  ])('video form: %i per prompt with %i loaded prompts is %i', (perPrompt, loaded, expected) => {
    expect(videoRequestCount(perPrompt, loaded)).toBe(expected);
  });

  it.each([
    [0, 1, 1],
    [0, 3, 3],
    [1, 1, 1],
    [3, 2, 6],
  ])('batch: %i images with %i per image is %i', (images, perImage, expected) => {
    expect(batchRequestCount(images, perImage)).toBe(expected);
  });
});

describe('mode rules', () => {
  it.each([
    [inputs({ mode: 'from_prompt' }), true],
    [inputs({ mode: 'from_ingredients' }), false],
    [inputs({ mode: 'from_ingredients', referenceImages: ['a'] }), true],
    [inputs({ mode: 'from_ingredients', referenceImages: ['a', 'b', 'c', 'd'] }), false],
    [inputs({ mode: 'start_end', endImage: 'e' }), false],
    [inputs({ mode: 'start_end', startImage: 's' }), true],
  ])('ready: %j', (given, ready) => {
    expect(modeReady(given)).toBe(ready);
  });

  it.each([
    ['from_prompt', 'VIDEO_ASPECT_RATIO_PORTRAIT'],
    ['from_ingredients', 'VIDEO_ASPECT_RATIO_LANDSCAPE'],
    ['start_end', 'VIDEO_ASPECT_RATIO_PORTRAIT'],
  ] as const)('the ratio row in %s shows %s for a portrait choice', (mode, shown) => {
    expect(shownAspectRatio({ mode, aspectRatio: 'VIDEO_ASPECT_RATIO_PORTRAIT' })).toBe(shown);
  });
});

describe('reference images', () => {
  it.each([
    [0, 2, 2, undefined],
    [0, 4, 3, true],
    [2, 2, 1, true],
    [1, 2, 2, undefined],
  ])('with %i chosen, %i picked: %i taken', (chosen, picked, taken, warned) => {
    const plan = referencePlan(chosen, picked);
    expect(plan.taken).toBe(taken);
    expect(plan.notice).toEqual(warned && { kind: 'warning', key: 'prompts.referencesPartlyAdded', values: { taken, count: picked } });
  });

  it.each([
    [[], ['a', 'b', 'c', 'd'], ['a', 'b', 'c']],
    [['a', 'b'], ['c', 'd'], ['a', 'b', 'c']],
    [['a', 'b', 'c'], ['d'], ['a', 'b', 'c']],
  ])('appending %j to %j', (current, added, expected) => {
    expect(appendReferences(current, added)).toEqual(expected);
  });
});

describe('start and end frames', () => {
  it('drops fill the start, then the end, then are ignored', () => {
    const steps = ['one', 'two', 'three'].reduce<Array<{ startImage: string; endImage: string }>>(
      (seen, image) => [...seen, fillFrame(seen.at(-1) ?? { startImage: '', endImage: '' }, image)],
      [],
    );
    expect(steps).toEqual([
      { startImage: 'one', endImage: '' },
      { startImage: 'one', endImage: 'two' },
      { startImage: 'one', endImage: 'two' },
    ]);
  });

  it('a single image while only an end is set becomes the start', () => {
    expect(fillFrame({ startImage: '', endImage: 'e' }, 'x')).toEqual({ startImage: 'x', endImage: 'e' });
  });

  it.each([
    ['one image sets the start only', { startImage: 'old', endImage: '' }, ['a'], 1, { startImage: 'a', endImage: '' }, undefined],
    ['two fill start and end', { startImage: '', endImage: '' }, ['a', 'b'], 2, { startImage: 'a', endImage: 'b' }, undefined],
    ['two keep a set end', { startImage: '', endImage: 'e' }, ['a', 'b'], 2, { startImage: 'a', endImage: 'e' }, undefined],
    ['five use two and say so', { startImage: '', endImage: '' }, ['a', 'b'], 5, { startImage: 'a', endImage: 'b' }, 'prompts.startEndLoaded'],
    ['nothing changes nothing', { startImage: 's', endImage: 'e' }, [], 0, { startImage: 's', endImage: 'e' }, undefined],
  ])('start picker: %s', (_name, before, images, chosen, after, info) => {
    const result = framesFromStartPicker(before, images, chosen);
    expect(result.frames).toEqual(after);
    expect(result.notice).toEqual(info ? { kind: 'info', key: info } : undefined);
  });
});
