// Follows the jobs of one kind for one form: hands task lists over, keeps the job the back end
// reports, remembers which tasks failed, and resends exactly those.
import { onEvent as bridgeOnEvent } from '../../bridge';
import { languageState, t as translateNow } from '../i18n';
import { createStore, useStore, type Store } from '../store';
import { toast } from '../toast';
import { openSettings } from '../settingsPanel';
import { errorText } from './errorText';
import { jobStatistics, type JobStatistics } from './statistics';
import { defaultDeps, findHttpBase, submitTasks, type BoundMethod, type SubmitDeps } from './submit';
import { JOB_EVENTS, type IndexedTask, type Job, type JobEvent, type JobEventName, type JobType, type JobWaitingEvent } from './types';

export type ToastKind = 'success' | 'error' | 'warning' | 'info';
export interface Notice {
  kind: ToastKind;
  text: string;
  /** A button on the notice. */
  action?: { label: string; run: () => void };
}

export interface FailedEntry<T> {
  error: string;
  task: T | undefined;
  taskIndex: number;
}

export interface FollowerState<T> {
  currentJob: Job | null;
  busy: boolean;
  taskMap: ReadonlyMap<number, T>;
  failedMap: ReadonlyMap<number, FailedEntry<T>>;
  /** The current job waits for the service (a rate limit) until this time; null when it does not. */
  waiting: { until: string; reason: string } | null;
}

export interface FollowerConfig {
  jobType: JobType;
  endpoint: string;
  submit: BoundMethod;
  cancel: BoundMethod;
  /** Message keys of this form's own notices. */
  messages: {
    alreadyInProgress: string;
    failedToStart: string;
    failedToRetry: string;
    failedToCancel: string;
  };
  /** The form's notices for job events; null shows none. */
  onTaskFailed?: (event: JobEvent, t: Translate, language: string) => Notice | null;
  onJobCompleted?: (job: Job | null, t: Translate) => Notice | null;
  onJobCancelled?: (job: Job | null, t: Translate) => Notice | null;
  /**
   * Follow only the jobs this follower handed over, told apart by the tasks they carry: two forms
   * that send the same job type must not take each other's failures (and resend them on Retry).
   */
  ownJobsOnly?: boolean;
}

type Translate = (key: string, values?: Record<string, unknown>) => string;

export interface FollowerDeps extends SubmitDeps {
  notify: (notice: Notice) => void;
  t: Translate;
  language: () => string;
  onEvent: (name: string, handler: (payload: unknown) => void) => () => void;
  /** Opens the page's settings, where the service key is entered; offered when a job is refused for its key. */
  openSettings?: () => void;
}

export const defaultFollowerDeps: FollowerDeps = {
  ...defaultDeps,
  notify: ({ kind, text, action }) => toast[kind](text, action ? { action: { label: action.label, onClick: action.run } } : undefined),
  t: translateNow,
  language: () => languageState.snapshot.effectiveLanguage,
  onEvent: (name, handler) => bridgeOnEvent(name, handler),
  openSettings,
};

/** `expectJobId`'s mark for a job whose id is not known yet: the next one to start. */
const NEXT_JOB = '\u0000next';

function indexOf(task: IndexedTask): number {
  return task.client_settings.task_index;
}

/** What tells one sent task from another in the job the back end reports: its index and file name. */
function taskKey(index: unknown, prefix: unknown): string {
  return `${String(index)}\u0000${String(prefix ?? '')}`;
}

/**
 * The back end's refusals for a missing or wrong service key start with "authentication"; a step
 * that wraps them ("processing failed: authentication ...") puts its words in front, after which
 * the cause follows a ": ".
 */
export function isAuthenticationError(text: string): boolean {
  return text
    .toLowerCase()
    .split(': ')
    .some((part) => part.trimStart().startsWith('authentication'));
}

export class JobFollower<T extends IndexedTask = IndexedTask> {
  readonly store: Store<FollowerState<T>>;
  /** The localhost API's address, found once at the form's initialisation ("" for none). */
  httpBase = '';
  /** The tasks of a hand-over whose job has not started yet (keys of `taskKey`). */
  private expected: Set<string> | null = null;
  /** A job started elsewhere for this form: its id, or NEXT_JOB while its id is not known yet. */
  private expectedId: string | null = null;
  /** The job this follower handed over, once the back end started it. */
  private ownJobId: string | null = null;
  /** The job whose tasks were refused for the service key and has been told about. */
  private authToldFor: string | null = null;

  constructor(
    readonly config: FollowerConfig,
    private readonly deps: FollowerDeps = defaultFollowerDeps,
  ) {
    this.store = createStore<FollowerState<T>>({ currentJob: null, busy: false, taskMap: new Map(), failedMap: new Map(), waiting: null });
  }

  get state(): FollowerState<T> {
    return this.store.get();
  }

  get hasFailedItems(): boolean {
    return this.state.failedMap.size > 0;
  }

  get canRetry(): boolean {
    return !this.state.busy && this.hasFailedItems;
  }

  get jobStatistics(): JobStatistics {
    return jobStatistics(this.state.currentJob);
  }

  async initHttpBase(): Promise<string> {
    this.httpBase = await findHttpBase(this.deps.call);
    return this.httpBase;
  }

  /** Subscribes the job event handlers; the returned function ends the subscriptions. */
  subscribe(): () => void {
    const stops = JOB_EVENTS.map((name) => this.deps.onEvent(name, (payload) => this.handleEvent(name, payload as JobEvent)));
    stops.push(this.deps.onEvent('job_waiting', (payload) => this.handleWaiting(payload as JobWaitingEvent)));
    return () => stops.forEach((stop) => stop());
  }

  /** Forgets the task and failed records (a new source picture makes old failures meaningless). */
  clearRecords(): void {
    this.store.set((state) => ({ ...state, taskMap: new Map(), failedMap: new Map() }));
  }

  /** Hands a fresh task list over. `busy` waits for the back end's job_started. */
  async start(tasks: T[]): Promise<void> {
    const { t, notify } = this.deps;
    if (tasks.length === 0) {
      notify({ kind: 'error', text: t('prompts.noTasksProvided') });
      return;
    }
    if (this.state.busy) {
      notify({ kind: 'warning', text: t(this.config.messages.alreadyInProgress) });
      return;
    }
    this.store.set((state) => ({
      ...state,
      taskMap: new Map(tasks.map((task) => [indexOf(task), task])),
      failedMap: new Map(),
    }));
    this.expectJob(tasks);
    try {
      await this.submit(tasks);
    } catch (error) {
      this.dropExpectation();
      notify({ kind: 'error', text: `${t(this.config.messages.failedToStart)}: ${this.describe(error)}` });
    }
  }

  /**
   * Marks `tasks` as about to be handed over by this form, for a form that sends them itself: the
   * job the back end starts with exactly these tasks is this follower's.
   */
  expectJob(tasks: readonly T[]): void {
    this.expectedId = null;
    this.expected = new Set(tasks.map((task) => taskKey(indexOf(task), task.client_settings.filename_prefix)));
  }

  /**
   * Takes a job that was started outside the form (from the job history) as this follower's own:
   * the job `id`, or, while its id is not known yet, the next job of this kind to start. Call it
   * before the job is started, so that none of its events is missed.
   */
  expectJobId(id: string | null): void {
    this.expected = null;
    this.expectedId = id ?? NEXT_JOB;
  }

  /** The hand-over failed: no job will start with the expected tasks. */
  dropExpectation(): void {
    this.expected = null;
    this.expectedId = null;
  }

  async cancel(): Promise<void> {
    try {
      await this.deps.call(this.config.cancel.service, this.config.cancel.method);
    } catch (error) {
      this.deps.notify({ kind: 'error', text: `${this.deps.t(this.config.messages.failedToCancel)}: ${this.describe(error)}` });
    }
  }

  /**
   * Resends the failed tasks, rebuilt from the form's current inputs so that changed settings apply;
   * they keep their indexes (and so their places in file names).
   */
  async retryFailed(rebuild: () => T[] | Promise<T[]>): Promise<void> {
    const { t, notify } = this.deps;
    const nothing = () => notify({ kind: 'warning', text: t('prompts.noFailedItemsToRetry') });
    if (!this.canRetry) return nothing();
    const failed = this.state.failedMap;
    const tasks = (await rebuild()).filter((task) => failed.has(indexOf(task)));
    if (tasks.length === 0) return nothing();
    const before = this.state;
    this.store.set((state) => {
      const failedMap = new Map(state.failedMap);
      const taskMap = new Map(state.taskMap);
      for (const task of tasks) {
        failedMap.delete(indexOf(task));
        taskMap.set(indexOf(task), task);
      }
      return { ...state, failedMap, taskMap };
    });
    this.expectJob(tasks);
    try {
      const result = await this.submit(tasks);
      if (result.first) notify({ kind: 'info', text: t('prompts.retryingWithUpdatedSettings', { count: tasks.length }) });
    } catch (error) {
      this.dropExpectation();
      // Nothing was handed over: the failures stay listed so Retry can be pressed again.
      this.store.set((state) => {
        const failedMap = new Map(state.failedMap);
        const taskMap = new Map(state.taskMap);
        for (const task of tasks) {
          const index = indexOf(task);
          const failure = before.failedMap.get(index);
          if (failure && !failedMap.has(index)) failedMap.set(index, failure);
          const sentBefore = before.taskMap.get(index);
          if (sentBefore === undefined) taskMap.delete(index);
          else taskMap.set(index, sentBefore);
        }
        return { ...state, failedMap, taskMap };
      });
      notify({ kind: 'error', text: `${t(this.config.messages.failedToRetry)}: ${this.describe(error)}` });
    }
  }

  /** The job this form follows waits for the service; other jobs' waits are not this form's. */
  handleWaiting(event: JobWaitingEvent | null | undefined): void {
    if (!event || typeof event.until !== 'string' || typeof event.reason !== 'string') return;
    this.store.set((state) =>
      state.busy && state.currentJob?.id === event.job_id ? { ...state, waiting: { until: event.until, reason: event.reason } } : state,
    );
  }

  handleEvent(name: JobEventName, event: JobEvent | null | undefined): void {
    if (!event || event.job?.type !== this.config.jobType) return;
    if (this.config.ownJobsOnly && !this.isOwnJob(name, event.job)) return;
    const { t, notify } = this.deps;
    const show = (notice: Notice | null | undefined) => notice && notify(notice);
    const endJob = (state: FollowerState<T>) => (event.job && state.currentJob ? event.job : state.currentJob);
    switch (name) {
      case 'job_started':
        this.store.set((state) => ({ ...state, busy: true, currentJob: event.job ?? null, waiting: null }));
        break;
      case 'job_progress':
        this.store.set((state) => (state.currentJob && event.job ? { ...state, currentJob: event.job } : state));
        break;
      case 'task_failed': {
        const index = event.task_index;
        if (typeof index === 'number') {
          this.store.set((state) => {
            const failedMap = new Map(state.failedMap);
            failedMap.set(index, { error: event.error || t('tasks.unknownError'), task: state.taskMap.get(index), taskIndex: index });
            return { ...state, failedMap };
          });
        }
        if (isAuthenticationError(errorText(event.error, 'en'))) show(this.authNotice(event));
        else show(this.config.onTaskFailed?.(event, t, this.deps.language()));
        break;
      }
      case 'job_completed':
        this.store.set((state) => ({ ...state, busy: false, currentJob: endJob(state), waiting: null }));
        show(this.config.onJobCompleted?.(this.state.currentJob, t));
        break;
      case 'job_cancelled':
        this.store.set((state) => ({ ...state, busy: false, currentJob: endJob(state), waiting: null }));
        show(this.config.onJobCancelled?.(this.state.currentJob, t));
        break;
    }
  }

  /**
   * Whether the event belongs to a job this follower handed over. The expected job is claimed by
   * its start, or by any later event of it when the start was missed (a reconnected event stream),
   * so that its end still ends `busy`.
   */
  private isOwnJob(name: JobEventName, job: Job): boolean {
    if (job.id !== this.ownJobId && (this.expectedById(name, job) || (this.expected && this.startedWith(name, job, this.expected)))) {
      this.expected = null;
      this.expectedId = null;
      this.ownJobId = job.id;
      if (name !== 'job_started') this.store.set((state) => ({ ...state, busy: true, currentJob: job }));
    }
    return job.id === this.ownJobId;
  }

  private expectedById(name: JobEventName, job: Job): boolean {
    if (this.expectedId === null) return false;
    return this.expectedId === NEXT_JOB ? name === 'job_started' : job.id === this.expectedId;
  }

  private startedWith(name: JobEventName, job: Job, expected: ReadonlySet<string>): boolean {
    // A job record without its tasks cannot be told apart: a start while one is awaited is taken to be it.
    if (!Array.isArray(job.tasks)) return name === 'job_started';
    const sent = job.tasks.map((task) => taskKey(task.data?.client_settings?.task_index ?? task.task_index, task.data?.client_settings?.filename_prefix));
    return sent.length === expected.size && sent.every((key) => expected.has(key));
  }

  /**
   * Every task of a batch sent without a valid key fails alike: the user hears it once per job,
   * with the way to the key, instead of once per task.
   */
  private authNotice(event: JobEvent): Notice | null {
    const job = event.job?.id ?? event.job_id ?? '';
    if (this.authToldFor === job) return null;
    this.authToldFor = job;
    const { t, openSettings } = this.deps;
    return {
      kind: 'error',
      text: t('settings.keyRefused'),
      action: openSettings ? { label: t('settings.open'), run: openSettings } : undefined,
    };
  }

  private submit(tasks: T[]) {
    return submitTasks(
      { base: this.httpBase, endpoint: this.config.endpoint, tasks, bound: this.config.submit },
      this.deps,
    );
  }

  private describe(error: unknown): string {
    return errorText(error, this.deps.language());
  }
}

/** A follower's state in a component, with the derived figures. */
export function useFollower<T extends IndexedTask>(follower: JobFollower<T>) {
  const state = useStore(follower.store);
  return {
    ...state,
    hasFailedItems: state.failedMap.size > 0,
    canRetry: !state.busy && state.failedMap.size > 0,
    jobStatistics: jobStatistics(state.currentJob),
  };
}
