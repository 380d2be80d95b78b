// @vitest-environment jsdom
// Every text the forms and the frame show, in the page's language: rendered in Russian, no text node
// or label attribute may hold an English word. Names of products and services stay as they are.
import { act, cleanup, render } from '@testing-library/react';
import type { ReactElement } from 'react';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { TooltipProvider } from '@/components/ui';
import { GoogleImageGenerationForm } from '@/features/images/GoogleImageGenerationForm';
import { GoogleImageTransformForm } from '@/features/images/GoogleImageTransformForm';
import { ImageGenerationState } from '@/features/images/generationState';
import { fakeDeps, fakeFollower } from '@/features/images/testDeps';
import { InterruptedJobs, JobHistory } from '@/features/history/historyState';
import { HistoryView } from '@/features/history/HistoryView';
import { InterruptedBanner } from '@/features/history/InterruptedBanner';
import { fakeHistoryDeps, historyJob } from '@/features/history/testDeps';
import { JobProgress } from '@/features/media/JobProgress';
import { ImageTransformState } from '@/features/images/transformState';
import { PromptFactory } from '@/features/prompts/factoryState';
import { PromptGeneratorForm } from '@/features/prompts/PromptGeneratorForm';
import { fakeDeps as fakeFactoryDeps } from '@/features/prompts/testDeps';
import { BatchVideoAnimationForm } from '@/features/video/BatchVideoAnimationForm';
import { BatchVideoState } from '@/features/video/batchState';
import { GoogleVideoGenerationForm } from '@/features/video/GoogleVideoGenerationForm';
import { fakeVideoDeps } from '@/features/video/testDeps';
import { VideoGenerationState } from '@/features/video/videoState';
import { languageState, type LanguageSnapshot } from '@/lib/i18n';
import { batchVideoConfig, imageGenerationConfig, imageTransformConfig, videoConfig } from '@/lib/jobs/presets';
import { MainScreenContext } from './mainScreen';
import { UIControls } from './UIControls';
import { WindowControls } from './WindowControls';

// Product and service names, file types and the placeholder that the prompt template names.
const NAMES = /\b(Pictavo|Google|OpenAI|Gemini|OpenRouter|LLM|API|PNG|JPEG|EN|RU|TEXT)\b/g;
const LABELS = ['aria-label', 'title', 'placeholder', 'alt', 'aria-valuetext'];
const IMAGE = 'data:image/png;base64,AA==';

/** The texts in `root` (text nodes and label attributes) that hold a word of Latin letters. */
function englishIn(root: HTMLElement): string[] {
  const texts: string[] = [];
  const walker = root.ownerDocument.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  while (walker.nextNode()) {
    const parent = walker.currentNode.parentElement;
    if (!parent?.closest('style, script')) texts.push(walker.currentNode.textContent ?? '');
  }
  for (const element of root.querySelectorAll('*')) {
    // What the user typed or chose is theirs, not the page's.
    if (element instanceof HTMLTextAreaElement || element instanceof HTMLInputElement) continue;
    for (const name of LABELS) texts.push(element.getAttribute(name) ?? '');
  }
  return texts.filter((text) => /[A-Za-z]{2,}/.test(text.replace(NAMES, '')));
}

function shown(element: ReactElement): HTMLElement {
  return render(
    <MainScreenContext.Provider value={{ activeTab: 'google_generator', switchTab: () => undefined }}>
      <TooltipProvider>{element}</TooltipProvider>
    </MainScreenContext.Provider>,
  ).container;
}

function imageGeneration() {
  const fake = fakeDeps();
  const state = new ImageGenerationState(fakeFollower(imageGenerationConfig, fake.deps).follower, fake.deps);
  // A list of prompts shows the list's own controls too.
  state.prompts.loadPromptsProgrammatically(['один', 'два']);
  return <GoogleImageGenerationForm state={state} />;
}

function imageTransform(withSource: boolean) {
  const fake = fakeDeps();
  const state = new ImageTransformState(fakeFollower(imageTransformConfig, fake.deps).follower, fake.deps);
  if (withSource) state.source.set({ ...state.source.get(), sourceImagePreview: IMAGE, sourceImagePath: '/a.png' });
  return <GoogleImageTransformForm state={state} />;
}

function video(mode: 'from_prompt' | 'from_ingredients' | 'start_end', withImages: boolean) {
  const fake = fakeVideoDeps();
  const state = new VideoGenerationState(fakeFollower(videoConfig, fake.deps).follower, fake.deps);
  state.setMode(mode);
  if (withImages) {
    state.addReferenceImages([IMAGE]);
    state.setStartImage(IMAGE);
  }
  return <GoogleVideoGenerationForm state={state} />;
}

function batch(withImages: boolean) {
  const fake = fakeVideoDeps();
  const state = new BatchVideoState(fakeFollower(batchVideoConfig, fake.deps).follower, fake.deps, () => 'ru');
  if (withImages) state.images.set({ images: ['/a.png'], previews: [IMAGE], uploading: true });
  return <BatchVideoAnimationForm state={state} />;
}

const job = (status: string) => ({
  id: 'j',
  type: 'image_generation',
  status,
  tasks: [
    { id: 't0', status: 'completed', data: { client_settings: { task_index: 0, filename_prefix: '1_1_7_кот' } } },
    { id: 't1', status: 'failed', error: '', data: { client_settings: { task_index: 1, filename_prefix: '2_1_7_кот' } } },
    { id: 't2', status: 'pending', data: { client_settings: { task_index: 2, filename_prefix: '3_1_7_кот' } } },
  ],
  statistics: { total_tasks: 3, completed_tasks: 2, failed_tasks: 1, success_tasks: 1, elapsed_time: 65 },
});

describe('texts in Russian', () => {
  let before: LanguageSnapshot;

  beforeAll(() => {
    before = languageState.snapshot;
    languageState.store.set((state) => ({ ...state, languageMode: 'ru', effectiveLanguage: 'ru' }));
  });

  afterAll(() => languageState.store.set(before));
  afterEach(cleanup);

  it.each<[string, () => ReactElement]>([
    ['the image generation form with a prompt list', imageGeneration],
    ['the transform form without a source', () => imageTransform(false)],
    ['the transform form with a source', () => imageTransform(true)],
    ['the video form, text only', () => video('from_prompt', false)],
    ['the video form, references', () => video('from_ingredients', true)],
    ['the video form, start and end empty', () => video('start_end', false)],
    ['the video form, start and end', () => video('start_end', true)],
    ['the batch form, empty', () => batch(false)],
    ['the batch form with an image being uploaded', () => batch(true)],
    ['the sidebar controls', () => <UIControls />],
    ['a running job', () => <JobProgress job={job('running')} busy canRetry={false} onCancel={() => undefined} onRetry={() => undefined} />],
    ['an ended job with failures', () => <JobProgress job={job('completed')} busy={false} canRetry onCancel={() => undefined} onRetry={() => undefined} />],
    ['the window controls', () => <WindowControls platform="windows" maximised={false} onToggleMaximise={() => undefined} />],
  ])('%s', (_what, make) => {
    expect(englishIn(shown(make()))).toEqual([]);
  });

  it('the job history with a job open, and the interrupted job banner', async () => {
    // What the user wrote is theirs: prompts and file names in Russian too.
    const failed = historyJob({ id: 'a', succeeded_tasks: 1, failed_tasks: 1, cancelled_tasks: 1, first_prompt: 'кот' });
    const interrupted = historyJob({ id: 'b', status: 'interrupted', ended_at: undefined, unfinished_tasks: 2, succeeded_tasks: 1, first_prompt: 'кот' });
    const fake = fakeHistoryDeps(
      {
        'JobHistoryService.ListJobs': { jobs: [interrupted, failed, historyJob({ id: 'c', type: 'prompt_generation', first_prompt: '' })] },
        'JobHistoryService.GetJob': {
          ...failed,
          tasks: [
            { position: 0, index: 0, status: 'completed', error: '', file_path: '/out/1_1_7_кот', attempts: 1, prompt: 'кот' },
            { position: 1, index: 1, status: 'failed', error: 'отказ', file_path: '', attempts: 2, prompt: 'кот' },
            { position: 2, index: 2, status: 'cancelled', error: '', file_path: '', attempts: 0, prompt: 'кот' },
          ],
        },
        'JobHistoryService.GetInterruptedJobs': { jobs: [interrupted, failed] },
      },
      'ru',
    );
    const history = new JobHistory(fake.deps);
    const interruptedJobs = new InterruptedJobs(fake.deps);
    const root = shown(
      <>
        <InterruptedBanner jobs={interruptedJobs} />
        <HistoryView history={history} />
      </>,
    );
    await act(async () => {
      await history.refresh();
      await history.select('a');
      await interruptedJobs.load();
    });
    expect(root.querySelectorAll('[data-testid="history-task"]')).toHaveLength(3);
    expect(root.querySelector('[data-testid="interrupted-banner"]')).not.toBeNull();
    expect(englishIn(root)).toEqual([]);
  });

  it('the prompt factory', async () => {
    const fake = fakeFactoryDeps({ 'LLMService.GetAvailableProviders': { openai: { name: 'OpenAI', models: [] } } });
    const factory = new PromptFactory(fake.deps);
    const root = shown(<PromptGeneratorForm state={factory} />);
    await act(() => factory.init());
    expect(englishIn(root)).toEqual([]);
  });
});
