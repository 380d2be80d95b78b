// The job history: pages of past jobs newest first, the opened job with its tasks, and the
// actions on a job (resume, retry failed, run again, delete). Also the interrupted jobs that the
// banner offers at start.
import { call as bridgeCall, onEvent as bridgeOnEvent } from '@/bridge';
import { languageState, t as translate } from '@/lib/i18n';
import { errorText } from '@/lib/jobs/errorText';
import type { JobFollower } from '@/lib/jobs/follower';
import { videoFollower } from '@/lib/jobs/presets';
import { createStore, type Store } from '@/lib/store';
import { toast } from '@/lib/toast';
import { kindTab } from './jobTexts';
import { JOURNAL_OFF, SERVICE, TASK_PAGE_SIZE, type HistoryJob, type HistoryJobDetail, type StartAnswer } from './types';
import type { TabId } from '@/app/tabs';

export const PAGE_SIZE = 200;

type Call = <T>(service: string, method: string, ...args: unknown[]) => Promise<T>;
export type NoticeKind = 'success' | 'error' | 'warning' | 'info';

export interface HistoryDeps {
  call: Call;
  notify: (kind: NoticeKind, text: string, action?: { label: string; run: () => void }) => void;
  t: (key: string, values?: Record<string, unknown>) => string;
  language: () => string;
  onEvent: (name: string, handler: (payload: unknown) => void) => () => void;
  /**
   * Makes the form of a job's kind follow the job about to start (`id`, or the next one to start
   * of that kind when null); returns what undoes that when no job starts.
   */
  follow: (type: string, id: string | null) => (() => void) | null;
}

/** Forms that follow only their own jobs; the others follow every job of their kind. */
const OWN_JOB_FOLLOWERS: Partial<Record<string, JobFollower>> = {
  // Both video forms send this kind; the single video form stands for either.
  video_generation: videoFollower,
};

export const defaultHistoryDeps: HistoryDeps = {
  call: (service, method, ...args) => bridgeCall(service, method, ...args),
  notify: (kind, text, action) => toast[kind](text, action ? { action: { label: action.label, onClick: action.run } } : undefined),
  t: (key, values) => translate(key, values),
  language: () => languageState.snapshot.effectiveLanguage,
  onEvent: (name, handler) => bridgeOnEvent(name, handler),
  follow: (type, id) => {
    const follower = OWN_JOB_FOLLOWERS[type];
    if (!follower) return null;
    follower.expectJobId(id);
    return () => follower.dropExpectation();
  },
};

/**
 * The list after a fresh read of its first page: that page, then the jobs already listed after
 * the page's last job. When the page's last job is not among them (many new jobs, or it was
 * deleted), the page alone, and the rest is read again as the user scrolls.
 */
export function mergeFirstPage(known: readonly HistoryJob[], page: readonly HistoryJob[], complete: boolean): { jobs: HistoryJob[]; complete: boolean } {
  if (page.length < PAGE_SIZE) return { jobs: [...page], complete: true };
  const last = page[page.length - 1].id;
  const at = known.findIndex((job) => job.id === last);
  if (at < 0) return { jobs: [...page], complete: false };
  return { jobs: [...page, ...known.slice(at + 1)], complete };
}

/** The list with an older page after it; a job already listed is not listed twice. */
export function appendPage(known: readonly HistoryJob[], page: readonly HistoryJob[]): { jobs: HistoryJob[]; complete: boolean } {
  const ids = new Set(known.map((job) => job.id));
  return { jobs: [...known, ...page.filter((job) => !ids.has(job.id))], complete: page.length < PAGE_SIZE };
}

function isJournalOff(error: unknown): boolean {
  const text = error instanceof Error ? error.message : String(error);
  return text === JOURNAL_OFF;
}

export type JobAction = 'resume' | 'retryFailed' | 'runAgain';

const ACTION_METHODS: Record<JobAction, string> = { resume: 'ResumeJob', retryFailed: 'RetryFailed', runAgain: 'RunAgain' };

/**
 * Starts `action` on `job` through the history service, with the job's form following it, and
 * tells the user how it went. Resolves to the answer, or null when the back end refused.
 */
export async function startJobAction(action: JobAction, job: HistoryJob, deps: HistoryDeps, navigate?: (tab: TabId) => void): Promise<StartAnswer | null> {
  const { t, notify } = deps;
  // Resume and retry keep the job's id; a run again gets a new one, known only from the answer.
  const undo = deps.follow(job.type, action === 'runAgain' ? null : job.id);
  let answer: StartAnswer;
  try {
    answer = await deps.call<StartAnswer>(SERVICE, ACTION_METHODS[action], job.id);
  } catch (error) {
    undo?.();
    notify('error', t(`history.failed.${action}`, { error: errorText(error, deps.language()) }));
    return null;
  }
  const tasks = Number(answer?.tasks ?? 0);
  if (tasks <= 0) {
    // Every task was already saved: the job ended at once, and no job events follow.
    undo?.();
    notify('success', t('history.started.nothingLeft'));
    return answer;
  }
  if (action === 'runAgain' && answer.job_id) deps.follow(job.type, answer.job_id);
  const tab = kindTab(job.type);
  const show = tab && navigate ? { label: t('history.showProgress'), run: () => navigate(tab) } : undefined;
  const skipped = Number(answer.skipped ?? 0);
  const text =
    action === 'resume' && skipped > 0
      ? t('history.started.resumedSkipping', { count: tasks, skipped })
      : t(`history.started.${action}`, { count: tasks });
  notify('info', text, show);
  return answer;
}

export interface HistoryState {
  jobs: HistoryJob[];
  /** The first page has been read (or its reading failed). */
  loaded: boolean;
  /** The oldest job is listed. */
  complete: boolean;
  loadingMore: boolean;
  /** Why the list could not be read, as the user reads it; null when it could. */
  error: string | null;
  /** The journal is off: there is no history to show. */
  off: boolean;
  selectedId: string | null;
  detail: HistoryJobDetail | null;
  detailError: string | null;
  /** The next page of the open job's tasks is being read. */
  loadingTasks: boolean;
  /** An action on a job is under way. */
  acting: boolean;
}

const INITIAL: HistoryState = {
  jobs: [],
  loaded: false,
  complete: false,
  loadingMore: false,
  error: null,
  off: false,
  selectedId: null,
  detail: null,
  detailError: null,
  loadingTasks: false,
  acting: false,
};

const REFRESH_EVENTS = ['job_started', 'job_completed', 'job_cancelled'] as const;

export class JobHistory {
  readonly store: Store<HistoryState> = createStore(INITIAL);
  /** Run after each action that changes jobs (the banner reads the interrupted jobs again). */
  afterAction: () => void = () => undefined;
  /** Switches to a form's tab; given by the main screen. */
  navigate?: (tab: TabId) => void;
  // List reads run one after the other, so that a page never lands in a list it was not read for.
  private queue: Promise<void> = Promise.resolve();
  private refreshQueued = false;
  private detailRead = 0;

  constructor(private readonly deps: HistoryDeps = defaultHistoryDeps) {}

  get state(): HistoryState {
    return this.store.get();
  }

  private patch(part: Partial<HistoryState> | ((state: HistoryState) => Partial<HistoryState>)): void {
    this.store.set((state) => ({ ...state, ...(typeof part === 'function' ? part(state) : part) }));
  }

  /**
   * Listens to job starts and ends, which change the list (the history already holds what an
   * event announces when it arrives); the returned function stops.
   */
  subscribe(): () => void {
    const stops = REFRESH_EVENTS.map((name) =>
      this.deps.onEvent(name, (payload) => {
        if (!this.state.loaded) return;
        void this.refresh();
        const id = (payload as { job?: { id?: string } } | null)?.job?.id;
        if (name !== 'job_started' && id && id === this.state.selectedId) void this.readDetail(id);
      }),
    );
    return () => stops.forEach((stop) => stop());
  }

  private enqueue(read: () => Promise<void>): Promise<void> {
    const run = this.queue.then(read, read);
    this.queue = run.catch(() => undefined);
    return run;
  }

  /** Reads the newest page again and puts it in front of what is listed. Asks while one waits share it. */
  refresh(): Promise<void> {
    if (this.refreshQueued) return this.queue;
    this.refreshQueued = true;
    return this.enqueue(async () => {
      this.refreshQueued = false;
      try {
        const page = await this.readPage('');
        this.patch((state) => ({ ...mergeFirstPage(state.jobs, page, state.complete), loaded: true, error: null, off: false }));
      } catch (error) {
        this.listFailed(error);
      }
    });
  }

  /** Reads the page of jobs older than the last one listed, unless all are listed or one is being read. */
  loadMore(): Promise<void> {
    const { loaded, complete, loadingMore, error, jobs } = this.state;
    if (!loaded || complete || loadingMore || error !== null || jobs.length === 0) return Promise.resolve();
    this.patch({ loadingMore: true });
    return this.enqueue(async () => {
      const last = this.state.jobs[this.state.jobs.length - 1];
      try {
        const page = last ? await this.readPage(last.id) : [];
        this.patch((state) => ({ ...appendPage(state.jobs, page), loadingMore: false }));
      } catch (error) {
        this.patch({ loadingMore: false });
        this.listFailed(error);
      }
    });
  }

  private async readPage(before: string): Promise<HistoryJob[]> {
    const answer = await this.deps.call<{ jobs?: HistoryJob[] | null }>(SERVICE, 'ListJobs', PAGE_SIZE, before);
    return Array.isArray(answer?.jobs) ? answer.jobs : [];
  }

  private listFailed(error: unknown): void {
    if (isJournalOff(error)) {
      this.patch({ loaded: true, off: true, error: null, jobs: [], complete: true });
      return;
    }
    console.warn('reading the job history failed', error);
    this.patch({ loaded: true, error: this.deps.t('history.failed.list', { error: errorText(error, this.deps.language()) }) });
  }

  /** Opens a job: its tasks are read. Selecting the open job again reads it again. */
  select(id: string): Promise<void> {
    this.patch((state) => ({ selectedId: id, detailError: null, detail: state.detail?.id === id ? state.detail : null }));
    return this.readDetail(id);
  }

  close(): void {
    this.detailRead++;
    this.patch({ selectedId: null, detail: null, detailError: null });
  }

  private async readDetail(id: string): Promise<void> {
    const read = ++this.detailRead;
    try {
      const detail = await this.deps.call<HistoryJobDetail>(SERVICE, 'GetJob', id);
      if (read !== this.detailRead) return;
      const tasks = Array.isArray(detail?.tasks) ? detail.tasks : [];
      this.patch({ detail: { ...detail, tasks }, detailError: null, loadingTasks: false });
    } catch (error) {
      if (read !== this.detailRead) return;
      console.warn(`reading job ${id} failed`, error);
      this.patch({ detail: null, detailError: this.deps.t('history.failed.detail', { error: errorText(error, this.deps.language()) }) });
    }
  }

  /** Reads the next page of the open job's tasks and adds it to those shown. */
  async moreTasks(): Promise<void> {
    const detail = this.state.detail;
    const offset = detail?.next_offset;
    if (!detail || typeof offset !== 'number' || this.state.loadingTasks) return;
    const read = this.detailRead;
    this.patch({ loadingTasks: true });
    try {
      const page = await this.deps.call<HistoryJobDetail>(SERVICE, 'GetJob', detail.id, offset, TASK_PAGE_SIZE);
      if (read !== this.detailRead) return;
      const tasks = Array.isArray(page?.tasks) ? page.tasks : [];
      const next = page?.next_offset;
      this.patch((state) =>
        state.detail?.id === detail.id
          ? {
              detail: {
                ...state.detail,
                tasks: [...state.detail.tasks, ...tasks],
                task_total: typeof page?.task_total === 'number' ? page.task_total : state.detail.task_total,
                // A page that does not move on ends the reading rather than asking for it again.
                next_offset: typeof next === 'number' && next > offset ? next : null,
              },
              detailError: null,
            }
          : {},
      );
    } catch (error) {
      if (read !== this.detailRead) return;
      console.warn(`reading more tasks of job ${detail.id} failed`, error);
      this.patch({ detailError: this.deps.t('history.failed.detail', { error: errorText(error, this.deps.language()) }) });
    } finally {
      if (read === this.detailRead) this.patch({ loadingTasks: false });
    }
  }

  /** Resume, Retry failed or Run again on `job`; then the list and the open job are read again. */
  async act(action: JobAction, job: HistoryJob): Promise<void> {
    if (this.state.acting) return;
    this.patch({ acting: true });
    try {
      await startJobAction(action, job, this.deps, this.navigate);
    } finally {
      this.patch({ acting: false });
    }
    await this.afterChange(job.id);
  }

  /** Removes `job` from the history; its result files stay. */
  async remove(job: HistoryJob): Promise<void> {
    if (this.state.acting) return;
    this.patch({ acting: true });
    try {
      await this.deps.call<null>(SERVICE, 'DeleteJob', job.id);
      this.detailRead++;
      this.patch((state) => ({
        jobs: state.jobs.filter((listed) => listed.id !== job.id),
        ...(state.selectedId === job.id ? { selectedId: null, detail: null, detailError: null } : {}),
      }));
      this.deps.notify('success', this.deps.t('history.deleted'));
    } catch (error) {
      this.deps.notify('error', this.deps.t('history.failed.remove', { error: errorText(error, this.deps.language()) }));
    } finally {
      this.patch({ acting: false });
    }
    await this.afterChange(job.id);
  }

  private async afterChange(id: string): Promise<void> {
    this.afterAction();
    const reads = [this.refresh()];
    if (this.state.selectedId === id) reads.push(this.readDetail(id));
    await Promise.all(reads);
  }
}

export interface InterruptedState {
  /** Interrupted jobs, newest first; empty while none (or the journal is off). */
  jobs: HistoryJob[];
  acting: boolean;
}

/** The jobs that were running when the program ended, for the banner at start. Nothing resumes on its own. */
export class InterruptedJobs {
  readonly store: Store<InterruptedState> = createStore<InterruptedState>({ jobs: [], acting: false });
  afterAction: () => void = () => undefined;
  navigate?: (tab: TabId) => void;
  private read = 0;

  constructor(private readonly deps: HistoryDeps = defaultHistoryDeps) {}

  get state(): InterruptedState {
    return this.store.get();
  }

  async load(): Promise<void> {
    const read = ++this.read;
    let jobs: HistoryJob[] = [];
    try {
      const answer = await this.deps.call<{ jobs?: HistoryJob[] | null }>(SERVICE, 'GetInterruptedJobs');
      jobs = Array.isArray(answer?.jobs) ? answer.jobs : [];
    } catch (error) {
      // No journal, no banner; any other failure only costs the banner too.
      if (!isJournalOff(error)) console.warn('reading the interrupted jobs failed', error);
    }
    if (read === this.read) this.store.set((state) => ({ ...state, jobs }));
  }

  resume(job: HistoryJob): Promise<void> {
    return this.acting(async () => {
      await startJobAction('resume', job, this.deps, this.navigate);
    });
  }

  /** The job becomes cancelled; it stays in the history, where it can still be resumed. */
  discard(job: HistoryJob): Promise<void> {
    return this.acting(async () => {
      try {
        await this.deps.call<null>(SERVICE, 'DiscardJob', job.id);
      } catch (error) {
        this.deps.notify('error', this.deps.t('history.failed.discard', { error: errorText(error, this.deps.language()) }));
      }
    });
  }

  private async acting(run: () => Promise<void>): Promise<void> {
    if (this.state.acting) return;
    this.store.set((state) => ({ ...state, acting: true }));
    try {
      await run();
    } finally {
      this.store.set((state) => ({ ...state, acting: false }));
    }
    this.afterAction();
    await this.load();
  }
}
