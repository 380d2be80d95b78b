import { afterEach, describe, expect, it, vi } from 'vitest';
import { BridgeCallError } from '@/bridge';
import { batchVideoConfig } from '@/lib/jobs/presets';
import type { Answer } from '@/features/images/testDeps';
import { BatchVideoState, SUBMIT_LIMIT_MS } from './batchState';
import type { VideoFromIngredientsTask } from './tasks';
import { fakeFollower, fakeVideoDeps, uri, type Respond } from './testDeps';
import { GATHER_MS } from './uploadQueue';

afterEach(() => vi.useRealTimers());

const PICKER = 'FileService.OpenMultipleImageFilePicker';
const BOUND = 'VideoGenerationService.ProcessVideoGenerationTasks';
const readPath = (path: unknown) => (String(path).includes('broken') ? new BridgeCallError('failed to read file') : uri(String(path).split('/').pop()!));

function batch(answers: Record<string, Answer> = {}, respond?: Respond) {
  const fake = fakeVideoDeps({ 'FileService.GetFileWithDataURI': readPath, 'HTTPService.GetServerPort': 9000, ...answers }, respond);
  const { follower } = fakeFollower(batchVideoConfig, fake.deps);
  return { ...fake, follower, form: new BatchVideoState(follower, fake.deps, () => 'en') };
}

type Fake = ReturnType<typeof batch>;
const stored = (fake: Fake) => fake.named('ConfigManager.UpdateVideoGeneratorSettings').map((c) => c.args[0]);
const generated = (fake: Fake) => fake.posted.filter((p) => p.url.endsWith('/api/generate-videos')).map((p) => JSON.parse(p.body) as VideoFromIngredientsTask[]);

async function ready(fake: Fake, images = ['/p/a.png', '/p/b.png', '/p/c.png']) {
  fake.form.images.set({ images, previews: images.map(() => ''), uploading: false });
  fake.form.setPrompt('waves roll in');
}

describe('batch settings', () => {
  it('the start loads only the concurrency, then initialises the video service', async () => {
    const fake = batch({ 'ConfigManager.GetVideoGeneratorSettings': { batchSize: 4, concurrent: 7, seed: 3, seedLocked: false } });
    const before = fake.form.settings.get();
    await fake.form.init();
    expect(fake.form.settings.get()).toEqual({ ...before, concurrent: 7 });
    expect(fake.calls.map((c) => `${c.service}.${c.method}`)).toEqual(['HTTPService.GetServerPort', 'ConfigManager.GetVideoGeneratorSettings', 'VideoGenerationService.Initialize']);
    expect(fake.form.uploadBase).toBe('http://localhost:9000');
  });

  it('changes are not stored until a generate', () => {
    const fake = batch();
    fake.form.update({ batchSize: 30, concurrent: 0 });
    fake.form.setLockSeed(false);
    expect(fake.form.settings.get()).toMatchObject({ batchSize: 10, seedLocked: false });
    expect(stored(fake)).toEqual([]);
  });
});

describe('batch images', () => {
  it('the picker lists paths with their previews, an unreadable one without, and counts them', async () => {
    const fake = batch({ [PICKER]: ['/p/a.png', '/p/broken.png'] });
    await fake.form.pickImages();
    expect(fake.form.images.get()).toEqual({ images: ['/p/a.png', '/p/broken.png'], previews: [uri('a.png'), ''], uploading: false });
    expect(fake.notices).toEqual([['success', 'toasts.imagesAdded {"count":2}']]);
  });

  it.each([
    ['a failing picker', new BridgeCallError('dialog failed'), [['error', 'toasts.failedToLoadImage']]],
    ['nothing chosen', [], []],
  ])('%s adds nothing', async (_name, answer, notices) => {
    const fake = batch({ [PICKER]: answer });
    await fake.form.pickImages();
    expect(fake.form.images.get().images).toEqual([]);
    expect(fake.notices).toEqual(notices);
  });

  it('remove and clear keep paths and previews together', () => {
    const fake = batch();
    fake.form.images.set({ images: ['a', 'b', 'c'], previews: ['pa', 'pb', 'pc'], uploading: false });
    fake.form.removeImage(1);
    expect(fake.form.images.get()).toMatchObject({ images: ['a', 'c'], previews: ['pa', 'pc'] });
    fake.form.clearImages();
    expect(fake.form.images.get()).toMatchObject({ images: [], previews: [] });
  });

  it('dropped images are saved through the API and listed by their temporary copies', async () => {
    vi.useFakeTimers();
    let n = 0;
    const fake = batch({}, async () => {
      n += 1;
      return new Response(JSON.stringify({ file_path: `/tmp/dropped_${n}.png`, http_url: `http://localhost:9000/temp/dropped_${n}.png`, status: 'success' }));
    });
    await fake.form.enter();
    fake.form.dropImage(uri('x'));
    fake.form.dropImage(uri('y'));
    await vi.advanceTimersByTimeAsync(GATHER_MS);
    expect(fake.posted.map((p) => [p.url, p.body, p.headers['X-Pictavo-Token']])).toEqual([
      ['http://localhost:9000/api/save-preview-image', uri('x'), 'tok'],
      ['http://localhost:9000/api/save-preview-image', uri('y'), 'tok'],
    ]);
    expect(fake.form.images.get()).toEqual({
      images: ['/tmp/dropped_1.png', '/tmp/dropped_2.png'],
      previews: ['http://localhost:9000/temp/dropped_1.png', 'http://localhost:9000/temp/dropped_2.png'],
      uploading: false,
    });
  });
});

describe('batch generate', () => {
  it('three images with 2 videos each: busy at once, one video per prompt stored, six tasks, toast 6', async () => {
    const fake = batch({}, async (url) => {
      // Busy before the answer comes.
      expect(fake.follower.state.busy).toBe(true);
      return new Response(`{"status":"success","url":"${url}"}`);
    });
    await ready(fake);
    fake.form.update({ batchSize: 2, seedLocked: true, seed: 11, concurrent: 4 });
    await fake.form.generate();
    expect(stored(fake)).toEqual([{ batchSize: 1, concurrent: 4, seed: 11, seedLocked: true }]);
    const [tasks] = generated(fake);
    expect(tasks.map((t) => t.client_settings.filename_prefix.replace(/_\d{14}$/, ''))).toEqual([
      '2_1_1_11_waves_roll_in',
      '2_1_2_11_waves_roll_in',
      '2_2_1_11_waves_roll_in',
      '2_2_2_11_waves_roll_in',
      '2_3_1_11_waves_roll_in',
      '2_3_2_11_waves_roll_in',
    ]);
    expect(fake.posted[0].headers['X-Pictavo-Token']).toBe('tok');
    expect([...fake.follower.state.taskMap.keys()]).toEqual([0, 1, 2, 3, 4, 5]);
    expect(fake.notices).toEqual([['info', 'toasts.generationStarted {"count":6}']]);
    expect(fake.named(BOUND)).toEqual([]);
  });

  it('without an API address calls the bound method', async () => {
    const fake = batch({ 'HTTPService.GetServerPort': 0 });
    await ready(fake, ['/p/a.png']);
    await fake.form.generate();
    expect(fake.named(BOUND).map((c) => (c.args[0] as unknown[]).length)).toEqual([1]);
    expect(fake.posted).toEqual([]);
  });

  it('a failed post is not passed to the bound method: the start fails and busy ends', async () => {
    const fake = batch({}, async () => new Response('Video generation failed: generation already in progress', { status: 500 }));
    await ready(fake);
    await fake.form.generate();
    expect(fake.named(BOUND)).toEqual([]);
    expect(fake.follower.state.busy).toBe(false);
    expect(fake.notices).toEqual([['error', 'toasts.failedToStartGeneration: HTTP 500: Video generation failed: generation already in progress']]);
  });

  it('gives up after 15 minutes with the time-out message', async () => {
    vi.useFakeTimers();
    const fake = batch({}, (_url, _body, signal) => new Promise((_resolve, reject) => signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')))));
    await ready(fake);
    const done = fake.form.generate();
    await vi.advanceTimersByTimeAsync(SUBMIT_LIMIT_MS - 1);
    expect(fake.notices).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    await done;
    expect(fake.notices).toEqual([['error', 'toasts.failedToStartGeneration: tasks.requestTimeout']]);
    expect(fake.follower.state.busy).toBe(false);
  });

  it.each([
    ['no images', [], 'go'],
    ['a blank prompt', ['/p/a.png'], '   '],
  ])('does nothing with %s', async (_name, images, prompt) => {
    const fake = batch();
    fake.form.images.set({ images, previews: [], uploading: false });
    fake.form.setPrompt(prompt);
    await fake.form.generate();
    expect(fake.posted).toEqual([]);
    expect(stored(fake)).toEqual([]);
  });
});

describe('batch retry', () => {
  it('resends the failed tasks with their first seeds although lock seed is off', async () => {
    const fake = batch();
    await ready(fake);
    fake.form.setLockSeed(false);
    await fake.form.generate();
    const job = { id: 'j', type: 'video_generation', status: 'running' };
    fake.follower.handleEvent('job_started', { job });
    for (const index of [0, 2]) fake.follower.handleEvent('task_failed', { job, task_index: index, error: 'blocked' });
    fake.follower.handleEvent('job_completed', { job: { ...job, status: 'completed' } });
    fake.notices.length = 0;

    await fake.form.retry();
    const [first, again] = generated(fake);
    expect(again).toEqual([first[0], first[2]]);
    expect(fake.follower.state.failedMap.size).toBe(0);
    expect(fake.follower.state.busy).toBe(true);
    expect(stored(fake)).toHaveLength(2);
    expect(fake.notices).toEqual([['info', 'tasks.retryingFailedGenerations']]);
  });

  it('with nothing failed does nothing', async () => {
    const fake = batch();
    await fake.form.retry();
    expect(fake.calls).toEqual([]);
    expect(fake.notices).toEqual([]);
  });

  it('a failed resend shows the retry failure and ends busy', async () => {
    let answers = 0;
    const fake = batch({}, async () => (answers++ === 0 ? new Response('{}') : new Response('down', { status: 503 })));
    await ready(fake, ['/p/a.png']);
    await fake.form.generate();
    const job = { id: 'j', type: 'video_generation', status: 'running' };
    fake.follower.handleEvent('job_started', { job });
    fake.follower.handleEvent('task_failed', { job, task_index: 0, error: 'x' });
    fake.follower.handleEvent('job_completed', { job: { ...job, status: 'completed' } });
    await fake.form.retry();
    expect(fake.notices.at(-1)).toEqual(['error', 'toasts.failedToRetryGeneration: HTTP 503: down']);
    expect(fake.follower.state.busy).toBe(false);
  });
});

describe('batch cancel', () => {
  it('a failing cancel is only logged', async () => {
    const fake = batch({ 'VideoGenerationService.CancelVideoGeneration': new BridgeCallError('no job') });
    await fake.form.cancel();
    expect(fake.named('VideoGenerationService.CancelVideoGeneration')).toHaveLength(1);
    expect(fake.notices).toEqual([]);
  });
});
