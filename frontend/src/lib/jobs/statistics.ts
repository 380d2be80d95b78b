import type { Job } from './types';

export interface JobStatistics {
  total: number;
  completed: number;
  success: number;
  failed: number;
  elapsedMs: number;
  /** Estimated time still needed; 0 while nothing is completed. */
  remainingMs: number;
}

export const NO_STATISTICS: JobStatistics = { total: 0, completed: 0, success: 0, failed: 0, elapsedMs: 0, remainingMs: 0 };

/**
 * The time a job still needs at the pace so far: elapsed ÷ (completed ÷ total) − elapsed, never
 * below 0, and 0 while nothing is completed (no pace to go by).
 */
export function remainingMs(elapsedMs: number, completed: number, total: number): number {
  if (completed <= 0 || total <= 0) return 0;
  return Math.max(0, elapsedMs / (completed / total) - elapsedMs);
}

export function jobStatistics(job: Job | null | undefined): JobStatistics {
  const stats = job?.statistics;
  if (!job || !stats) return NO_STATISTICS;
  const total = stats.total_tasks ?? 0;
  const completed = stats.completed_tasks ?? 0;
  const elapsedMs = (stats.elapsed_time ?? 0) / 1_000_000;
  return {
    total,
    completed,
    success: stats.success_tasks ?? 0,
    failed: stats.failed_tasks ?? 0,
    elapsedMs,
    remainingMs: remainingMs(elapsedMs, completed, total),
  };
}

/** The tasks of a job that failed. */
export function failedTasks(job: Job | null | undefined) {
  return (job?.tasks ?? []).filter((task) => task.status === 'failed');
}
