// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { Job } from '@/lib/jobs/types';
import { JobProgress, type JobProgressProps } from './JobProgress';
import type { IndexedTask } from '@/lib/jobs/types';

vi.mock('@/bridge', () => ({ call: vi.fn(async () => undefined), onEvent: () => () => undefined }));

// The status badge sits in the panel's header: its renders tell whether a report re-rendered the header.
const badgeRenders = vi.hoisted(() => ({ count: 0 }));
vi.mock('@/components/ui', async (original) => {
  const ui = await original<typeof import('@/components/ui')>();
  return {
    ...ui,
    Badge: (props: Parameters<typeof ui.Badge>[0]) => {
      badgeRenders.count += 1;
      return ui.Badge(props);
    },
  };
});

const { FormJobPanel } = await import('@/components/forms/form-job-panel');
const { JobFollower } = await import('@/lib/jobs/follower');

const S = 1_000_000_000;

function job(status: string, extra: Partial<Job> = {}, stats: Partial<NonNullable<Job['statistics']>> = {}): Job {
  return {
    id: 'j1',
    type: 'image_generation',
    status,
    tasks: [],
    statistics: { total_tasks: 10, completed_tasks: 4, success_tasks: 3, failed_tasks: 1, elapsed_time: 20 * S, ...stats },
    ...extra,
  };
}

function show(props: Partial<JobProgressProps> & { job: Job | null }) {
  return render(<JobProgress busy={false} canRetry={false} {...props} />);
}

const text = (id: string) => screen.queryByTestId(id)?.textContent ?? null;

afterEach(cleanup);

describe('JobProgress', () => {
  it('shows nothing without a job', () => {
    const { container } = show({ job: null });
    expect(container.innerHTML).toBe('');
  });

  it('shows the running figures: count, percent, elapsed and remaining time', () => {
    show({ job: job('running'), busy: true });
    expect(text('job-title')).toBe('Image Generation');
    expect(text('job-status')).toBe('Running');
    expect(text('job-count')).toBe('4/10');
    expect(text('job-percent')).toBe('40%');
    expect(text('job-success')).toBe('3');
    expect(text('job-failed')).toBe('1');
    expect(text('job-elapsed')).toBe('20s');
    expect(text('job-remaining')).toBe('~30s left');
    expect(text('job-summary')).toBeNull();
  });

  it('says until when a running job waits for the service, and drops the line once that time has come', async () => {
    vi.useFakeTimers();
    try {
      vi.setSystemTime(new Date('2026-12-17T14:05:00Z'));
      const waiting = { until: '2026-12-17T14:05:12Z', reason: 'rate limited' };
      const { rerender } = show({ job: job('running'), busy: true, waiting });
      const time = new Date(waiting.until).toLocaleTimeString('en', { hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: false });
      expect(text('job-waiting')).toBe(`Waiting for the service until ${time} — rate limited`);
      rerender(<JobProgress busy={false} canRetry={false} job={job('completed')} waiting={waiting} />);
      expect(text('job-waiting')).toBeNull();
      rerender(<JobProgress busy canRetry={false} job={job('running')} waiting={waiting} />);
      await act(async () => void vi.advanceTimersByTime(12_100));
      expect(text('job-waiting')).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it.each([
    { status: 'completed', summary: 'Completed: 3 successful, 1 failed' },
    { status: 'cancelled', summary: 'Cancelled: 4 completed, 1 failed out of 10 total' },
    { status: 'failed', summary: 'Job failed: 4 completed, 1 failed out of 10 total' },
  ])('sums up a $status job without running figures', ({ status, summary }) => {
    show({ job: job(status) });
    expect(text('job-summary')).toBe(summary);
    expect(text('job-count')).toBeNull();
    expect(text('job-remaining')).toBeNull();
    expect(text('job-status')).toBe(status[0].toUpperCase() + status.slice(1));
  });

  it.each([
    ['image_processing', 'Image Transform'],
    ['prompt_generation', 'Prompt Generation'],
    ['video_generation', 'Job'],
  ])('titles a %s job %s', (type, title) => {
    show({ job: job('running', { type }) });
    expect(text('job-title')).toBe(title);
  });

  it.each([
    ['running', 'Running'],
    ['pending', 'Pending'],
  ])('names the %s status %s', (status, shown) => {
    show({ job: job(status) });
    expect(text('job-status')).toBe(shown);
  });

  it('gives no estimate while nothing is completed', () => {
    show({ job: job('running', {}, { completed_tasks: 0, success_tasks: 0, failed_tasks: 0, elapsed_time: 3 * S }) });
    expect(text('job-elapsed')).toBe('3s');
    expect(text('job-remaining')).toBeNull();
  });

  it.each([
    { what: 'cancel while busy and running', status: 'running', busy: true, canRetry: false, retryOffered: true, cancel: true, retry: false },
    { what: 'nothing while running but not busy', status: 'running', busy: false, canRetry: false, retryOffered: true, cancel: false, retry: false },
    { what: 'retry after a completed job with failures', status: 'completed', busy: false, canRetry: true, retryOffered: true, cancel: false, retry: true },
    { what: 'no retry where the form offers none', status: 'completed', busy: false, canRetry: true, retryOffered: false, cancel: false, retry: false },
    { what: 'no retry when the follower cannot', status: 'cancelled', busy: false, canRetry: false, retryOffered: true, cancel: false, retry: false },
  ])('buttons: $what', ({ status, busy, canRetry, retryOffered, cancel, retry }) => {
    const onCancel = vi.fn();
    const onRetry = vi.fn();
    show({ job: job(status), busy, canRetry, showRetryButton: retryOffered, onCancel, onRetry });
    expect(screen.queryByTestId('job-cancel') !== null).toBe(cancel);
    expect(screen.queryByTestId('job-retry') !== null).toBe(retry);
    if (cancel) {
      expect(screen.getByRole('button', { name: 'Cancel job' })).toBe(screen.getByTestId('job-cancel'));
      fireEvent.click(screen.getByTestId('job-cancel'));
      expect(onCancel).toHaveBeenCalledTimes(1);
    }
    if (retry) {
      expect(text('job-retry')).toBe('(1)');
      expect(screen.getByRole('button', { name: 'Retry 1 failed task' })).toBe(screen.getByTestId('job-retry'));
      fireEvent.click(screen.getByTestId('job-retry'));
      expect(onRetry).toHaveBeenCalledTimes(1);
    }
  });

  const tasks: Job['tasks'] = [
    { id: 'j1-0', status: 'completed' },
    { id: 'j1-1', status: 'failed', data: { client_settings: { filename_prefix: 'fox_2' } }, error: 'quota exceeded' },
    {
      id: 'j1-2',
      status: 'failed',
      data: { client_settings: { filename_prefix: '' } },
      error: JSON.stringify({ error: 'content blocked', translations: { ru: 'контент заблокирован' } }),
    },
    { id: '', status: 'failed', data: null },
  ];

  it.each([
    { status: 'completed', label: 'View failed tasks (3)' },
    { status: 'running', label: 'View failed tasks (3) - Live' },
    { status: 'cancelled', label: 'View failed tasks (3) - Cancelled' },
  ])('lists the failed tasks of a $status job behind a closed toggle', ({ status, label }) => {
    show({ job: job(status, { tasks }) });
    expect(text('job-failed-toggle')).toBe(label);
    expect(screen.queryByTestId('job-failed-list')).toBeNull();
    fireEvent.click(screen.getByTestId('job-failed-toggle'));
    const items = [...screen.getByTestId('job-failed-list').querySelectorAll('li')].map((li) => [...li.children].map((el) => el.textContent));
    expect(items).toEqual([
      ['fox_2', 'quota exceeded'],
      ['j1-2', 'content blocked'],
      ['Unknown task', 'Unknown error'],
    ]);
  });

  it('has no failed-task toggle without failed tasks', () => {
    show({ job: job('completed', { tasks: [{ id: 'j1-0', status: 'completed' }] }) });
    expect(screen.queryByTestId('job-failed-toggle')).toBeNull();
  });

  it("lists the failures the form recorded for a job whose events carry no tasks, a bounded window of them", () => {
    const failed = new Map(
      Array.from({ length: 250 }, (_, i) => [i * 4, { taskIndex: i * 4, error: i === 1 ? '' : 'blocked', task: { client_settings: { filename_prefix: `p${i * 4}` } } }]),
    );
    // The first failure was read back after a reopen: the page knows it as the back end recorded it.
    failed.set(0, { taskIndex: 0, error: 'quota exceeded', task: undefined as never, recorded: { client_settings: { filename_prefix: 'rec0' } } } as never);
    show({ job: job('running', { tasks: undefined }, { total_tasks: 100_000, failed_tasks: 250 }), busy: true, failed });
    expect(text('job-failed-toggle')).toBe('View failed tasks (250) - Live');
    fireEvent.click(screen.getByTestId('job-failed-toggle'));
    const items = screen.getAllByTestId('job-failed-item').map((li) => [...li.children].map((el) => el.textContent));
    expect(items).toHaveLength(100);
    expect(items.slice(0, 2)).toEqual([
      ['rec0', 'quota exceeded'],
      ['p4', 'Unknown error'],
    ]);
    expect(items[99]).toEqual(['p396', 'blocked']);
    expect(text('job-failed-more')).toBe('...and 150 more failed tasks');
  });

  it("titles a recorded failure without its task by the job's own record of it", () => {
    const failed = new Map([[2, { taskIndex: 2, error: 'blocked' }]]);
    const tasks = [{ id: 'j1-2', status: 'failed', task_index: 2, data: { client_settings: { filename_prefix: 'fox_3' } } }];
    show({ job: job('completed', { tasks }), failed });
    fireEvent.click(screen.getByTestId('job-failed-toggle'));
    expect(screen.getAllByTestId('job-failed-item').map((li) => li.firstElementChild?.textContent)).toEqual(['fox_3']);
    expect(text('job-failed-more')).toBeNull();
  });
});

describe('FormJobPanel', () => {
  it("re-renders only the figures for a running job's progress reports, the header again when the job ends", () => {
    const follower = new JobFollower<IndexedTask>({
      jobType: 'image_generation',
      endpoint: '/api/generate',
      submit: { service: 'S', method: 'Submit' },
      cancel: { service: 'S', method: 'Cancel' },
      messages: { alreadyInProgress: 'a', failedToStart: 'b', failedToRetry: 'c', failedToCancel: 'd' },
    });
    const actions = { cancel: vi.fn(), retry: vi.fn() };
    const report = (completed: number, status = 'running') =>
      act(() => follower.store.set((state) => ({ ...state, busy: status === 'running', currentJob: job(status, {}, { completed_tasks: completed, success_tasks: completed, failed_tasks: 0 }) })));
    render(<FormJobPanel follower={follower} actions={{ ...actions }} />);
    report(1);
    const header = badgeRenders.count;
    for (let completed = 2; completed <= 6; completed++) report(completed);
    expect(text('job-count')).toBe('6/10');
    expect(text('job-success')).toBe('6');
    expect(badgeRenders.count).toBe(header);
    fireEvent.click(screen.getByTestId('job-cancel'));
    expect(actions.cancel).toHaveBeenCalledTimes(1);
    report(10, 'completed');
    expect(text('job-status')).toBe('Completed');
    expect(badgeRenders.count).toBe(header + 1);
  });
});
