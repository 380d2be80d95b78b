import { describe, expect, it } from 'vitest';
import { ImageGenerationState } from '@/features/images';
import { fakeDeps, fakeFollower } from '@/features/images/testDeps';
import { imageGenerationConfig } from '@/lib/jobs/presets';
import { applyToImageForm, imageFormRatio, settingsOf } from './detailsUse';
import type { FileDetails, OwnDetails } from './types';

const details = (ours: OwnDetails | null, rest: Partial<FileDetails> = {}): FileDetails => ({
  id: 'x',
  filename: 'x.png',
  prompt: '',
  negative_prompt: '',
  raw: '',
  ours,
  ...rest,
});

describe('imageFormRatio', () => {
  it.each([
    ['IMAGE_ASPECT_RATIO_PORTRAIT', 'IMAGE_ASPECT_RATIO_PORTRAIT'],
    ['VIDEO_ASPECT_RATIO_LANDSCAPE', 'IMAGE_ASPECT_RATIO_LANDSCAPE'],
    ['square', 'IMAGE_ASPECT_RATIO_SQUARE'],
    ['16:9', 'IMAGE_ASPECT_RATIO_LANDSCAPE'],
    ['2 x 3', 'IMAGE_ASPECT_RATIO_PORTRAIT'],
    ['1/1', 'IMAGE_ASPECT_RATIO_SQUARE'],
    ['0:0', null],
    ['', null],
    ['wide', null],
  ])('%s', (recorded, form) => {
    expect(imageFormRatio(recorded)).toBe(form);
  });
});

describe('settingsOf', () => {
  it.each<[string, FileDetails, ReturnType<typeof settingsOf>]>([
    [
      'our record',
      details({ aspect_ratio: 'IMAGE_ASPECT_RATIO_SQUARE', seed: 42, provider: 'google_fx', negative_prompt: 'blur' }),
      { aspectRatio: 'IMAGE_ASPECT_RATIO_SQUARE', seed: 42, provider: 'google_fx', negativePrompt: 'blur' },
    ],
    ['a seed the form cannot take is left out', details({ seed: -3, aspect_ratio: '' }), {}],
    ['no record: only what other tools left', details(null, { prompt: 'p', negative_prompt: 'n' }), { negativePrompt: 'n' }],
  ])('%s', (_what, input, use) => {
    expect(settingsOf(input)).toEqual(use);
  });
});

function generationForm() {
  const fake = fakeDeps({ 'ConfigManager.GetImageGeneratorSettings': { seed: 7, seedLocked: false, aspectRatio: 'IMAGE_ASPECT_RATIO_LANDSCAPE' }, 'HTTPService.GetServerPort': 0 });
  const { follower } = fakeFollower(imageGenerationConfig, fake.deps);
  return { ...fake, form: new ImageGenerationState(follower, fake.deps) };
}

describe('applyToImageForm', () => {
  it('puts a prompt into the form in place of a loaded list, and it is what the form sends', async () => {
    const { form } = generationForm();
    form.prompts.loadPromptsProgrammatically(['one', 'two']);
    await applyToImageForm(form, { prompt: 'a lighthouse\nat dusk' });
    expect(form.prompts.text).toBe('a lighthouse\nat dusk');
    expect(form.buildTasks().map((task) => task.google_params.prompt)).toEqual(['a lighthouse\nat dusk']);
  });

  it('sets the ratio and locks the seed after the stored settings were read, and stores them', async () => {
    const fake = generationForm();
    await applyToImageForm(fake.form, { aspectRatio: 'IMAGE_ASPECT_RATIO_PORTRAIT', seed: 1234, provider: 'google_fx' });
    expect(fake.form.settings.get()).toMatchObject({ aspectRatio: 'IMAGE_ASPECT_RATIO_PORTRAIT', seed: 1234, seedLocked: true });
    expect(fake.named('ConfigManager.UpdateImageGeneratorSettings').at(-1)?.args[0]).toMatchObject({
      aspectRatio: 'IMAGE_ASPECT_RATIO_PORTRAIT',
      seed: 1234,
      seedLocked: true,
    });
    expect(fake.form.buildTasks()[0].google_params).toMatchObject({ seed: 1234, aspect_ratio: 'IMAGE_ASPECT_RATIO_PORTRAIT' });
  });
});
