// The prompt factory's page-wide state: the story and how it is cut, the chat provider settings
// (stored by the back end as soon as they change), the result rows and the prompt job they follow.
import { errorText } from '@/lib/jobs/errorText';
import { JOB_EVENTS, type Job, type JobEvent } from '@/lib/jobs/types';
import { createStore, type Store } from '@/lib/store';
import { defaultFactoryDeps, type FactoryDeps, type NoticeKind } from './deps';
import {
  applyJobTasks,
  completeRow,
  copyAllText,
  failRow,
  hasFailed,
  markAll,
  moveRows,
  rowsFromPieces,
  sendablePrompts,
  taskOf,
  type ResultRow,
} from './rows';
import { CHAR_LIMIT_MAX, CHAR_LIMIT_MIN, DEFAULT_SPLIT, previewPieces, type SplitMethod, type SplitSettings } from './split';

export interface ProviderInfo {
  name: string;
  models: string[] | null;
}

export interface ProviderConfig {
  apiKey: string;
  model: string;
}

export interface PromptFactoryState {
  story: string;
  split: SplitSettings;
  /** Provider id → what the back end offers, in the back end's order. */
  providers: Record<string, ProviderInfo>;
  selectedProvider: string;
  configs: Record<string, ProviderConfig>;
  proxyUrl: string;
  basePrompt: string;
  concurrentReqs: number;
  httpBase: string;
  initialised: boolean;
  /** The texts a run would send. */
  preview: string[];
  rows: ResultRow[];
  currentJob: Job | null;
  /** A prompt job runs (from its start event to its end event). */
  processing: boolean;
  /** A task list is being handed over; keeps a second click from sending it twice. */
  submitting: boolean;
}

export const JOB_TYPE = 'prompt_generation';
export const ENDPOINT = '/api/process-prompt-tasks';
const SUBMIT = { service: 'LLMService', method: 'ProcessPromptGenerationTasks' };
const TEXT_FILES = { accept: '.txt,text/plain' };
const EMPTY_CONFIG: ProviderConfig = { apiKey: '', model: '' };

export const INITIAL_STATE: PromptFactoryState = {
  story: '',
  split: DEFAULT_SPLIT,
  providers: {},
  selectedProvider: 'openai',
  configs: {},
  proxyUrl: '',
  basePrompt: '',
  concurrentReqs: 5,
  httpBase: '',
  initialised: false,
  preview: [],
  rows: [],
  currentJob: null,
  processing: false,
  submitting: false,
};

export function currentConfig(state: PromptFactoryState): ProviderConfig {
  return state.configs[state.selectedProvider] ?? EMPTY_CONFIG;
}

export function canGenerate(state: PromptFactoryState): boolean {
  return state.story.trim() !== '' && !state.processing && !state.submitting && currentConfig(state).apiKey.trim() !== '';
}

export function canRetry(state: PromptFactoryState): boolean {
  return !state.processing && !state.submitting && hasFailed(state.rows);
}

/** The provider's shown name: its own, else its id. */
export function providerName(state: PromptFactoryState, id: string): string {
  return state.providers[id]?.name || id;
}

function asConfig(value: unknown): ProviderConfig {
  const record = (value ?? {}) as Partial<ProviderConfig>;
  return { apiKey: String(record.apiKey ?? ''), model: String(record.model ?? '') };
}

/** The `prompt_generated` payload. */
interface PromptGeneratedEvent {
  job_id?: string;
  task_id?: string;
  input_text?: string;
  generated_text?: string;
  task_index?: number | null;
}

/** Settings changed before the stored ones could be read: stored once they have been. */
interface UnsavedSettings {
  selectedProvider?: string;
  configs: Record<string, Partial<ProviderConfig>>;
  proxyUrl?: string;
  basePrompt?: string;
  concurrentReqs?: number;
}

/** Pauses between attempts to read the stored settings, the last one repeated. */
const INIT_RETRY_MS = [1000, 2000, 5000, 10000, 30000];

export type ImageFormTab = 'google_generator' | 'google_transform';

export interface SendOutputs {
  switchTab: (tab: ImageFormTab) => void;
  load: (tab: ImageFormTab, prompts: readonly string[]) => void;
}

export class PromptFactory {
  readonly store: Store<PromptFactoryState>;
  private initialising: Promise<void> | null = null;
  private failedInits = 0;
  private unsaved: UnsavedSettings = { configs: {} };
  // Setting writes go out one after the other, so the last edit is the one that stays stored.
  private writes: Promise<unknown> = Promise.resolve();

  constructor(private readonly deps: FactoryDeps = defaultFactoryDeps) {
    this.store = createStore(INITIAL_STATE);
  }

  get state(): PromptFactoryState {
    return this.store.get();
  }

  private patch(change: Partial<PromptFactoryState> | ((state: PromptFactoryState) => Partial<PromptFactoryState>)): void {
    this.store.set((state) => ({ ...state, ...(typeof change === 'function' ? change(state) : change) }));
  }

  private show(kind: NoticeKind, key: string, values?: Record<string, unknown>): void {
    this.deps.notify(kind, this.deps.t(key, values));
  }

  /** The screen appeared: follow the events and read the stored settings (once per page). */
  mount(): () => void {
    const stop = this.subscribe();
    if (!this.state.initialised) void this.init();
    return stop;
  }

  subscribe(): () => void {
    const names = [...JOB_EVENTS, 'prompt_generated'] as const;
    const stops = names.map((name) => this.deps.onEvent(name, (payload) => this.handleEvent(name, payload)));
    return () => stops.forEach((stop) => stop());
  }

  /**
   * Reads the stored settings; one reading at a time, later calls share it. A failed reading is tried
   * again after a pause, and at once on the next change or mount: until one succeeds nothing can be
   * stored, and what the user changed meanwhile is kept and stored after it.
   */
  init(): Promise<void> {
    if (this.state.initialised) return Promise.resolve();
    this.initialising ??= this.readStored().finally(() => {
      this.initialising = null;
    });
    return this.initialising;
  }

  private async readStored(): Promise<void> {
    const { call, log } = this.deps;
    try {
      let providers: Record<string, ProviderInfo> = {};
      try {
        providers = (await call<Record<string, ProviderInfo> | null>('LLMService', 'GetAvailableProviders')) ?? {};
      } catch (error) {
        log('reading the providers failed', error);
        this.show('error', 'promptFactory.failedToLoadProviders');
      }
      this.patch({ providers });
      const selectedProvider = String((await call<string>('LLMService', 'GetCurrentProvider')) || 'openai');
      const configs: Record<string, ProviderConfig> = {};
      for (const id of Object.keys(providers)) configs[id] = asConfig(await call('LLMService', 'GetProviderConfig', id));
      this.patch(this.overUnsaved({ selectedProvider, configs }));

      const optional = async <T>(method: string, apply: (value: T) => Partial<PromptFactoryState>) => {
        try {
          this.patch(this.overUnsaved(apply(await call<T>('LLMService', method))));
        } catch (error) {
          log(`LLMService.${method} failed`, error);
        }
      };
      await optional<string>('GetProxyURL', (value) => ({ proxyUrl: String(value ?? '') }));
      await optional<string>('GetBasePrompt', (value) => ({ basePrompt: String(value ?? '') }));
      await optional<number>('GetConcurrentReqs', (value) => (Number(value) >= 1 ? { concurrentReqs: Number(value) } : {}));

      const httpBase = await this.deps.findHttpBase();
      this.patch((state) => ({ httpBase, initialised: true, preview: previewPieces(state.story, state.split) }));
    } catch (error) {
      log('initialising the prompt factory failed', error);
      // One notice, not one per attempt.
      if (this.failedInits++ === 0) this.show('error', 'promptFactory.failedToInitialize');
      const pause = INIT_RETRY_MS[Math.min(this.failedInits, INIT_RETRY_MS.length) - 1];
      void this.deps.wait(pause).then(() => this.init());
      return;
    }
    this.failedInits = 0;
    await this.storeUnsaved();
  }

  /** `read` with the settings the user changed before it arrived laid over it. */
  private overUnsaved(read: Partial<PromptFactoryState>): Partial<PromptFactoryState> {
    const { configs, ...rest } = this.unsaved;
    const result: Partial<PromptFactoryState> = { ...read };
    for (const [name, value] of Object.entries(rest)) {
      if (name in read && value !== undefined) Object.assign(result, { [name]: value });
    }
    if (read.configs) {
      const merged = { ...read.configs };
      for (const [id, change] of Object.entries(configs)) merged[id] = { ...(merged[id] ?? EMPTY_CONFIG), ...change };
      result.configs = merged;
    }
    return result;
  }

  private async storeUnsaved(): Promise<void> {
    const { selectedProvider, configs, proxyUrl, basePrompt, concurrentReqs } = this.unsaved;
    this.unsaved = { configs: {} };
    const state = this.state;
    if (selectedProvider !== undefined) await this.storeProvider(selectedProvider);
    for (const id of Object.keys(configs)) await this.storeConfig(id, state.configs[id] ?? EMPTY_CONFIG);
    if (proxyUrl !== undefined) await this.storeQuietly('UpdateProxyURL', proxyUrl);
    if (basePrompt !== undefined) await this.storeQuietly('UpdateBasePrompt', basePrompt);
    if (concurrentReqs !== undefined) await this.storeQuietly('UpdateConcurrentReqs', concurrentReqs);
  }

  /** Keeps a change made before the stored settings were read, and tries reading them again. */
  private keepUnsaved(change: Omit<Partial<UnsavedSettings>, 'configs'>): void {
    Object.assign(this.unsaved, change);
    void this.init();
  }

  // --- the story and how it is cut -------------------------------------------------------------

  private setSource(story: string, split: SplitSettings): void {
    this.patch((state) => ({ story, split, preview: state.initialised ? previewPieces(story, split) : state.preview }));
  }

  setStory(story: string): void {
    this.setSource(story, this.state.split);
  }

  setSplitMethod(method: SplitMethod): void {
    this.setSource(this.state.story, { ...this.state.split, method });
  }

  setGroupSentences(groupSentences: boolean): void {
    this.setSource(this.state.story, { ...this.state.split, groupSentences });
  }

  setCharLimit(limit: number): void {
    const charLimit = Math.min(CHAR_LIMIT_MAX, Math.max(CHAR_LIMIT_MIN, Math.round(limit)));
    this.setSource(this.state.story, { ...this.state.split, charLimit });
  }

  async loadFile(): Promise<void> {
    const { call } = this.deps;
    try {
      const picked = await this.deps.pickFiles(() => call<string>('FileService', 'OpenTextFilePicker'), TEXT_FILES);
      const first = picked?.[0];
      if (!first) return;
      const text = 'path' in first ? await call<string>('FileService', 'ReadFileContent', first.path) : await this.deps.readFile(first.file);
      this.setStory(String(text ?? ''));
    } catch (error) {
      this.deps.log('loading the story from a file failed', error);
      this.show('error', 'promptFactory.failedToLoadTextFromFile');
    }
  }

  // --- settings, stored by the back end ----------------------------------------------------------

  private write(run: () => Promise<unknown>): Promise<void> {
    const done = this.writes.then(run);
    this.writes = done.catch(() => undefined);
    return done.then(() => undefined);
  }

  async selectProvider(id: string): Promise<void> {
    if (id === this.state.selectedProvider) return;
    this.patch({ selectedProvider: id });
    if (!this.state.initialised) return this.keepUnsaved({ selectedProvider: id });
    await this.storeProvider(id);
  }

  private async storeProvider(id: string): Promise<void> {
    const { call } = this.deps;
    try {
      await this.write(() => call('LLMService', 'UpdateSelectedProvider', id));
      if (!(id in this.state.configs)) {
        const config = asConfig(await call('LLMService', 'GetProviderConfig', id));
        this.patch((state) => ({ configs: { ...state.configs, [id]: config } }));
      }
    } catch (error) {
      this.deps.log('storing the provider failed', error);
      this.show('error', 'promptFactory.failedToUpdateProvider');
    }
  }

  setApiKey(apiKey: string): Promise<void> {
    return this.updateConfig({ apiKey });
  }

  setModel(model: string): Promise<void> {
    return this.updateConfig({ model });
  }

  private async updateConfig(change: Partial<ProviderConfig>): Promise<void> {
    const provider = this.state.selectedProvider;
    const config = { ...currentConfig(this.state), ...change };
    // The field shows what was typed even if storing it fails.
    this.patch((state) => ({ configs: { ...state.configs, [provider]: config } }));
    if (!this.state.initialised) {
      this.unsaved.configs[provider] = { ...this.unsaved.configs[provider], ...change };
      return this.keepUnsaved({});
    }
    await this.storeConfig(provider, config);
  }

  private async storeConfig(provider: string, config: ProviderConfig): Promise<void> {
    try {
      await this.write(() => this.deps.call('LLMService', 'UpdateProviderConfig', provider, config));
    } catch (error) {
      this.deps.log('storing the provider configuration failed', error);
      this.show('error', 'promptFactory.failedToUpdateProviderConfig');
    }
  }

  setProxy(proxyUrl: string): Promise<void> {
    this.patch({ proxyUrl });
    if (!this.state.initialised) return Promise.resolve(this.keepUnsaved({ proxyUrl }));
    return this.storeQuietly('UpdateProxyURL', proxyUrl);
  }

  setBasePrompt(basePrompt: string): Promise<void> {
    this.patch({ basePrompt });
    if (!this.state.initialised) return Promise.resolve(this.keepUnsaved({ basePrompt }));
    return this.storeQuietly('UpdateBasePrompt', basePrompt);
  }

  setConcurrency(value: number): Promise<void> {
    const concurrentReqs = Math.max(1, Math.round(value));
    this.patch({ concurrentReqs });
    if (!this.state.initialised) return Promise.resolve(this.keepUnsaved({ concurrentReqs }));
    return this.storeQuietly('UpdateConcurrentReqs', concurrentReqs);
  }

  private async storeQuietly(method: string, value: unknown): Promise<void> {
    try {
      await this.write(() => this.deps.call('LLMService', method, value));
    } catch (error) {
      this.deps.log(`LLMService.${method} failed`, error);
    }
  }

  async resetBasePrompt(): Promise<void> {
    const { call } = this.deps;
    try {
      const basePrompt = String((await call<string>('ConfigManager', 'GetDefaultLLMBasePrompt')) ?? '');
      this.patch({ basePrompt });
      await this.write(() => call('LLMService', 'UpdateBasePrompt', basePrompt));
    } catch (error) {
      this.deps.log('resetting the base prompt failed', error);
      this.show('error', 'promptFactory.failedToResetBasePrompt');
    }
  }

  // --- runs ----------------------------------------------------------------------------------------

  private submit(rows: readonly ResultRow[]) {
    return this.deps.submit({ base: this.state.httpBase, endpoint: ENDPOINT, tasks: rows.map(taskOf), bound: SUBMIT });
  }

  async generate(): Promise<void> {
    if (!canGenerate(this.state)) {
      this.show('error', 'prompts.pleaseEnterPrompt');
      return;
    }
    const rows = rowsFromPieces(this.state.preview, this.deps.newId);
    this.patch({ rows });
    if (rows.length === 0) {
      this.show('error', 'promptFactory.noValidTextLines');
      return;
    }
    this.patch({ rows: markAll(rows, 'processing'), submitting: true });
    try {
      await this.submit(rows);
    } catch (error) {
      this.show('error', 'promptFactory.failedToStartGeneration', { error: errorText(error, this.deps.language()) });
      this.patch((state) => ({ rows: moveRows(state.rows, 'processing', 'pending') }));
    } finally {
      this.patch({ submitting: false });
    }
  }

  async cancel(): Promise<void> {
    try {
      await this.deps.call('LLMService', 'CancelGeneration');
      this.show('info', 'promptFactory.generationCancelled');
    } catch (error) {
      this.deps.log('cancelling the prompt job failed', error);
      this.show('error', 'toasts.failedToCancelGeneration');
    }
  }

  /** Resends the failed rows as they are, with the indexes they had. */
  async retry(): Promise<void> {
    if (!canRetry(this.state)) {
      this.show('warning', 'prompts.noFailedItemsToRetry');
      return;
    }
    const failed = this.state.rows.filter((row) => row.status === 'failed');
    this.patch((state) => ({ rows: moveRows(state.rows, 'failed', 'processing'), submitting: true }));
    try {
      const result = await this.submit(failed);
      if (result.first) this.show('info', 'promptFactory.retryingFailedPrompts');
    } catch (error) {
      const message = errorText(error, this.deps.language());
      this.show('error', 'promptFactory.failedToRetryGeneration', { error: message });
      // The rows keep the reason they could not be resent.
      this.patch((state) => ({
        rows: state.rows.map((row) => (row.status === 'processing' ? { ...row, status: 'failed', error: message } : row)),
      }));
    } finally {
      this.patch({ submitting: false });
    }
  }

  clearResults(): void {
    this.patch({ rows: [], currentJob: null });
  }

  async copyAll(): Promise<boolean> {
    try {
      await this.deps.writeClipboard(copyAllText(this.state.rows));
      return true;
    } catch (error) {
      this.deps.log('copying the prompts failed', error);
      this.show('error', 'promptFactory.failedToCopyToClipboard');
      return false;
    }
  }

  async copyRow(row: ResultRow): Promise<boolean> {
    try {
      await this.deps.writeClipboard(row.generatedText);
      return true;
    } catch (error) {
      this.deps.log('copying a prompt failed', error);
      return false;
    }
  }

  /** Hands the finished prompts to an image form; false when there is nothing to hand over. */
  send(tab: ImageFormTab, outputs: SendOutputs): boolean {
    const prompts = sendablePrompts(this.state.rows);
    if (prompts.length === 0) return false;
    outputs.switchTab(tab);
    outputs.load(tab, prompts);
    return true;
  }

  // --- events --------------------------------------------------------------------------------------

  handleEvent(name: string, payload: unknown): void {
    if (name === 'prompt_generated') {
      this.onPromptGenerated(payload as PromptGeneratedEvent | null);
      return;
    }
    const event = payload as JobEvent | null | undefined;
    if (!event || event.job?.type !== JOB_TYPE) return;
    const job = event.job;
    switch (name) {
      case 'job_started':
        this.patch({ processing: true, currentJob: job });
        break;
      case 'job_progress':
        this.patch((state) => (state.currentJob ? { currentJob: job, rows: applyJobTasks(state.rows, job) } : {}));
        break;
      case 'task_failed': {
        const index = event.task_index;
        if (typeof index === 'number') this.patch((state) => ({ rows: failRow(state.rows, index, event.error) }));
        const error = event.error ? errorText(event.error, this.deps.language()) : this.deps.t('tasks.unknownError');
        this.show('error', 'tasks.generationFailed', { error });
        break;
      }
      case 'job_completed':
        this.patch((state) => ({
          processing: false,
          ...(state.currentJob ? { currentJob: job, rows: applyJobTasks(state.rows, job) } : {}),
        }));
        break;
      case 'job_cancelled':
        this.patch((state) => ({
          processing: false,
          currentJob: state.currentJob ? job : null,
          rows: moveRows(state.rows, 'processing', 'pending'),
        }));
        this.show('info', 'promptFactory.promptGenerationCancelledStatus');
        break;
    }
  }

  private onPromptGenerated(event: PromptGeneratedEvent | null): void {
    const job = this.state.currentJob;
    const index = event?.task_index;
    // Prompts of an older job must not land in the rows of a newer run.
    if (!event || !job || event.job_id !== job.id || typeof index !== 'number') return;
    this.patch((state) => ({ rows: completeRow(state.rows, index, String(event.generated_text ?? '')) }));
  }
}

/** The one prompt factory of the page. */
export const promptFactory = new PromptFactory();
