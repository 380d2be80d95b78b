import { describe, expect, it } from 'vitest';
import { jobStatistics, remainingMs } from './statistics';

describe('remainingMs', () => {
  it.each([
    ['4 of 10 after 20 s', 20_000, 4, 10, 30_000],
    ['half done', 10_000, 5, 10, 10_000],
    ['all done', 10_000, 10, 10, 0],
    ['nothing completed yet', 10_000, 0, 10, 0],
    ['no tasks', 10_000, 0, 0, 0],
    ['more completed than total never goes below 0', 10_000, 12, 10, 0],
  ])('%s', (_what, elapsed, completed, total, expected) => {
    expect(remainingMs(elapsed, completed, total)).toBeCloseTo(expected, 6);
  });
});

describe('jobStatistics', () => {
  it('reads the counts and turns nanoseconds into milliseconds', () => {
    const job = {
      id: 'j',
      type: 'image_generation',
      status: 'running',
      statistics: { total_tasks: 10, completed_tasks: 4, success_tasks: 3, failed_tasks: 1, elapsed_time: 20_000_000_000 },
    };
    expect(jobStatistics(job)).toEqual({ total: 10, completed: 4, success: 3, failed: 1, elapsedMs: 20_000, remainingMs: 30_000 });
  });

  it.each([null, { id: 'j', type: 'x', status: 'running' }])('is all zero without a job or statistics (%j)', (job) => {
    expect(jobStatistics(job)).toEqual({ total: 0, completed: 0, success: 0, failed: 0, elapsedMs: 0, remainingMs: 0 });
  });
});
