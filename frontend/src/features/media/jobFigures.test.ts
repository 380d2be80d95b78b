import { describe, expect, it } from 'vitest';
import {
  capitalise,
  failedListLabel,
  failedTasks,
  failedTaskTitle,
  jobFigures,
  jobSummary,
  jobTitleKey,
  showCancel,
  showRetry,
  statusIcon,
} from './jobFigures';
import type { JobRecord, JobTaskRecord } from './types';

const S = 1_000_000_000;

function job(status: string, stats: Partial<NonNullable<JobRecord['statistics']>> = {}, type = 'image_generation'): JobRecord {
  return {
    id: 'j',
    type,
    status,
    tasks: [],
    statistics: { total_tasks: 10, completed_tasks: 4, success_tasks: 3, failed_tasks: 1, elapsed_time: 20 * S, ...stats },
  };
}

describe('jobFigures', () => {
  it.each([
    {
      what: '4 of 10 after 20 s',
      stats: {},
      expected: { total: 10, completed: 4, success: 3, failed: 1, percent: 40, elapsedMs: 20_000, remainingMs: 30_000 },
    },
    {
      what: 'nothing completed: no estimate',
      stats: { completed_tasks: 0, success_tasks: 0, failed_tasks: 0, elapsed_time: 5 * S },
      expected: { total: 10, completed: 0, success: 0, failed: 0, percent: 0, elapsedMs: 5000, remainingMs: null },
    },
    {
      what: 'all completed: nothing left',
      stats: { completed_tasks: 10, success_tasks: 10, failed_tasks: 0 },
      expected: { total: 10, completed: 10, success: 10, failed: 0, percent: 100, elapsedMs: 20_000, remainingMs: 0 },
    },
    {
      what: 'percent rounds to a whole number',
      stats: { total_tasks: 3, completed_tasks: 2, elapsed_time: 0 },
      expected: { total: 3, completed: 2, success: 3, failed: 1, percent: 67, elapsedMs: 0, remainingMs: 0 },
    },
    {
      what: 'no tasks',
      stats: { total_tasks: 0, completed_tasks: 0, success_tasks: 0, failed_tasks: 0, elapsed_time: 0 },
      expected: { total: 0, completed: 0, success: 0, failed: 0, percent: 0, elapsedMs: 0, remainingMs: null },
    },
  ])('$what', ({ stats, expected }) => {
    expect(jobFigures(job('running', stats))).toEqual(expected);
  });

  it('is all zero without a job or statistics', () => {
    const zero = { total: 0, completed: 0, success: 0, failed: 0, percent: 0, elapsedMs: 0, remainingMs: null };
    expect(jobFigures(null)).toEqual(zero);
    expect(jobFigures({ id: 'x', type: 't', status: 'running', statistics: null })).toEqual(zero);
  });
});

describe('labels', () => {
  it.each([
    ['image_generation', 'tasks.imageGeneration'],
    ['image_processing', 'tasks.imageProcessing'],
    ['prompt_generation', 'tasks.promptGeneration'],
    ['video_generation', 'tasks.job'],
    ['', 'tasks.job'],
  ])('a %s job is titled %s', (type, key) => {
    expect(jobTitleKey(type)).toBe(key);
  });

  it.each([
    ['completed', 'completed'],
    ['cancelled', 'cancelled'],
    ['failed', 'failed'],
    ['running', 'running'],
    ['pending', 'waiting'],
    ['whatever', 'waiting'],
  ])('status %s has the %s icon', (status, icon) => {
    expect(statusIcon(status)).toBe(icon);
  });

  it.each([
    ['running', 'tasks.viewFailedTasksLive'],
    ['cancelled', 'tasks.viewFailedTasksCancelled'],
    ['completed', 'tasks.viewFailedTasks'],
    ['failed', 'tasks.viewFailedTasks'],
  ])('the failed list of a %s job reads %s', (status, key) => {
    expect(failedListLabel(status)).toBe(key);
  });

  it.each([
    ['running', 'Running'],
    ['запущено', 'Запущено'],
    ['', ''],
  ])('%j capitalises to %j', (text, shown) => {
    expect(capitalise(text)).toBe(shown);
  });
});

describe('buttons', () => {
  it.each([
    { what: 'completed with failures', status: 'completed', failed: 2, canRetry: true, offered: true, shown: true },
    { what: 'cancelled with failures', status: 'cancelled', failed: 1, canRetry: true, offered: true, shown: true },
    { what: 'still running', status: 'running', failed: 2, canRetry: true, offered: true, shown: false },
    { what: 'no failures', status: 'completed', failed: 0, canRetry: true, offered: true, shown: false },
    { what: 'the follower cannot retry', status: 'completed', failed: 2, canRetry: false, offered: true, shown: false },
    { what: 'no retry button offered', status: 'completed', failed: 2, canRetry: true, offered: false, shown: false },
  ])('retry: $what → $shown', ({ status, failed, canRetry, offered, shown }) => {
    expect(showRetry(job(status, { failed_tasks: failed }), canRetry, offered)).toBe(shown);
  });

  it.each([
    ['running', true, true],
    ['running', false, false],
    ['completed', true, false],
  ])('cancel for a %s job with busy %s → %s', (status, busy, shown) => {
    expect(showCancel(job(status), busy)).toBe(shown);
  });
});

describe('summary', () => {
  it.each([
    ['completed', { key: 'tasks.completionSummary', values: { successful: 3, failed: 1 }, tone: 'plain' }],
    ['cancelled', { key: 'tasks.cancellationSummary', values: { completed: 4, failed: 1, total: 10 }, tone: 'warning' }],
    ['failed', { key: 'tasks.failedSummary', values: { completed: 4, failed: 1, total: 10 }, tone: 'danger' }],
    ['running', null],
  ])('a %s job', (status, summary) => {
    expect(jobSummary(job(status))).toEqual(summary);
  });
});

describe('failed tasks', () => {
  const tasks: JobTaskRecord[] = [
    { id: 'j-0', status: 'completed' },
    { id: 'j-1', status: 'failed', data: { client_settings: { filename_prefix: 'fox_2' } }, error: 'boom' },
    { id: 'j-2', status: 'pending' },
    { id: 'j-3', status: 'failed' },
  ];
  it('lists only tasks whose status is failed', () => {
    expect(failedTasks({ ...job('completed'), tasks }).map((task) => task.id)).toEqual(['j-1', 'j-3']);
    expect(failedTasks({ ...job('completed'), tasks: null })).toEqual([]);
  });

  const long = 'x'.repeat(60);
  it.each<[string, JobTaskRecord, string, string | null]>([
    ['the file-name prefix', { id: 't-1', status: 'failed', data: { client_settings: { filename_prefix: 'fox_2' } } }, 'image_generation', 'fox_2'],
    ['the id without a prefix', { id: 't-1', status: 'failed', data: { client_settings: { filename_prefix: '' } } }, 'video_generation', 't-1'],
    ['the id without data', { id: 't-1', status: 'failed', data: null }, 'image_processing', 't-1'],
    ['unknown without prefix and id', { id: '', status: 'failed' }, 'image_generation', null],
    ['the input text of a prompt task', { id: 't-1', status: 'failed', data: { input_text: 'a cat on a roof' } }, 'prompt_generation', 'a cat on a roof'],
    ['a long input text, cut', { id: 't-1', status: 'failed', data: { input_text: long } }, 'prompt_generation', `${'x'.repeat(50)}...`],
    ['the id of a prompt task without text', { id: 't-1', status: 'failed', data: { input_text: '' } }, 'prompt_generation', 't-1'],
    ['not the prefix for a prompt task', { id: 't-1', status: 'failed', data: { client_settings: { filename_prefix: 'p' } } }, 'prompt_generation', 't-1'],
  ])('title from %s', (_what, task, type, title) => {
    expect(failedTaskTitle(task, type)).toBe(title);
  });
});
