// Follows the jobs of one kind for one form: hands task lists over, keeps the job the back end
// reports, remembers which tasks failed, and resends exactly those.
import { bridge, onEvent as bridgeOnEvent } from '../../bridge';
import { languageState, t as translateNow } from '../i18n';
import { createStore, useStore, useStoreSelection, type Store } from '../store';
import { toast } from '../toast';
import { openSettings } from '../settingsPanel';
import { errorText } from './errorText';
import { jobStatistics, type JobStatistics } from './statistics';
import { defaultDeps, findHttpBase, submitTasks, type BoundMethod, type SubmitDeps } from './submit';
import { JOB_EVENTS, type IndexedTask, type Job, type JobEvent, type JobEventName, type JobTask, type JobType, type JobWaitingEvent } from './types';

export type ToastKind = 'success' | 'error' | 'warning' | 'info';
export interface Notice {
  kind: ToastKind;
  text: string;
  /** A button on the notice. */
  action?: { label: string; run: () => void };
}

export interface FailedEntry<T> {
  error: string;
  /** The task as this page sent it; undefined when the page did not send it (opened later). */
  task: T | undefined;
  taskIndex: number;
  /**
   * The task as the back end recorded it, for a failure read back from the back end that this page
   * did not send itself (it was reopened while or after the job ran): Retry resends this one.
   */
  recorded?: T;
}

export interface FollowerState<T> {
  currentJob: Job | null;
  busy: boolean;
  taskMap: ReadonlyMap<number, T>;
  /**
   * The failed tasks in the order they failed. A failure of a running job is added to the map in
   * place (a new state object still follows), so that thousands of failures do not copy it each;
   * other changes replace the map.
   */
  failedMap: ReadonlyMap<number, FailedEntry<T>>;
  /** The current job waits for the service (a rate limit) until this time; null when it does not. */
  waiting: { until: string; reason: string } | null;
}

export interface FollowerConfig {
  jobType: JobType;
  endpoint: string;
  submit: BoundMethod;
  cancel: BoundMethod;
  /** The service's current job, read in pages of its failed tasks when the page opens or reconnects. */
  currentJob?: BoundMethod;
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
  /** Settles once the event stream is open (events from then on reach the handlers). */
  eventsOpen?: () => Promise<void>;
  /** Calls `handler` each time the event stream opens again after a break; returns the unsubscription. */
  onReconnect?: (handler: () => void) => () => void;
  /** The clock of the coalesced progress reports; the page's own by default. */
  now?: () => number;
  setTimer?: (run: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
}

export const defaultFollowerDeps: FollowerDeps = {
  ...defaultDeps,
  notify: ({ kind, text, action }) => toast[kind](text, action ? { action: { label: action.label, onClick: action.run } } : undefined),
  t: translateNow,
  language: () => languageState.snapshot.effectiveLanguage,
  onEvent: (name, handler) => bridgeOnEvent(name, handler),
  openSettings,
  eventsOpen: () => bridge().eventsOpen(),
  onReconnect: (handler) => bridge().onReconnect(handler),
};

/**
 * How often the job's progress is taken in at most: a large batch reports it hundreds of times a
 * second, and each report re-renders the form that follows the job.
 */
export const PROGRESS_SHOW_MS = 200;

/** The most failed tasks one read of the current job asks for (the back end's page bound). */
export const FAILED_PAGE_LIMIT = 1000;

/** A page of the current job as `GetCurrentJob(offset, limit, status)` answers. */
interface JobPage extends Job {
  task_total?: number;
  next_offset?: number | null;
}

/** `expectJobId`'s mark for a job whose id is not known yet: the next one to start. */
const NEXT_JOB = '\u0000next';

function indexOf(task: IndexedTask): number {
  return task.client_settings.task_index;
}

/** A task record's index: its own, else the one its data was sent with. */
function recordIndex(task: JobTask): number | undefined {
  const index = task.task_index ?? task.data?.client_settings?.task_index;
  return typeof index === 'number' && Number.isInteger(index) ? index : undefined;
}

/** A record that counts as failed: status "failed" or an error. */
function recordFailed(task: JobTask): boolean {
  return task.status === 'failed' || (typeof task.error === 'string' && task.error !== '');
}

/** The job without its task list: what the page keeps of a job it read. */
function withoutTasks(job: Job): Job {
  return { id: job.id, type: job.type, status: job.status, statistics: job.statistics ?? null };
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
  /** Counts the reads of the current job; a later read supersedes an earlier one still running. */
  private syncRun = 0;
  /** The newest progress report not taken in yet, and the timer that takes it in. */
  private pendingProgress: Job | null = null;
  private progressTimer: unknown = null;
  private progressShownAt = Number.NEGATIVE_INFINITY;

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
    let live = true;
    // Read once the stream is open, so that no event after the read is missed; again after each
    // break of the stream, whose events are lost.
    void this.deps.eventsOpen?.().then(() => (live ? this.syncCurrentJob() : undefined));
    const stopReconnect = this.deps.onReconnect?.(() => void this.syncCurrentJob());
    if (stopReconnect) stops.push(stopReconnect);
    return () => {
      live = false;
      stops.forEach((stop) => stop());
      this.dropPendingProgress();
    };
  }

  /**
   * Reads the service's current job and its failed tasks, page by page, into the state: for a page
   * opened while (or after) a job ran, or whose events were lost. A follower of its own jobs only
   * reads the job it is known to follow. Failures are logged: the events still follow the job.
   */
  async syncCurrentJob(): Promise<void> {
    const bound = this.config.currentJob;
    if (!bound) return;
    const run = ++this.syncRun;
    try {
      let page = await this.readFailedPage(bound, 0);
      if (!page || page.type !== this.config.jobType) return;
      if (this.config.ownJobsOnly && page.id !== this.ownJobId) return;
      const job = withoutTasks(page);
      const found = new Map<number, FailedEntry<T>>();
      for (;;) {
        if (run !== this.syncRun) return;
        this.takeFailedRecords(page.tasks ?? [], found);
        const next = page.next_offset;
        if (typeof next !== 'number' || next <= 0) break;
        const following = await this.readFailedPage(bound, next);
        if (!following || following.id !== job.id) break;
        page = following;
      }
      if (run !== this.syncRun) return;
      this.store.set((state) => {
        // The events of the same job that came during the read are kept; another job's are not.
        const sameJob = state.currentJob?.id === job.id;
        // A job the events started meanwhile is newer than the read.
        if (!sameJob && state.busy) return state;
        const failedMap = new Map(found);
        if (sameJob) for (const [index, entry] of state.failedMap) if (!failedMap.has(index)) failedMap.set(index, entry);
        // The events are newer than a read of a running job: a job they already follow keeps their
        // figures. A job the read finds ended has ended, also when its end was lost in the break.
        const ended = job.status !== 'running';
        const currentJob = sameJob && state.currentJob && !ended ? state.currentJob : job;
        const busy = sameJob && !ended ? state.busy : !ended;
        return { ...state, currentJob, busy, failedMap };
      });
    } catch (error) {
      this.deps.log(`reading the current ${this.config.jobType} job failed`, error);
    }
  }

  /**
   * One page of the current job's failed tasks. A back end without paged reads answers the whole
   * job to a call without arguments; its tasks are filtered here.
   */
  private async readFailedPage(bound: BoundMethod, offset: number): Promise<JobPage | null> {
    let answer: JobPage | null;
    try {
      answer = await this.deps.call<JobPage | null>(bound.service, bound.method, offset, FAILED_PAGE_LIMIT, 'failed');
    } catch (error) {
      if (offset !== 0) throw error;
      this.deps.log(`paged read of the current ${this.config.jobType} job refused; reading it whole`, error);
      answer = await this.deps.call<JobPage | null>(bound.service, bound.method);
      if (answer && Array.isArray(answer.tasks)) answer = { ...answer, tasks: answer.tasks.filter(recordFailed), next_offset: null };
    }
    return answer && typeof answer === 'object' && typeof answer.id === 'string' ? answer : null;
  }

  private takeFailedRecords(records: readonly JobTask[], into: Map<number, FailedEntry<T>>): void {
    const { taskMap } = this.state;
    const unknown = this.deps.t('tasks.unknownError');
    for (const record of records) {
      const index = recordIndex(record);
      if (index === undefined || !recordFailed(record)) continue;
      const sent = taskMap.get(index);
      const data = record.data as unknown as T | null | undefined;
      const recorded = sent === undefined && data && typeof data === 'object' && data.client_settings ? data : undefined;
      into.set(index, { error: record.error || unknown, task: sent, taskIndex: index, ...(recorded ? { recorded } : {}) });
    }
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
    const rebuilt = (await rebuild()).filter((task) => failed.has(indexOf(task)));
    // A failure this page did not send (read back after a reopen) goes again as recorded.
    const have = new Set(rebuilt.map(indexOf));
    const recorded = [...failed.values()].flatMap((entry) => (entry.recorded && !have.has(entry.taskIndex) ? [entry.recorded] : []));
    const tasks = recorded.length === 0 ? rebuilt : [...rebuilt, ...recorded].sort((a, b) => indexOf(a) - indexOf(b));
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
    // A job's start or end carries a newer record than a progress report that waits.
    if (name !== 'job_progress' && name !== 'task_failed') this.dropPendingProgress();
    switch (name) {
      case 'job_started':
        this.store.set((state) => ({ ...state, busy: true, currentJob: event.job ?? null, waiting: null }));
        break;
      case 'job_progress':
        if (event.job) this.takeProgress(event.job);
        break;
      case 'task_failed': {
        const index = event.task_index;
        if (typeof index === 'number') {
          this.store.set((state) => {
            const failedMap = state.failedMap as Map<number, FailedEntry<T>>;
            const earlier = failedMap.get(index);
            failedMap.set(index, { error: event.error || t('tasks.unknownError'), task: state.taskMap.get(index) ?? earlier?.task, taskIndex: index, ...(earlier?.recorded ? { recorded: earlier.recorded } : {}) });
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
        this.syncIfFailuresMissed();
        break;
      case 'job_cancelled':
        this.store.set((state) => ({ ...state, busy: false, currentJob: endJob(state), waiting: null }));
        show(this.config.onJobCancelled?.(this.state.currentJob, t));
        this.syncIfFailuresMissed();
        break;
    }
  }

  /** Takes a progress report in at once when the last was a while ago, else the newest of them at the interval's end. */
  private takeProgress(job: Job): void {
    const now = this.deps.now ?? (() => performance.now());
    this.pendingProgress = job;
    if (this.progressTimer !== null) return;
    const wait = this.progressShownAt + PROGRESS_SHOW_MS - now();
    if (wait <= 0) {
      this.showProgress();
      return;
    }
    const setTimer = this.deps.setTimer ?? ((run: () => void, ms: number) => setTimeout(run, ms));
    this.progressTimer = setTimer(() => {
      this.progressTimer = null;
      this.showProgress();
    }, wait);
  }

  private showProgress(): void {
    const job = this.pendingProgress;
    this.pendingProgress = null;
    // Only while a job is followed: a report of none is dropped and costs no wait.
    if (!job || !this.state.currentJob) return;
    this.progressShownAt = (this.deps.now ?? (() => performance.now()))();
    this.store.set((state) => (state.currentJob ? { ...state, currentJob: job } : state));
  }

  private dropPendingProgress(): void {
    this.pendingProgress = null;
    if (this.progressTimer === null) return;
    const clearTimer = this.deps.clearTimer ?? ((handle: unknown) => clearTimeout(handle as ReturnType<typeof setTimeout>));
    clearTimer(this.progressTimer);
    this.progressTimer = null;
  }

  /** The ended job counts more failures than its events brought: some were missed, read them. */
  private syncIfFailuresMissed(): void {
    const failed = this.state.currentJob?.statistics?.failed_tasks;
    if (typeof failed === 'number' && failed > this.state.failedMap.size) void this.syncCurrentJob();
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
/** Whether the follower's job runs; unlike useFollower, progress reports do not re-render the caller. */
export function useFollowerBusy<T extends IndexedTask>(follower: JobFollower<T>): boolean {
  return useStoreSelection(follower.store, (state) => state.busy);
}

export function useFollower<T extends IndexedTask>(follower: JobFollower<T>) {
  const state = useStore(follower.store);
  return {
    ...state,
    hasFailedItems: state.failedMap.size > 0,
    canRetry: !state.busy && state.failedMap.size > 0,
    jobStatistics: jobStatistics(state.currentJob),
  };
}
