// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { TooltipProvider } from '@/components/ui';
import { imageGenerationConfig, imageTransformConfig } from '@/lib/jobs/presets';
import { ImageGenerationState } from './generationState';
import { GoogleImageGenerationForm } from './GoogleImageGenerationForm';
import { GoogleImageTransformForm } from './GoogleImageTransformForm';
import { fakeDeps, fakeFollower } from './testDeps';
import { ImageTransformState } from './transformState';

afterEach(cleanup);

function generation() {
  const fake = fakeDeps();
  const { follower } = fakeFollower(imageGenerationConfig, fake.deps);
  const state = new ImageGenerationState(follower, fake.deps);
  render(
    <TooltipProvider>
      <GoogleImageGenerationForm state={state} />
    </TooltipProvider>,
  );
  return { state, follower, button: () => screen.getByTestId('generate-button') as HTMLButtonElement };
}

function transform() {
  const fake = fakeDeps();
  const { follower } = fakeFollower(imageTransformConfig, fake.deps);
  const state = new ImageTransformState(follower, fake.deps);
  render(
    <TooltipProvider>
      <GoogleImageTransformForm state={state} />
    </TooltipProvider>,
  );
  return { state, follower, button: () => screen.getByTestId('transform-button') as HTMLButtonElement };
}

const running = (type: string) => ({ job: { id: 'j', type, status: 'running' } });

describe('the generate button', () => {
  it.each([
    ['no list, 1 per prompt', [], 'a cat', 1, 'Generate 1 image'],
    ['three prompts, 2 per prompt', ['a', 'b', 'c'], 'a', 2, 'Generate 6 images'],
  ])('%s', async (_name, list, text, batchSize, label) => {
    const { state, button } = generation();
    await act(async () => {
      if (list.length) state.prompts.loadPromptsProgrammatically(list);
      else state.prompts.edit(text);
      await state.update({ batchSize });
    });
    expect(button().textContent).toBe(label);
    expect(button().disabled).toBe(false);
  });

  it.each([
    ['the text is blank', '  ', false],
    ['a job is running', 'a cat', true],
  ])('is disabled while %s', (_name, text, busy) => {
    const { state, follower, button } = generation();
    act(() => {
      state.prompts.edit(text);
      if (busy) follower.handleEvent('job_started', running('image_generation'));
    });
    expect(button().disabled).toBe(true);
  });

  it('shows the seed only while the seed is locked', async () => {
    const { state } = generation();
    await act(() => state.setLockSeed(false));
    expect(screen.queryByLabelText('Seed')).toBeNull();
    await act(() => state.setLockSeed(true));
    expect((screen.getByLabelText('Seed') as HTMLInputElement).value).toBe('500000');
  });
});

describe('the resize height', () => {
  it.each([
    ['generation', generation],
    ['transform', transform],
  ])('of the %s form accepts 1 to 8192', async (_name, make) => {
    const { state } = make();
    const field = () => screen.getByLabelText('Height') as HTMLInputElement;
    for (const [typed, kept] of [
      ['108000', 8192],
      ['0', 1],
      ['8192', 8192],
      ['720', 720],
    ] as const) {
      await act(async () => {
        fireEvent.change(field(), { target: { value: typed } });
        fireEvent.blur(field());
      });
      expect(field().value).toBe(String(kept));
      expect(state.settings.get().resizeHeight).toBe(kept);
    }
  });
});

describe('the transform button', () => {
  it.each([
    ['no source', false, 'make it blue', false, true, 'Transform 1 image'],
    ['a blank prompt', true, ' ', false, true, 'Transform 1 image'],
    ['ready', true, 'make it blue', false, false, 'Transform 1 image'],
    ['busy', true, 'make it blue', true, true, 'Processing...'],
  ])('with %s', (_name, withSource, text, busy, disabled, label) => {
    const { state, follower, button } = transform();
    act(() => {
      if (withSource) state.dropSourceImage('data:image/png;base64,QQ==', '/out/a.png');
      state.prompts.edit(text);
      if (busy) follower.handleEvent('job_started', running('image_processing'));
    });
    expect(button().disabled).toBe(disabled);
    expect(button().textContent).toBe(label);
  });

  it('shows the source preview with a remove button, else the drop box', () => {
    const { state } = transform();
    expect(screen.getByTestId('source-drop-zone').textContent).toBe('Click to select or drag and drop image');
    act(() => state.dropSourceImage('data:image/png;base64,QQ==', '/out/a.png'));
    expect((screen.getByAltText('Source image') as HTMLImageElement).src).toBe('data:image/png;base64,QQ==');
    fireEvent.click(screen.getByTestId('remove-source'));
    expect(screen.getByTestId('source-drop-zone')).toBeTruthy();
  });
});
