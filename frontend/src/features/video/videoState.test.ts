import { describe, expect, it } from 'vitest';
import { BridgeCallError } from '@/bridge';
import { videoConfig } from '@/lib/jobs/presets';
import type { Answer } from '@/features/images/testDeps';
import type { VideoGenerationTask } from './tasks';
import { fakeFollower, fakeVideoDeps, uri } from './testDeps';
import { VideoGenerationState } from './videoState';

const BROWSER_MODE = new BridgeCallError('native file pickers are not available in browser mode');
const PICKER = 'FileService.OpenMultipleImageFilePicker';

/** Paths read as "data:image/png;base64,<file name>"; a path containing "broken" cannot be read. */
const readPath = (path: unknown) => (String(path).includes('broken') ? new BridgeCallError('failed to read file') : uri(String(path).split('/').pop()!));

function form(answers: Record<string, Answer> = {}) {
  const fake = fakeVideoDeps({ 'FileService.GetFileWithDataURI': readPath, 'HTTPService.GetServerPort': 0, ...answers });
  const { follower, posted } = fakeFollower(videoConfig, fake.deps);
  return { ...fake, follower, posted, form: new VideoGenerationState(follower, fake.deps) };
}

const stored = (fake: ReturnType<typeof form>) => fake.named('ConfigManager.UpdateVideoGeneratorSettings').map((c) => c.args[0]);
const sent = (fake: ReturnType<typeof form>) => fake.named('VideoGenerationService.ProcessVideoGenerationTasks').map((c) => c.args[0] as VideoGenerationTask[]);

describe('video form settings', () => {
  it('entering reads the API address and the record; a concurrency of 25 shows and stores 10', async () => {
    const fake = form({ 'HTTPService.GetServerPort': 4321, 'ConfigManager.GetVideoGeneratorSettings': { batchSize: 2, concurrent: 25, seed: 0 } });
    await fake.form.enter();
    expect(fake.follower.httpBase).toBe('http://localhost:4321');
    expect(fake.form.settings.get()).toEqual({ batchSize: 2, concurrent: 10, seed: 500_000, seedLocked: false });
    expect(stored(fake)).toEqual([{ batchSize: 2, concurrent: 10, seed: 500_000, seedLocked: false }]);
  });

  it('every shown setting, the aspect ratio included, stores the record', async () => {
    const fake = form();
    await fake.form.update({ batchSize: 3 });
    await fake.form.setLockSeed(false);
    await fake.form.update({ concurrent: 12 });
    await fake.form.setAspectRatio('VIDEO_ASPECT_RATIO_PORTRAIT');
    await fake.form.setLockSeed(true);
    expect(stored(fake)).toEqual([
      { batchSize: 3, concurrent: 2, seed: 0, seedLocked: true },
      { batchSize: 3, concurrent: 2, seed: 0, seedLocked: false },
      { batchSize: 3, concurrent: 10, seed: 0, seedLocked: false },
      { batchSize: 3, concurrent: 10, seed: 0, seedLocked: false },
      // Ticking at seed 0 draws one.
      { batchSize: 3, concurrent: 10, seed: 500_000, seedLocked: true },
    ]);
    expect(fake.form.inputs.get().aspectRatio).toBe('VIDEO_ASPECT_RATIO_PORTRAIT');
  });
});

describe('reference images from the picker', () => {
  it.each([
    ['four picked with none chosen: three taken and a warning', 0, ['/p/a.png', '/p/b.png', '/p/c.png', '/p/d.png'], ['a.png', 'b.png', 'c.png'], [['warning', 'prompts.referencesPartlyAdded {"taken":3,"count":4}']]],
    ['two picked beside two: one taken', 2, ['/p/c.png', '/p/d.png'], ['x0', 'x1', 'c.png'], [['warning', 'prompts.referencesPartlyAdded {"taken":1,"count":2}']]],
    ['an unreadable one is skipped', 0, ['/p/a.png', '/p/broken.png'], ['a.png'], []],
    ['nothing chosen changes nothing', 1, [], ['x0'], []],
    ['three chosen already: no picker, a warning', 3, ['/p/a.png'], ['x0', 'x1', 'x2'], [['warning', 'prompts.maxReferenceImages']]],
  ])('%s', async (_name, before, picked, after, notices) => {
    const fake = form({ [PICKER]: picked });
    fake.form.addReferenceImages(Array.from({ length: before }, (_, i) => `x${i}`));
    await fake.form.pickReferenceImages();
    expect(fake.form.inputs.get().referenceImages.map((u) => u.replace('data:image/png;base64,', ''))).toEqual(after);
    expect(fake.notices).toEqual(notices);
    expect(fake.named(PICKER)).toHaveLength(before === 3 ? 0 : 1);
  });

  it('a failing picker says the images could not be loaded', async () => {
    const fake = form({ [PICKER]: new BridgeCallError('dialog failed') });
    await fake.form.pickReferenceImages();
    expect(fake.notices).toEqual([['error', 'prompts.failedToLoadImages']]);
  });

  it('in browser mode takes the files chosen in the browser', async () => {
    const fake = form({ [PICKER]: BROWSER_MODE });
    fake.browserPicks.push([{ file: new File(['x'], 'one.png', { type: 'image/png' }) }]);
    await fake.form.pickReferenceImages();
    expect(fake.form.inputs.get().referenceImages).toEqual([uri('one.png')]);
  });

  it('the remove button deletes that image only', () => {
    const fake = form();
    fake.form.addReferenceImages(['a', 'b', 'c']);
    fake.form.removeReferenceImage(1);
    expect(fake.form.inputs.get().referenceImages).toEqual(['a', 'c']);
  });
});

describe('start and end frames', () => {
  it.each([
    ['two in the start picker fill both', 'start', ['/p/a.png', '/p/b.png'], { startImage: uri('a.png'), endImage: uri('b.png') }, []],
    ['three in the start picker use two and say so', 'start', ['/p/a.png', '/p/b.png', '/p/c.png'], { startImage: uri('a.png'), endImage: uri('b.png') }, [['info', 'prompts.startEndLoaded']]],
    ['the end picker takes the first', 'end', ['/p/e.png', '/p/f.png'], { startImage: '', endImage: uri('e.png') }, []],
    ['an unreadable start fails', 'start', ['/p/broken.png'], { startImage: '', endImage: '' }, [['error', 'toasts.failedToLoadImage']]],
  ])('%s', async (_name, which, picked, frames, notices) => {
    const fake = form({ [PICKER]: picked });
    await (which === 'start' ? fake.form.pickStartImage() : fake.form.pickEndImage());
    expect(fake.form.inputs.get()).toMatchObject(frames);
    expect(fake.notices).toEqual(notices);
  });

  it('a failing picker shows "Failed to load image"', async () => {
    const fake = form({ [PICKER]: new BridgeCallError('dialog failed') });
    await fake.form.pickEndImage();
    expect(fake.notices).toEqual([['error', 'toasts.failedToLoadImage']]);
  });
});

describe('grid images and clearing', () => {
  it.each([
    ['text only ignores them', 'from_prompt', { referenceImages: [], startImage: '', endImage: '' }],
    ['references append up to three', 'from_ingredients', { referenceImages: ['g1', 'g2', 'g3'], startImage: '', endImage: '' }],
    ['start/end fill start then end', 'start_end', { referenceImages: [], startImage: 'g1', endImage: 'g2' }],
  ] as const)('%s', (_name, mode, expected) => {
    const fake = form();
    fake.form.setMode(mode);
    ['g1', 'g2', 'g3', 'g4'].forEach((id) => fake.form.takeImageFromGrid(id));
    expect(fake.form.inputs.get()).toMatchObject(expected);
  });

  it('with a start and no end, a grid image becomes the end', () => {
    const fake = form();
    fake.form.setMode('start_end');
    fake.form.setStartImage('s');
    fake.form.takeImageFromGrid('g');
    expect(fake.form.inputs.get()).toMatchObject({ startImage: 's', endImage: 'g' });
  });

  it('clearing the sources empties references, start and end but keeps the mode', () => {
    const fake = form();
    fake.form.setMode('start_end');
    fake.form.addReferenceImages(['r']);
    fake.form.setStartImage('s');
    fake.form.setEndImage('e');
    fake.form.clearSourceImages();
    expect(fake.form.inputs.get()).toMatchObject({ mode: 'start_end', referenceImages: [], startImage: '', endImage: '' });
  });
});

describe('generating videos', () => {
  it.each([
    ['a blank prompt', 'from_prompt', '  ', [], ''],
    ['references without images', 'from_ingredients', 'a cat', [], ''],
    ['start/end without a start', 'start_end', 'a cat', [], 'e'],
  ] as const)('sends nothing with %s', async (_name, mode, text, refs, end) => {
    const fake = form();
    fake.form.setMode(mode);
    fake.form.prompts.edit(text);
    fake.form.addReferenceImages(refs);
    fake.form.setEndImage(end);
    await fake.form.generate();
    expect(sent(fake)).toEqual([]);
    expect(fake.posted).toEqual([]);
  });

  it('posts the tasks to the localhost API when it answers', async () => {
    const fake = form({ 'HTTPService.GetServerPort': 77 });
    await fake.form.enter();
    fake.form.setMode('from_ingredients');
    fake.form.addReferenceImages(['data:r1']);
    fake.form.prompts.edit('a cat');
    await fake.form.generate();
    expect(fake.posted.map((p) => p.url)).toEqual(['http://localhost:77/api/generate-videos']);
    const [task] = fake.posted[0].body as VideoGenerationTask[];
    expect(task).toMatchObject({ operation_type: 'generate_video_from_ingredients', video_from_ingredients_params: { prompt: 'a cat', reference_images: ['data:r1'] } });
    expect(task).not.toHaveProperty('video_from_ingredients_params.aspect_ratio');
  });

  it('retries only the failed tasks, rebuilt with the current seed', async () => {
    const fake = form();
    fake.form.prompts.loadPromptsProgrammatically(['a cat', 'a dog']);
    await fake.form.update({ batchSize: 2, seed: 5 });
    await fake.form.generate();
    const job = { id: 'j', type: 'video_generation', status: 'running' };
    fake.follower.handleEvent('job_started', { job });
    fake.follower.handleEvent('task_failed', { job, task_index: 2, error: 'blocked' });
    fake.follower.handleEvent('job_completed', { job: { ...job, status: 'completed' } });
    await fake.form.update({ seed: 6 });
    await fake.form.retry();
    const [first, second] = sent(fake);
    expect(first.map((t) => t.client_settings.filename_prefix.split('_').slice(0, 3).join('_'))).toEqual(['1_1_5', '1_2_5', '2_1_5', '2_2_5']);
    expect(second.map((t) => [t.client_settings.task_index, t.client_settings.filename_prefix.split('_').slice(0, 3).join('_')])).toEqual([[2, '2_1_6']]);
  });
});
