import { describe, expect, it, vi } from 'vitest';
import { BridgeCallError } from '@/bridge';
import type { Job } from '@/lib/jobs/types';
import { canGenerate, canRetry, PromptFactory } from './factoryState';
import type { RowStatus } from './rows';
import { fakeDeps, PROVIDERS, type Answer } from './testDeps';

const BROWSER_MODE = new BridgeCallError('native file pickers are not available in browser mode');

async function ready(answers: Record<string, Answer> = {}, patch = {}) {
  const fake = fakeDeps(answers, patch);
  const factory = new PromptFactory(fake.deps);
  factory.subscribe();
  await factory.init();
  return { factory, ...fake };
}

const promptJob = (id = 'j1', extra: Partial<Job> = {}): Job => ({ id, type: 'prompt_generation', status: 'running', tasks: [], ...extra });
const statuses = (factory: PromptFactory) => factory.state.rows.map((row) => row.status);

/** A factory that has sent `story` and seen its job start. */
async function running(story = 'one\ntwo\nthree') {
  const setup = await ready();
  setup.factory.setStory(story);
  await setup.factory.generate();
  setup.emit('job_started', { job: promptJob() });
  return setup;
}

describe('initialisation', () => {
  it('reads providers, the selection, every configuration, then the other settings and the API address', async () => {
    const { factory, calls } = await ready();
    expect(calls.map((c) => `${c.name}${c.args.length ? `(${c.args.join()})` : ''}`)).toEqual([
      'LLMService.GetAvailableProviders',
      'LLMService.GetCurrentProvider',
      'LLMService.GetProviderConfig(gemini)',
      'LLMService.GetProviderConfig(openai)',
      'LLMService.GetProviderConfig(openrouter)',
      'LLMService.GetProxyURL',
      'LLMService.GetBasePrompt',
      'LLMService.GetConcurrentReqs',
    ]);
    expect(factory.state).toMatchObject({
      selectedProvider: 'openai',
      configs: { openai: { apiKey: 'sk-1', model: 'gpt-4o' }, gemini: { apiKey: '', model: '' } },
      basePrompt: 'Describe {TEXT}',
      concurrentReqs: 3,
      httpBase: 'http://localhost:4321',
      initialised: true,
    });
    expect(Object.keys(factory.state.providers)).toEqual(['gemini', 'openai', 'openrouter']);
  });

  it('computes the preview of a story typed before it finished', async () => {
    const fake = fakeDeps();
    const factory = new PromptFactory(fake.deps);
    factory.setStory('a\nb');
    expect(factory.state.preview).toEqual([]);
    await factory.init();
    expect(factory.state.preview).toEqual(['a', 'b']);
  });

  it.each<[string, Record<string, Answer>, Array<[string, string]>, boolean]>([
    ['failing providers: own toast, the rest goes on', { 'LLMService.GetAvailableProviders': new Error('x') }, [['error', 'promptFactory.failedToLoadProviders']], true],
    ['failing optional settings are only logged', { 'LLMService.GetProxyURL': new Error('x'), 'LLMService.GetBasePrompt': new Error('y'), 'LLMService.GetConcurrentReqs': new Error('z') }, [], true],
    ['a failing selection fails the whole sequence', { 'LLMService.GetCurrentProvider': new Error('x') }, [['error', 'promptFactory.failedToInitialize']], false],
    ['a failing configuration fails the whole sequence', { 'LLMService.GetProviderConfig': new Error('x') }, [['error', 'promptFactory.failedToInitialize']], false],
  ])('%s', async (_name, answers, expected, initialised) => {
    const { factory, notices } = await ready(answers);
    expect(notices).toEqual(expected);
    expect(factory.state.initialised).toBe(initialised);
  });

  it('reads again after a failure, once per pause, with one notice, and then stores what changes', async () => {
    let failures = 2;
    const setup = await ready({
      'LLMService.GetCurrentProvider': () => (failures-- > 0 ? new Error('bridge not ready') : 'openai'),
    });
    const { factory, pauses, notices, named } = setup;
    expect(pauses.map((p) => p.ms)).toEqual([1000]);
    pauses[0].resume();
    await vi.waitFor(() => expect(pauses).toHaveLength(2));
    expect(pauses[1].ms).toBe(2000);
    expect(factory.state.initialised).toBe(false);
    pauses[1].resume();
    await vi.waitFor(() => expect(factory.state.initialised).toBe(true));
    expect(notices).toEqual([['error', 'promptFactory.failedToInitialize']]);
    await factory.setApiKey('sk-new');
    expect(named('LLMService.UpdateProviderConfig').map((c) => c.args)).toEqual([['openai', { apiKey: 'sk-new', model: 'gpt-4o' }]]);
  });

  it('reads again at once when a setting changes after a failed reading, and stores the change over what it read', async () => {
    let failures = 1;
    const { factory, named, pauses } = await ready({
      'LLMService.GetCurrentProvider': () => (failures-- > 0 ? new Error('bridge not ready') : 'openai'),
    });
    await factory.setModel('gpt-4o-mini');
    await factory.setProxy('http://h:1');
    await vi.waitFor(() => expect(factory.state.initialised).toBe(true));
    await vi.waitFor(() => expect(named('LLMService.UpdateProxyURL')).toHaveLength(1));
    expect(factory.state.configs.openai).toEqual({ apiKey: 'sk-1', model: 'gpt-4o-mini' });
    expect(named('LLMService.UpdateProviderConfig').map((c) => c.args)).toEqual([['openai', { apiKey: 'sk-1', model: 'gpt-4o-mini' }]]);
    expect(factory.state.proxyUrl).toBe('http://h:1');
    expect(named('LLMService.GetCurrentProvider')).toHaveLength(2);
    // The pause of the first failure ends later and finds nothing left to do.
    pauses[0].resume();
    await Promise.resolve();
    expect(named('LLMService.GetCurrentProvider')).toHaveLength(2);
  });

  it('reads again when the screen mounts after a failed reading', async () => {
    let failures = 1;
    const fake = fakeDeps({ 'LLMService.GetCurrentProvider': () => (failures-- > 0 ? new Error('x') : 'openai') });
    const factory = new PromptFactory(fake.deps);
    factory.mount()();
    await vi.waitFor(() => expect(fake.pauses).toHaveLength(1));
    expect(factory.state.initialised).toBe(false);
    factory.mount();
    await vi.waitFor(() => expect(factory.state.initialised).toBe(true));
  });

  it('runs once however often the screen mounts, and unsubscribes on unmount', async () => {
    const fake = fakeDeps();
    const factory = new PromptFactory(fake.deps);
    const stopFirst = factory.mount();
    stopFirst();
    const stop = factory.mount();
    await vi.waitFor(() => expect(factory.state.initialised).toBe(true));
    expect(fake.named('LLMService.GetAvailableProviders')).toHaveLength(1);
    expect(fake.subscribers('prompt_generated')).toBe(1);
    stop();
    expect(fake.subscribers('prompt_generated')).toBe(0);
    expect(fake.subscribers('job_started')).toBe(0);
  });
});

describe('can generate', () => {
  it.each([
    ['story and key', 'a', 'sk', false, true],
    ['a blank story', '  ', 'sk', false, false],
    ['a blank key', 'a', '  ', false, false],
    ['a running job', 'a', 'sk', true, false],
  ])('with %s: %s', async (_name, story, key, busy, expected) => {
    const { factory, emit } = await ready();
    factory.setStory(story);
    await factory.setApiKey(key);
    if (busy) emit('job_started', { job: promptJob() });
    expect(canGenerate(factory.state)).toBe(expected);
  });
});

describe('storing settings', () => {
  it.each<[string, (f: PromptFactory) => Promise<void>, string, unknown[]]>([
    ['the key with the model kept', (f) => f.setApiKey('sk-new'), 'LLMService.UpdateProviderConfig', ['openai', { apiKey: 'sk-new', model: 'gpt-4o' }]],
    ['the model with the key kept', (f) => f.setModel('gpt-4o-mini'), 'LLMService.UpdateProviderConfig', ['openai', { apiKey: 'sk-1', model: 'gpt-4o-mini' }]],
    ['the proxy', (f) => f.setProxy('http://u:p@h:8080'), 'LLMService.UpdateProxyURL', ['http://u:p@h:8080']],
    ['the base prompt', (f) => f.setBasePrompt('Paint {TEXT}'), 'LLMService.UpdateBasePrompt', ['Paint {TEXT}']],
    ['the concurrency', (f) => f.setConcurrency(8), 'LLMService.UpdateConcurrentReqs', [8]],
  ])('%s', async (_name, edit, method, args) => {
    const { factory, named } = await ready();
    await edit(factory);
    expect(named(method).map((c) => c.args)).toEqual([args]);
  });

  it('stores nothing before the stored values were read, and what changed meanwhile after', async () => {
    let release: () => void = () => undefined;
    const held = new Promise<void>((resolve) => (release = resolve));
    const fake = fakeDeps({ 'LLMService.GetAvailableProviders': async () => (await held, PROVIDERS) });
    const factory = new PromptFactory(fake.deps);
    const reading = factory.init();
    await factory.setApiKey('k');
    await factory.setProxy('p');
    await factory.selectProvider('gemini');
    expect(fake.calls.map((c) => c.name)).toEqual(['LLMService.GetAvailableProviders']);
    expect(factory.state.configs.openai).toEqual({ apiKey: 'k', model: '' });
    release();
    await reading;
    expect(factory.state).toMatchObject({ selectedProvider: 'gemini', proxyUrl: 'p', configs: { openai: { apiKey: 'k', model: 'gpt-4o' } } });
    expect(fake.calls.filter((c) => c.name.includes('Update')).map((c) => [c.name, ...c.args])).toEqual([
      ['LLMService.UpdateSelectedProvider', 'gemini'],
      ['LLMService.UpdateProviderConfig', 'openai', { apiKey: 'k', model: 'gpt-4o' }],
      ['LLMService.UpdateProxyURL', 'p'],
    ]);
  });

  it('keeps every keystroke in order, the last one stored last', async () => {
    let release: () => void = () => undefined;
    const slowFirst = new Promise<void>((resolve) => (release = resolve));
    const stored: string[] = [];
    const { factory } = await ready({
      'LLMService.UpdateProviderConfig': async (_p: unknown, config: unknown) => {
        const key = (config as { apiKey: string }).apiKey;
        if (key === 'a') await slowFirst;
        stored.push(key);
      },
    });
    const first = factory.setApiKey('a');
    const second = factory.setApiKey('ab');
    release();
    await Promise.all([first, second]);
    expect(stored).toEqual(['a', 'ab']);
  });

  it('reads the configuration of a newly chosen provider only when none is known', async () => {
    const { factory, named } = await ready({ 'LLMService.GetAvailableProviders': { openai: { name: 'OpenAI', models: [] } } });
    await factory.selectProvider('gemini');
    await factory.selectProvider('openai');
    await factory.selectProvider('gemini');
    expect(named('LLMService.UpdateSelectedProvider').map((c) => c.args[0])).toEqual(['gemini', 'openai', 'gemini']);
    expect(named('LLMService.GetProviderConfig').map((c) => c.args[0])).toEqual(['openai', 'gemini']);
  });

  it.each<[string, Record<string, Answer>, (f: PromptFactory) => Promise<void>, Array<[string, string]>]>([
    ['a refused provider', { 'LLMService.UpdateSelectedProvider': new Error('bad') }, (f) => f.selectProvider('gemini'), [['error', 'promptFactory.failedToUpdateProvider']]],
    ['a refused configuration', { 'LLMService.UpdateProviderConfig': new Error('bad') }, (f) => f.setApiKey('k'), [['error', 'promptFactory.failedToUpdateProviderConfig']]],
    ['a refused proxy is only logged', { 'LLMService.UpdateProxyURL': new Error('bad') }, (f) => f.setProxy('x'), []],
    ['a failing reset', { 'ConfigManager.GetDefaultLLMBasePrompt': new Error('bad') }, (f) => f.resetBasePrompt(), [['error', 'promptFactory.failedToResetBasePrompt']]],
  ])('%s', async (_name, answers, edit, expected) => {
    const { factory, notices } = await ready(answers);
    await edit(factory);
    expect(notices).toEqual(expected);
  });

  it('leaves a field as typed when storing it fails', async () => {
    const { factory } = await ready({ 'LLMService.UpdateProviderConfig': new Error('bad') });
    await factory.setApiKey('typed');
    expect(factory.state.configs.openai.apiKey).toBe('typed');
  });

  it('resets the base prompt to the default and stores it', async () => {
    const { factory, named } = await ready({ 'ConfigManager.GetDefaultLLMBasePrompt': 'Default {TEXT}' });
    await factory.resetBasePrompt();
    expect(factory.state.basePrompt).toBe('Default {TEXT}');
    expect(named('LLMService.UpdateBasePrompt').map((c) => c.args)).toEqual([['Default {TEXT}']]);
  });
});

describe('generating', () => {
  it('sends one record per piece and marks every row processing', async () => {
    const { factory, submissions } = await ready();
    factory.setStory('a fox\n\na whale');
    await factory.generate();
    expect(submissions).toEqual([
      {
        base: 'http://localhost:4321',
        endpoint: '/api/process-prompt-tasks',
        bound: { service: 'LLMService', method: 'ProcessPromptGenerationTasks' },
        tasks: [
          { input_text: 'a fox', generated_text: '', task_index: 0 },
          { input_text: 'a whale', generated_text: '', task_index: 1 },
        ],
      },
    ]);
    expect(statuses(factory)).toEqual(['processing', 'processing']);
  });

  it.each<[string, (f: PromptFactory) => Promise<void>]>([
    ['without a key', (f) => f.setApiKey(' ')],
    ['with a blank story', async (f) => f.setStory(' \n ')],
  ])('refuses %s', async (_name, prepare) => {
    const { factory, notices, submissions } = await ready();
    factory.setStory('a');
    await prepare(factory);
    await factory.generate();
    expect(notices).toEqual([['error', 'prompts.pleaseEnterPrompt']]);
    expect(submissions).toEqual([]);
  });

  it('finds no piece while the stored settings could not be read (no preview is made)', async () => {
    const { factory, notices, submissions } = await ready({ 'LLMService.GetCurrentProvider': new Error('x') });
    notices.length = 0;
    factory.setStory('a story');
    await factory.setApiKey('typed');
    await factory.generate();
    expect(notices).toEqual([['error', 'promptFactory.noValidTextLines']]);
    expect(submissions).toEqual([]);
  });

  it('sends rows back to pending and shows the back end text when the start is refused', async () => {
    const { factory, notices, answerSubmissions } = await ready();
    answerSubmissions(async () => Promise.reject(new BridgeCallError('prompt generation already in progress')));
    factory.setStory('a\nb');
    await factory.generate();
    expect(statuses(factory)).toEqual(['pending', 'pending']);
    expect(notices).toEqual([['error', 'promptFactory.failedToStartGeneration {"error":"prompt generation already in progress"}']]);
    expect(factory.state.submitting).toBe(false);
  });
});

describe('events', () => {
  it('ignore job events of other kinds', async () => {
    const { factory, emit, notices } = await running();
    emit('job_cancelled', { job: { ...promptJob('img'), type: 'image_generation' } });
    emit('task_failed', { job: { ...promptJob('img'), type: 'image_generation' }, task_index: 0, error: 'x' });
    expect(statuses(factory)).toEqual(['processing', 'processing', 'processing']);
    expect(notices).toEqual([]);
    expect(factory.state.processing).toBe(true);
  });

  it('fill rows from prompt_generated of the current job only, idempotently', async () => {
    const { factory, emit } = await running();
    const generated = { job_id: 'j1', task_id: 't1', input_text: 'two', generated_text: 'A painted two', task_index: 1 };
    emit('prompt_generated', generated);
    emit('prompt_generated', generated);
    emit('prompt_generated', { ...generated, job_id: 'older', task_index: 2, generated_text: 'stale' });
    expect(statuses(factory)).toEqual(['processing', 'completed', 'processing']);
    expect(factory.state.rows[1].generatedText).toBe('A painted two');
  });

  it('mark a failed task and tell why', async () => {
    const { factory, emit, notices } = await running();
    emit('task_failed', { job: promptJob(), task_index: 2, error: 'failed to generate prompt: API request failed: 500' });
    emit('task_failed', { job: promptJob(), task_index: 0 });
    expect(statuses(factory)).toEqual(['failed', 'processing', 'failed']);
    expect(factory.state.rows[2].error).toBe('failed to generate prompt: API request failed: 500');
    expect(notices).toEqual([
      ['error', 'tasks.generationFailed {"error":"failed to generate prompt: API request failed: 500"}'],
      ['error', 'tasks.generationFailed {"error":"tasks.unknownError"}'],
    ]);
  });

  it('bring rows in line on progress and completion, keeping received texts', async () => {
    const { factory, emit } = await running();
    emit('prompt_generated', { job_id: 'j1', generated_text: 'P0', task_index: 0 });
    const tasks = [
      { id: 'a', status: 'completed', task_index: 0 },
      { id: 'b', status: 'failed', task_index: 1, error: 'quota' },
      { id: 'c', status: 'pending', task_index: 2 },
    ];
    emit('job_progress', { job: promptJob('j1', { tasks }) });
    expect(statuses(factory)).toEqual(['completed', 'failed', 'processing']);
    emit('job_completed', { job: promptJob('j1', { status: 'completed', tasks: [...tasks.slice(0, 2), { ...tasks[2], status: 'completed' }] }) });
    expect(statuses(factory)).toEqual(['completed', 'failed', 'completed']);
    expect(factory.state.rows[0].generatedText).toBe('P0');
    expect(factory.state.processing).toBe(false);
    expect(factory.state.currentJob?.status).toBe('completed');
  });

  it('take no job from progress while none is followed', async () => {
    const { factory, emit } = await ready();
    emit('job_progress', { job: promptJob('foreign') });
    expect(factory.state.currentJob).toBeNull();
  });

  it('send processing rows back to pending on cancellation, with both notices for a cancel', async () => {
    const { factory, emit, notices, named } = await running();
    emit('prompt_generated', { job_id: 'j1', generated_text: 'P0', task_index: 0 });
    await factory.cancel();
    emit('job_cancelled', { job: promptJob('j1', { status: 'cancelled' }) });
    expect(named('LLMService.CancelGeneration')).toHaveLength(1);
    expect(statuses(factory)).toEqual(['completed', 'pending', 'pending']);
    expect(notices).toEqual([
      ['info', 'promptFactory.generationCancelled'],
      ['info', 'promptFactory.promptGenerationCancelledStatus'],
    ]);
    expect(factory.state.processing).toBe(false);
  });

  it('show a failed cancel', async () => {
    const { factory, notices } = await ready({ 'LLMService.CancelGeneration': new Error('no job') });
    await factory.cancel();
    expect(notices).toEqual([['error', 'toasts.failedToCancelGeneration']]);
  });
});

describe('retrying failed rows', () => {
  /** Three rows finished: the first and last failed. */
  async function finishedWithFailures() {
    const setup = await running();
    setup.emit('task_failed', { job: promptJob(), task_index: 0, error: 'x' });
    setup.emit('prompt_generated', { job_id: 'j1', generated_text: 'P1', task_index: 1 });
    setup.emit('task_failed', { job: promptJob(), task_index: 2, error: 'y' });
    setup.emit('job_completed', { job: promptJob('j1', { status: 'completed' }) });
    setup.notices.length = 0;
    setup.submissions.length = 0;
    return setup;
  }

  it.each<[string, boolean, Array<[string, string]>]>([
    ['the first way in took them', true, [['info', 'promptFactory.retryingFailedPrompts']]],
    ['the fallback took them', false, []],
  ])('resends only the failed rows with their indexes when %s', async (_name, first, expected) => {
    const { factory, submissions, notices, answerSubmissions } = await finishedWithFailures();
    answerSubmissions(async () => ({ via: first ? 'http' : 'bound', first, answer: null }));
    await factory.retry();
    expect(submissions[0].tasks).toEqual([
      { input_text: 'one', generated_text: '', task_index: 0 },
      { input_text: 'three', generated_text: '', task_index: 2 },
    ]);
    expect(statuses(factory)).toEqual<RowStatus[]>(['processing', 'completed', 'processing']);
    expect(factory.state.rows.map((row) => row.error)).toEqual(['', '', '']);
    expect(notices).toEqual(expected);
  });

  it('returns the rows to failed when they cannot be resent', async () => {
    const { factory, notices, answerSubmissions } = await finishedWithFailures();
    answerSubmissions(async () => Promise.reject(new Error('API key not configured for provider: openai')));
    await factory.retry();
    expect(statuses(factory)).toEqual(['failed', 'completed', 'failed']);
    expect(notices).toEqual([['error', 'promptFactory.failedToRetryGeneration {"error":"API key not configured for provider: openai"}']]);
  });

  it.each([
    ['nothing failed', () => ready()],
    ['a job still runs', async () => {
      const setup = await running();
      setup.emit('task_failed', { job: promptJob(), task_index: 0, error: 'x' });
      return setup;
    }],
  ])('warns when %s', async (_name, make) => {
    const { factory, notices, submissions } = await make();
    notices.length = 0;
    submissions.length = 0;
    expect(canRetry(factory.state)).toBe(false);
    await factory.retry();
    expect(notices).toEqual([['warning', 'prompts.noFailedItemsToRetry']]);
    expect(submissions).toEqual([]);
  });
});

describe('results', () => {
  async function withResults() {
    const setup = await running('one\ntwo\nthree');
    setup.emit('prompt_generated', { job_id: 'j1', generated_text: 'First', task_index: 0 });
    setup.emit('task_failed', { job: promptJob(), task_index: 1, error: 'x' });
    setup.emit('prompt_generated', { job_id: 'j1', generated_text: 'Third', task_index: 2 });
    return setup;
  }

  it('copies all prompts with an empty line between them', async () => {
    const { factory, clipboard } = await withResults();
    expect(await factory.copyAll()).toBe(true);
    expect([...clipboard]).toEqual(['First\n\nThird']);
  });

  it.each([
    ['copy all shows its failure', (f: PromptFactory) => f.copyAll(), [['error', 'promptFactory.failedToCopyToClipboard']]],
    ['a row copy only logs it', (f: PromptFactory) => f.copyRow(f.state.rows[0]), []],
  ])('%s', async (_name, copy, expected) => {
    const { factory, notices, clipboard } = await withResults();
    notices.length = 0;
    clipboard.fail = true;
    expect(await copy(factory)).toBe(false);
    expect(notices).toEqual(expected);
  });

  it.each([
    ['google_generator' as const],
    ['google_transform' as const],
  ])('sends the finished prompts to %s after switching to it', async (tab) => {
    const { factory } = await withResults();
    const order: string[] = [];
    const sent = factory.send(tab, {
      switchTab: (to) => order.push(`switch ${to}`),
      load: (to, prompts) => order.push(`load ${to} ${prompts.join('|')}`),
    });
    expect(sent).toBe(true);
    expect(order).toEqual([`switch ${tab}`, `load ${tab} First|Third`]);
  });

  it('sends nothing when no prompt is finished', async () => {
    const { factory } = await running();
    const switchTab = vi.fn();
    expect(factory.send('google_generator', { switchTab, load: vi.fn() })).toBe(false);
    expect(switchTab).not.toHaveBeenCalled();
  });

  it('clears the rows and forgets the job', async () => {
    const { factory } = await withResults();
    factory.clearResults();
    expect(factory.state.rows).toEqual([]);
    expect(factory.state.currentJob).toBeNull();
  });
});

describe('loading the story from a file', () => {
  it.each<[string, Record<string, Answer>, string, Array<[string, string]>]>([
    ['a picked file replaces the story', { 'FileService.OpenTextFilePicker': '/s.txt', 'FileService.ReadFileContent': 'Once.\nUpon.' }, 'Once.\nUpon.', []],
    ['a cancelled picker keeps it', { 'FileService.OpenTextFilePicker': '' }, 'kept', []],
    ['a failing read keeps it and tells', { 'FileService.OpenTextFilePicker': '/s.txt', 'FileService.ReadFileContent': new Error('gone') }, 'kept', [['error', 'promptFactory.failedToLoadTextFromFile']]],
  ])('%s', async (_name, answers, story, expected) => {
    const { factory, notices } = await ready(answers);
    factory.setStory('kept');
    await factory.loadFile();
    expect(factory.state.story).toBe(story);
    expect(notices).toEqual(expected);
  });

  it('in browser mode reads the file chosen in the browser', async () => {
    const { factory, picked, named } = await ready({ 'FileService.OpenTextFilePicker': BROWSER_MODE });
    picked.push([{ file: new File(['from the browser'], 'story.txt', { type: 'text/plain' }) }]);
    await factory.loadFile();
    expect(factory.state.story).toBe('from the browser');
    expect(factory.state.preview).toEqual(['from the browser']);
    expect(named('FileService.ReadFileContent')).toHaveLength(0);
  });
});
