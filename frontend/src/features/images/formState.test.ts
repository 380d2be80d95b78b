import { describe, expect, it } from 'vitest';
import { imageGenerationConfig, imageTransformConfig } from '@/lib/jobs/presets';
import { BridgeCallError } from '@/bridge';
import { ImageGenerationState } from './generationState';
import { PromptListController } from './promptController';
import type { ImageGenerationTask, ImageProcessingTask } from './tasks';
import { fakeDeps, fakeFollower } from './testDeps';
import { ImageTransformState, sourceFromDrop } from './transformState';

const BROWSER_MODE = new BridgeCallError('native file pickers are not available in browser mode');

describe('loading prompts from the prompt factory', () => {
  it('names the factory in the page language', () => {
    const { deps, notices } = fakeDeps();
    const prompts = new PromptListController(deps);
    prompts.loadPromptsProgrammatically(['a cat', 'a dog']);
    expect(notices).toEqual([['success', 'toasts.promptsLoaded {"count":2,"filename":"prompts.factorySource"}']]);
  });
});

describe('loading prompts from a file', () => {
  it('reads the picked file and names it without its folders', async () => {
    const { deps, notices, named } = fakeDeps({
      'FileService.OpenTextFilePicker': '/home/me/prompts/cats.txt',
      'FileService.ReadFileContent': 'a cat\n\n  a dog  \n    ',
    });
    const prompts = new PromptListController(deps);
    await prompts.loadFromFile();
    expect(named('FileService.ReadFileContent')[0].args).toEqual(['/home/me/prompts/cats.txt']);
    expect(prompts.list).toEqual({ prompts: ['a cat', 'a dog'], index: 0, text: 'a cat' });
    expect(notices).toEqual([['success', 'toasts.promptsLoaded {"count":2,"filename":"cats.txt"}']]);
  });

  it('in browser mode reads the file chosen in the browser', async () => {
    const { deps, picked, notices, named } = fakeDeps({ 'FileService.OpenTextFilePicker': BROWSER_MODE });
    picked.push([{ file: new File(['one\r\ntwo\rthree'], 'list.txt', { type: 'text/plain' }) }]);
    const prompts = new PromptListController(deps);
    await prompts.loadFromFile();
    expect(prompts.list.prompts).toEqual(['one', 'two', 'three']);
    expect(named('FileService.ReadFileContent')).toHaveLength(0);
    expect(notices[0][1]).toContain('"filename":"list.txt"');
  });

  it.each([
    ['a cancelled picker does nothing', { 'FileService.OpenTextFilePicker': '' }, []],
    ['a failing read shows the file error', { 'FileService.OpenTextFilePicker': '/p.txt', 'FileService.ReadFileContent': new BridgeCallError('failed to read file: gone') }, [['error', 'prompts.failedToLoadPromptsFromFile']]],
    ['a failing picker shows the file error', { 'FileService.OpenTextFilePicker': new BridgeCallError('boom') }, [['error', 'prompts.failedToLoadPromptsFromFile']]],
    ['a file without prompts warns', { 'FileService.OpenTextFilePicker': '/p.txt', 'FileService.ReadFileContent': ' \n\n' }, [['warning', 'prompts.noValidPromptsFound']]],
  ])('%s', async (_name, answers, expected) => {
    const { deps, notices } = fakeDeps(answers);
    const prompts = new PromptListController(deps);
    prompts.edit('kept');
    await prompts.loadFromFile();
    expect(notices).toEqual(expected);
    expect(prompts.list).toEqual({ prompts: [], index: 0, text: 'kept' });
  });
});

describe('loading prompts from the clipboard', () => {
  it.each([
    ['no clipboard access', undefined, [['error', 'prompts.clipboardNotSupported']], []],
    ['an empty clipboard', { readText: async () => '  \n ' }, [['warning', 'prompts.clipboardEmpty']], []],
    ['a failing read', { readText: async () => Promise.reject(new Error('denied')) }, [['error', 'prompts.failedToLoadPromptsFromBuffer']], []],
    ['lines of text', { readText: async () => 'x\ny' }, [['success', 'toasts.promptsLoaded {"count":2,"filename":"prompts.clipboardSource"}']], ['x', 'y']],
  ])('%s', async (_name, clipboard, expected, list) => {
    const { deps, notices } = fakeDeps({}, { clipboard: () => clipboard });
    const prompts = new PromptListController(deps);
    await prompts.loadFromClipboard();
    expect(notices).toEqual(expected);
    expect(prompts.list.prompts).toEqual(list);
  });
});

function generationForm(stored: Record<string, unknown> | Error = {}) {
  const fake = fakeDeps({ 'ConfigManager.GetImageGeneratorSettings': stored, 'HTTPService.GetServerPort': 0 });
  const { follower } = fakeFollower(imageGenerationConfig, fake.deps);
  return { ...fake, follower, form: new ImageGenerationState(follower, fake.deps) };
}

const stored = (fake: ReturnType<typeof fakeDeps>) => fake.named('ConfigManager.UpdateImageGeneratorSettings').map((c) => c.args[0]);
const submitted = <T,>(fake: ReturnType<typeof fakeDeps>, name: string) => fake.named(name).map((c) => c.args[0] as T[]);

describe('the generation form', () => {
  it('a stored concurrency of 25 shows 10 and stores 10', async () => {
    const fake = generationForm({ concurrent: 25, seed: 7 });
    await fake.form.loadSettings();
    expect(fake.form.settings.get().concurrent).toBe(10);
    expect(stored(fake)).toMatchObject([{ concurrent: 10, seed: 7 }]);
  });

  it('a failed load keeps the values and stores nothing', async () => {
    const fake = generationForm(new BridgeCallError('no settings'));
    const before = fake.form.settings.get();
    await fake.form.loadSettings();
    expect(fake.form.settings.get()).toBe(before);
    expect(stored(fake)).toEqual([]);
  });

  it('every change of a shown setting is stored', async () => {
    const fake = generationForm();
    await fake.form.update({ aspectRatio: 'IMAGE_ASPECT_RATIO_SQUARE', concurrent: 12 });
    await fake.form.setLockSeed(true);
    expect(stored(fake)).toEqual([
      expect.objectContaining({ aspectRatio: 'IMAGE_ASPECT_RATIO_SQUARE', concurrent: 10, seed: 0 }),
      expect.objectContaining({ seedLocked: true, seed: 500_000 }),
    ]);
  });

  it('a blank prompt sends nothing', async () => {
    const fake = generationForm();
    fake.form.prompts.edit('   ');
    await fake.form.generate();
    expect(fake.named('ImageGenerationService.ProcessImageGenerationTasks')).toEqual([]);
  });

  it('generates through the bound method when there is no API, and retries only failed tasks with new settings', async () => {
    const fake = generationForm();
    await fake.form.init();
    fake.form.prompts.loadPromptsProgrammatically(['a cat', 'a dog', 'a cow']);
    await fake.form.update({ batchSize: 2, seedLocked: true, seed: 42 });
    await fake.form.generate();
    const [first] = submitted<ImageGenerationTask>(fake, 'ImageGenerationService.ProcessImageGenerationTasks');
    expect(first.map((t) => t.client_settings.task_index)).toEqual([0, 1, 2, 3, 4, 5]);
    expect(first[2].client_settings.filename_prefix).toMatch(/^2_1_42_a_dog_\d{14}$/);

    const job = { id: 'j', type: 'image_generation', status: 'running' };
    fake.follower.handleEvent('job_started', { job });
    for (const index of [2, 5]) fake.follower.handleEvent('task_failed', { job, task_index: index, error: 'standin error 500' });
    fake.follower.handleEvent('job_completed', { job: { ...job, status: 'completed' } });

    await fake.form.update({ seed: 99 });
    await fake.form.retry();
    const [, resent] = submitted<ImageGenerationTask>(fake, 'ImageGenerationService.ProcessImageGenerationTasks');
    expect(resent.map((t) => [t.client_settings.task_index, t.google_params.seed])).toEqual([
      [2, 99],
      [5, 99],
    ]);
  });
});

function transformForm(answers: Record<string, unknown> = {}) {
  const fake = fakeDeps({ 'HTTPService.GetServerPort': 0, ...answers });
  const { follower } = fakeFollower(imageTransformConfig, fake.deps);
  return { ...fake, follower, form: new ImageTransformState(follower, fake.deps) };
}

function withFailure(follower: ReturnType<typeof transformForm>['follower']) {
  const job = { id: 'j', type: 'image_processing', status: 'completed' };
  follower.handleEvent('task_failed', { job, task_index: 0, error: 'processing failed: x' });
  expect(follower.hasFailedItems).toBe(true);
}

describe('the transform form source image', () => {
  it('from the grid: path by id, preview by path, retry list emptied', async () => {
    const fake = transformForm({
      'ImageTransformService.GetImagePathFromId': '/out/cat.png',
      'FileService.GetFileWithDataURI': 'data:image/png;base64,QQ==',
    });
    withFailure(fake.follower);
    expect(await fake.form.selectImageFromGrid('65f0a1b2_cat.png')).toBe(true);
    expect(fake.named('ImageTransformService.GetImagePathFromId')[0].args).toEqual(['65f0a1b2_cat.png']);
    expect(fake.form.source.get()).toEqual({ sourceImagePath: '/out/cat.png', sourceImagePreview: 'data:image/png;base64,QQ==' });
    expect(fake.follower.hasFailedItems).toBe(false);
  });

  it.each([
    ['an unknown id', { 'ImageTransformService.GetImagePathFromId': new BridgeCallError('image with ID x not found') }],
    ['an unreadable file', { 'ImageTransformService.GetImagePathFromId': '/out/x.png', 'FileService.GetFileWithDataURI': new BridgeCallError('failed') }],
  ])('from the grid, %s: error notice, source and records kept', async (_name, answers) => {
    const fake = transformForm(answers);
    withFailure(fake.follower);
    // Not loaded: the main screen must not switch to the transform tab.
    expect(await fake.form.selectImageFromGrid('x')).toBe(false);
    expect(fake.notices).toContainEqual(['error', 'toasts.failedToLoadImage']);
    expect(fake.form.source.get().sourceImagePath).toBe('');
    expect(fake.follower.hasFailedItems).toBe(true);
  });

  it('from the picker; a cancelled picker changes nothing', async () => {
    const fake = transformForm({ 'FileService.OpenImageFilePicker': '', 'FileService.GetFileWithDataURI': 'data:image/png;base64,QQ==' });
    await fake.form.pickSourceImage();
    expect(fake.form.source.get().sourceImagePath).toBe('');
    const picking = transformForm({ 'FileService.OpenImageFilePicker': '/pics/a.webp', 'FileService.GetFileWithDataURI': 'data:image/webp;base64,QQ==' });
    await picking.form.pickSourceImage();
    expect(picking.form.source.get()).toEqual({ sourceImagePath: '/pics/a.webp', sourceImagePreview: 'data:image/webp;base64,QQ==' });
  });

  it('from the browser file input the data URI is path and preview', async () => {
    const fake = transformForm({ 'FileService.OpenImageFilePicker': BROWSER_MODE });
    fake.picked.push([{ file: new File(['A'], 'a.png', { type: 'image/png' }) }]);
    await fake.form.pickSourceImage();
    expect(fake.form.source.get()).toEqual({ sourceImagePath: 'data:image/png;base64,QQ==', sourceImagePreview: 'data:image/png;base64,QQ==' });
  });

  it.each([
    ['a path from the grid', '/out/cat.png', '/out/cat.png'],
    ['a Windows path', 'C:\\pics\\cat.png', 'C:\\pics\\cat.png'],
    ['a media id without a path', '65f0_cat.png', 'data:image/png;base64,QQ=='],
    ['the data URI again (a desktop file in a browser)', 'data:image/png;base64,QQ==', 'data:image/png;base64,QQ=='],
  ])('by drop with %s', (_name, second, path) => {
    expect(sourceFromDrop('data:image/png;base64,QQ==', second)).toEqual({ sourceImagePath: path, sourceImagePreview: 'data:image/png;base64,QQ==' });
  });

  it('remove clears source and records', () => {
    const fake = transformForm();
    fake.form.dropSourceImage('data:image/png;base64,QQ==', '/out/a.png');
    withFailure(fake.follower);
    fake.form.removeSourceImage();
    expect(fake.form.source.get()).toEqual({ sourceImagePath: '', sourceImagePreview: '' });
    expect(fake.follower.hasFailedItems).toBe(false);
  });
});

describe('the transform form submission', () => {
  it.each([
    ['without a source', '', 'make it blue'],
    ['with a blank prompt', '/out/a.png', '  '],
  ])('sends nothing %s', async (_name, path, text) => {
    const fake = transformForm();
    if (path) fake.form.dropSourceImage('data:image/png;base64,QQ==', path);
    fake.form.prompts.edit(text);
    await fake.form.transform();
    expect(fake.named('ImageTransformService.ProcessImageTasks')).toEqual([]);
  });

  it('sends one task per prompt and copy with the source path', async () => {
    const fake = transformForm({ 'ConfigManager.GetImageTransformSettings': { batchSize: 3, concurrent: 25 } });
    await fake.form.init();
    expect(fake.named('ConfigManager.UpdateImageTransformSettings')[0].args[0]).toMatchObject({ concurrent: 10, batchSize: 3 });
    fake.form.dropSourceImage('data:image/png;base64,QQ==', '/out/a.png');
    fake.form.prompts.loadPromptsProgrammatically(['a', 'b']);
    await fake.form.transform();
    const [tasks] = submitted<ImageProcessingTask>(fake, 'ImageTransformService.ProcessImageTasks');
    expect(tasks.map((t) => t.client_settings.task_index)).toEqual([0, 1, 2, 3, 4, 5]);
    expect(tasks.every((t) => t.google_transform_params.input_image === '/out/a.png')).toBe(true);
  });
});
