import type { JobRecord, JobTaskRecord } from './types';

// The figures and texts of the job progress panel, from a job snapshot.

export interface JobFigures {
  total: number;
  completed: number;
  success: number;
  failed: number;
  /** Whole percent of completed tasks; 0 while the job has no tasks. */
  percent: number;
  elapsedMs: number;
  /** Estimated time left; null while nothing is completed. */
  remainingMs: number | null;
}

const NS_PER_MS = 1_000_000;

export function jobFigures(job: JobRecord | null | undefined): JobFigures {
  const stats = job?.statistics ?? {};
  const total = count(stats.total_tasks);
  const completed = count(stats.completed_tasks);
  const elapsedMs = count(stats.elapsed_time) / NS_PER_MS;
  return {
    total,
    completed,
    success: count(stats.success_tasks),
    failed: count(stats.failed_tasks),
    percent: total > 0 ? Math.round((completed / total) * 100) : 0,
    elapsedMs,
    remainingMs: completed > 0 && total > 0 ? Math.max(0, elapsedMs / (completed / total) - elapsedMs) : null,
  };
}

function count(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

export const JOB_TITLE_KEYS: Record<string, string> = {
  image_generation: 'tasks.imageGeneration',
  image_processing: 'tasks.imageProcessing',
  prompt_generation: 'tasks.promptGeneration',
};

export function jobTitleKey(type: string): string {
  return JOB_TITLE_KEYS[type] ?? 'tasks.job';
}

export type StatusIcon = 'completed' | 'cancelled' | 'failed' | 'running' | 'waiting';

export function statusIcon(status: string): StatusIcon {
  return status === 'completed' || status === 'cancelled' || status === 'failed' || status === 'running' ? status : 'waiting';
}

/** The status badge text, capitalised for the screen. */
export function capitalise(text: string): string {
  return text ? text[0].toLocaleUpperCase() + text.slice(1) : text;
}

export function failedTasks(job: JobRecord | null | undefined): JobTaskRecord[] {
  return (job?.tasks ?? []).filter((task) => task?.status === 'failed');
}

/** One line of the failed-task list. */
export interface FailedItem {
  key: string;
  /** null when no title is known ("Unknown task"). */
  title: string | null;
  /** The back end's error text; "" when it gave none. */
  error: string;
}

/** The lines the failed-task list shows, and how many failed in all. */
export interface FailedList {
  items: FailedItem[];
  total: number;
}

/** The most lines the failed-task list shows: a job may hold thousands of failures. */
export const FAILED_LIST_SHOWN = 100;

/** A failure as a form's follower keeps it (the follower's `failedMap` entries). */
export interface FailedEntryLike {
  taskIndex: number;
  error: string;
  /** The line's title when the form knows it better than by a file name (a prompt's input text). */
  title?: string;
  task?: { client_settings?: { filename_prefix?: string } } | undefined;
  recorded?: { client_settings?: { filename_prefix?: string } } | undefined;
}

/**
 * The first `shown` failures the follower recorded, titled by the file-name prefix they were sent
 * with, else by the job's own record of the task (a job small enough to carry its tasks). The cost
 * is bounded by `shown` and the job's task list, not by the number of failures.
 */
export function failedListOfEntries(
  entries: ReadonlyMap<number, FailedEntryLike>,
  job: JobRecord | null | undefined,
  shown = FAILED_LIST_SHOWN,
): FailedList {
  const items: FailedItem[] = [];
  let records: Map<number, JobTaskRecord> | null = null;
  for (const entry of entries.values()) {
    if (items.length >= shown) break;
    const sent = entry.title ?? entry.task?.client_settings?.filename_prefix ?? entry.recorded?.client_settings?.filename_prefix;
    let title: string | null = typeof sent === 'string' && sent !== '' ? sent : null;
    if (title === null && Array.isArray(job?.tasks)) {
      records ??= new Map(job.tasks.map((task) => [task?.task_index ?? task?.data?.client_settings?.task_index ?? -1, task]));
      const record = records.get(entry.taskIndex);
      if (record) title = failedTaskTitle(record, job.type);
    }
    items.push({ key: String(entry.taskIndex), title, error: entry.error });
  }
  return { items, total: entries.size };
}

/** The first `shown` failed tasks of a job's own task list (a job small enough to carry it). */
export function failedListOfJob(job: JobRecord | null | undefined, shown = FAILED_LIST_SHOWN): FailedList {
  const failed = failedTasks(job);
  return {
    items: failed.slice(0, shown).map((task, index) => ({ key: task.id || String(index), title: failedTaskTitle(task, job?.type ?? ''), error: task.error ?? '' })),
    total: failed.length,
  };
}

export const PROMPT_TITLE_CHARS = 50;

/** A prompt job's input text as a line's title: its first 50 characters. */
export function promptTitle(input: string): string {
  const chars = Array.from(input);
  return chars.length > PROMPT_TITLE_CHARS ? `${chars.slice(0, PROMPT_TITLE_CHARS).join('')}...` : input;
}

/**
 * The title of a failed task: the input text for prompt jobs (cut to 50 characters), else the
 * task's file-name prefix, else its id; null when none is known ("Unknown task").
 */
export function failedTaskTitle(task: JobTaskRecord, jobType: string): string | null {
  if (jobType === 'prompt_generation') {
    const input = task.data?.input_text;
    if (typeof input === 'string' && input !== '') return promptTitle(input);
  } else {
    const prefix = task.data?.client_settings?.filename_prefix;
    if (typeof prefix === 'string' && prefix !== '') return prefix;
  }
  return typeof task.id === 'string' && task.id !== '' ? task.id : null;
}

/** The retry button is offered for an ended job with failures, when the follower may retry. */
export function showRetry(job: JobRecord, canRetry: boolean, retryOffered: boolean): boolean {
  return retryOffered && canRetry && (job.status === 'completed' || job.status === 'cancelled') && count(job.statistics?.failed_tasks) > 0;
}

export function showCancel(job: JobRecord, busy: boolean): boolean {
  return busy && job.status === 'running';
}

export type FailedListLabel = 'tasks.viewFailedTasks' | 'tasks.viewFailedTasksLive' | 'tasks.viewFailedTasksCancelled';

export function failedListLabel(status: string): FailedListLabel {
  if (status === 'running') return 'tasks.viewFailedTasksLive';
  if (status === 'cancelled') return 'tasks.viewFailedTasksCancelled';
  return 'tasks.viewFailedTasks';
}

export interface JobSummary {
  key: 'tasks.completionSummary' | 'tasks.cancellationSummary' | 'tasks.failedSummary';
  values: Record<string, number>;
  tone: 'plain' | 'warning' | 'danger';
}

export function jobSummary(job: JobRecord): JobSummary | null {
  const f = jobFigures(job);
  switch (job.status) {
    case 'completed':
      return { key: 'tasks.completionSummary', values: { successful: f.success, failed: f.failed }, tone: 'plain' };
    case 'cancelled':
      return { key: 'tasks.cancellationSummary', values: { completed: f.completed, failed: f.failed, total: f.total }, tone: 'warning' };
    case 'failed':
      return { key: 'tasks.failedSummary', values: { completed: f.completed, failed: f.failed, total: f.total }, tone: 'danger' };
    default:
      return null;
  }
}

/** Reasons the back end gives for a job's wait that have texts of their own. */
const WAIT_REASON_KEYS: Readonly<Record<string, string>> = { 'rate limited': 'tasks.waitReason.rateLimited' };

/** "Waiting for the service until 14:05:12 — rate limited", in the page's language. */
export function waitingText(
  waiting: { until: string; reason: string },
  t: (key: string, values?: Record<string, unknown>) => string,
  language: string,
): string {
  const time = new Date(waiting.until).toLocaleTimeString(language, { hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: false });
  const key = WAIT_REASON_KEYS[waiting.reason];
  return t('tasks.waitingForService', { time, reason: key ? t(key) : waiting.reason });
}
