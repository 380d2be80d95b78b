// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { TooltipProvider } from '@/components/ui';
import type { JobFollower } from '@/lib/jobs/follower';
import { batchVideoConfig, videoConfig } from '@/lib/jobs/presets';
import { BatchVideoAnimationForm } from './BatchVideoAnimationForm';
import { BatchVideoState } from './batchState';
import { GoogleVideoGenerationForm } from './GoogleVideoGenerationForm';
import { fakeFollower, fakeVideoDeps } from './testDeps';
import { VideoGenerationState } from './videoState';

afterEach(cleanup);

const sentTask = { client_settings: { task_index: 0, filename_prefix: '1_1_7_cat_20250101000000' } };
const running = { job: { id: 'j', type: 'video_generation', status: 'running', tasks: [{ id: 'j-0', status: 'pending', data: sentTask }] } };

/** The back end reports a running video job: the follower's own when it sent those tasks. */
function startJob(follower: JobFollower, own: boolean) {
  if (own) follower.expectJob([sentTask]);
  follower.handleEvent('job_started', running);
}

function videoForm() {
  const fake = fakeVideoDeps();
  const { follower } = fakeFollower(videoConfig, fake.deps);
  const state = new VideoGenerationState(follower, fake.deps);
  render(
    <TooltipProvider>
      <GoogleVideoGenerationForm state={state} />
    </TooltipProvider>,
  );
  return { state, follower, button: () => screen.getByTestId('generate-video-button') as HTMLButtonElement };
}

function batchForm() {
  const fake = fakeVideoDeps();
  const { follower } = fakeFollower(batchVideoConfig, fake.deps);
  const state = new BatchVideoState(follower, fake.deps, () => 'en');
  render(
    <TooltipProvider>
      <BatchVideoAnimationForm state={state} />
    </TooltipProvider>,
  );
  return { state, follower, button: () => screen.getByTestId('generate-batch-button') as HTMLButtonElement };
}

describe('the video form', () => {
  it.each([
    ['text only with a prompt', 'from_prompt', 'a cat', [], '', false, false],
    ['a blank prompt', 'from_prompt', '  ', [], '', false, true],
    ['references without images', 'from_ingredients', 'a cat', [], '', false, true],
    ['references with one image', 'from_ingredients', 'a cat', ['data:r'], '', false, false],
    ['start/end without a start', 'start_end', 'a cat', [], '', false, true],
    ['start/end with a start', 'start_end', 'a cat', [], 'data:s', false, false],
    ['a running video job of its own', 'from_prompt', 'a cat', [], '', true, true],
  ] as const)('the generate button with %s', (_name, mode, text, refs, start, busy, disabled) => {
    const { state, follower, button } = videoForm();
    act(() => {
      state.setMode(mode);
      state.prompts.edit(text);
      state.addReferenceImages(refs);
      state.setStartImage(start);
      if (busy) startJob(follower, true);
    });
    expect(button().disabled).toBe(disabled);
  });

  it.each([
    [[], 1, 'Generate 1 video'],
    [[], 3, 'Generate 3 videos'],
    [['a', 'b'], 2, 'Generate 4 videos'],
  ])('with loaded prompts %j and %i per prompt the button reads %s', async (list, perPrompt, label) => {
    const { state, button } = videoForm();
    await act(async () => {
      if (list.length) state.prompts.loadPromptsProgrammatically(list);
      else state.prompts.edit('a cat');
      await state.update({ batchSize: perPrompt });
    });
    expect(button().textContent).toBe(label);
  });

  it('shows each mode its own content, and the ratio row disabled at landscape for references', async () => {
    const { state } = videoForm();
    await act(() => state.setAspectRatio('VIDEO_ASPECT_RATIO_PORTRAIT'));
    expect(screen.getByTestId('text-only-note').textContent).toBe('Generate video from text prompt only');
    const portrait = () => screen.getByRole('radio', { name: 'Portrait' });
    expect(portrait().getAttribute('data-state')).toBe('on');

    act(() => state.setMode('from_ingredients'));
    expect(screen.getByTestId('reference-count').textContent).toBe('0/3 images selected. Click + or drag and drop images.');
    expect(screen.getByRole('radio', { name: 'Landscape' }).getAttribute('data-state')).toBe('on');
    expect((portrait() as HTMLButtonElement).disabled).toBe(true);
    act(() => state.addReferenceImages(['data:a', 'data:b', 'data:c']));
    expect(screen.getAllByTestId('reference-image')).toHaveLength(3);
    expect(screen.queryByTestId('reference-add')).toBeNull();

    act(() => state.setMode('start_end'));
    expect(screen.getByTestId('start-end-drop-zone').textContent).toContain('Drop images for start and end frames');
    expect(portrait().getAttribute('data-state')).toBe('on');
    act(() => state.setEndImage('data:e'));
    expect(screen.getByTestId('start-frame-add').textContent).toBe('Start');
    fireEvent.click(screen.getByTestId('end-frame-image-remove'));
    expect(screen.getByTestId('start-end-drop-zone')).toBeTruthy();
  });
});

describe('the batch form', () => {
  it.each([
    [0, 1, '', 'Generate 1 video', true],
    [0, 3, 'go', 'Generate 3 videos', true],
    [1, 1, 'go', 'Generate 1 video', false],
    [3, 2, 'go', 'Generate 6 videos', false],
    [2, 1, ' ', 'Generate 2 videos', true],
  ])('%i images, %i per image, prompt %j: %s', (count, perImage, prompt, label, disabled) => {
    const { state, button } = batchForm();
    act(() => {
      const images = Array.from({ length: count }, (_, i) => `/p/${i}.png`);
      state.images.set({ images, previews: images.map(() => ''), uploading: false });
      state.update({ batchSize: perImage });
      state.setPrompt(prompt);
    });
    expect(button().textContent).toBe(label);
    expect(button().disabled).toBe(disabled);
  });

  it('numbers the images, shows the uploading note and the clear button only with images', () => {
    const { state } = batchForm();
    expect(screen.getByTestId('batch-drop-zone').textContent).toBe('Click + or drag and drop images to get started');
    expect(screen.queryByTestId('batch-clear')).toBeNull();
    act(() => state.images.set({ images: ['/a', '/b'], previews: ['data:a', ''], uploading: true }));
    expect(screen.getAllByTestId('batch-image').map((tile) => tile.textContent)).toEqual(['1', '2']);
    expect(screen.getByTestId('batch-images-label').textContent).toBe('Images * (Uploading...) ');
    fireEvent.click(screen.getByTestId('batch-clear'));
    expect(screen.queryAllByTestId('batch-image')).toHaveLength(0);
  });

  it.each([
    ['its own', true, true],
    ["the video form's", false, false],
  ])('while a video job of %s runs the button is disabled: %s', (_whose, own, disabled) => {
    const { state, follower, button } = batchForm();
    act(() => {
      state.images.set({ images: ['/a'], previews: [''], uploading: false });
      state.setPrompt('go');
      startJob(follower, own);
    });
    expect(button().disabled).toBe(disabled);
  });
});
