// What a history row, the detail and the banner say about a job, and which actions it offers.
import { formatDuration } from '@/features/media/format';
import type { TabId } from '@/app/tabs';
import type { HistoryJob, HistoryJobDetail, HistoryTask } from './types';

type Translate = (key: string, values?: Record<string, unknown>) => string;

const KINDS = new Set(['image_generation', 'image_processing', 'video_generation', 'prompt_generation']);

/** The message key of a job's kind; an unknown kind reads as a plain "Job". */
export function kindKey(type: string): string {
  return KINDS.has(type) ? `history.kinds.${type}` : 'history.kinds.other';
}

/** The tab whose form shows the progress of a job of this kind. */
export function kindTab(type: string): TabId | null {
  switch (type) {
    case 'image_generation':
      return 'google_generator';
    case 'image_processing':
      return 'google_transform';
    case 'video_generation':
      return 'google_video';
    case 'prompt_generation':
      return 'prompt_generator';
    default:
      return null;
  }
}

/** A job's status (or a task's, with `of` "taskStatus") as the table names it; an unknown one shows as sent. */
export function statusText(t: Translate, status: string, of: 'status' | 'taskStatus' = 'status'): string {
  const key = `history.${of}.${status}`;
  const text = t(key);
  return text === key ? status : text;
}

/** A count as the language writes it: "1,000" in English, "1 000" in Russian. */
export function formatCount(value: number, language: string): string {
  return new Intl.NumberFormat(language).format(Number.isFinite(value) ? value : 0);
}

/** The start time in the language's date and time form; "" when it cannot be read. */
export function formatStart(startedAt: string, language: string, timeZone?: string): string {
  const time = Date.parse(startedAt);
  if (Number.isNaN(time)) return '';
  return new Intl.DateTimeFormat(language, { dateStyle: 'medium', timeStyle: 'short', timeZone }).format(time);
}

/** How long the job ran, or what it is doing instead when it has no end. */
export function durationText(job: HistoryJob, t: Translate): string {
  const start = Date.parse(job.started_at);
  const end = job.ended_at ? Date.parse(job.ended_at) : Number.NaN;
  if (Number.isNaN(start) || Number.isNaN(end)) return statusText(t, job.status === 'interrupted' ? 'interrupted' : 'running');
  return formatDuration(end - start, { hours: t('tasks.hours'), minutes: t('tasks.minutes'), seconds: t('tasks.seconds') });
}

/** Tasks that reached an end, good or bad: the banner's "done". */
export function doneCount(job: HistoryJob): number {
  return (job.succeeded_tasks ?? 0) + (job.failed_tasks ?? 0);
}

/** "Interrupted: 734 of 1,000 done", plural-correct for the done tasks in the page's language. */
export function interruptedText(job: HistoryJob, t: Translate, language: string): string {
  const done = doneCount(job);
  return t('history.banner.progress', { count: done, done: formatCount(done, language), total: formatCount(job.total_tasks, language) });
}

/** The prompt cut to `limit` characters, with "…" when longer; whitespace runs read as one space. */
export function shortPrompt(prompt: string | undefined, limit = 80): string {
  const chars = Array.from((prompt ?? '').replace(/\s+/g, ' ').trim());
  return chars.length > limit ? `${chars.slice(0, limit - 1).join('')}…` : chars.join('');
}

export interface JobActions {
  resume: boolean;
  retryFailed: boolean;
  runAgain: boolean;
  remove: boolean;
}

/**
 * What the detail offers for a job. Resume also takes up cancelled tasks, so a discarded or
 * cancelled job can be resumed. A running job is the service's to finish: nothing may be started
 * from it, and it may not leave the history while it runs.
 */
export function jobActions(job: HistoryJob | null | undefined): JobActions {
  if (!job) return { resume: false, retryFailed: false, runAgain: false, remove: false };
  const running = job.status === 'running';
  return {
    resume: !running && (job.unfinished_tasks > 0 || job.cancelled_tasks > 0),
    retryFailed: !running && job.failed_tasks > 0,
    runAgain: !running && job.total_tasks > 0,
    remove: !running,
  };
}

/** The file name of a task's result, for jobs whose results are files; null when it has none. */
export function resultName(task: HistoryTask, type: string): string | null {
  if (type === 'prompt_generation' || !task.file_path) return null;
  const parts = task.file_path.split(/[\\/]/);
  return parts[parts.length - 1] || null;
}

/** The generated prompt of a prompt generation task (it stands where other jobs keep a path). */
export function generatedPrompt(task: HistoryTask, type: string): string | null {
  return type === 'prompt_generation' && task.file_path ? task.file_path : null;
}

/** "Show more (1,500 more tasks)"; without the job's task count, "Show more". */
export function moreTasksText(detail: Pick<HistoryJobDetail, 'tasks' | 'task_total'>, t: Translate, language: string): string {
  const rest = typeof detail.task_total === 'number' ? detail.task_total - detail.tasks.length : 0;
  return rest > 0 ? t('history.detail.showMoreCount', { count: rest, shown: formatCount(rest, language) }) : t('history.detail.showMore');
}
