import { describe, expect, it, vi } from 'vitest';
import { en } from '../i18n/messages/en';
import { translate } from '../i18n/translate';
import { JobFollower, type FollowerDeps, type Notice } from './follower';
import { batchVideoConfig, imageGenerationConfig, imageTransformConfig } from './presets';
import type { Job, JobEvent } from './types';

interface Task {
  client_settings: { task_index: number; filename_prefix: string };
  seed: number;
}

const task = (index: number, seed = 1): Task => ({ client_settings: { task_index: index, filename_prefix: `p${index}` }, seed });

function job(type: string, status = 'running', stats: Partial<NonNullable<Job['statistics']>> = {}): Job {
  return { id: `${type}-job`, type, status, tasks: [], statistics: { total_tasks: 6, completed_tasks: 0, success_tasks: 0, failed_tasks: 0, elapsed_time: 0, ...stats } };
}

function setup(config = imageGenerationConfig, bound: (tasks: unknown) => unknown = () => 'ok') {
  const notices: Notice[] = [];
  const call = vi.fn(async (_service: string, _method: string, ...args: unknown[]) => bound(args[0]));
  const deps: FollowerDeps = {
    call: call as never,
    fetch: vi.fn(async () => new Response('x', { status: 500 })) as never,
    token: () => null,
    log: () => undefined,
    notify: (notice) => notices.push(notice),
    t: (key, values) => translate(en, key, values),
    language: () => 'en',
    onEvent: () => () => undefined,
  };
  const follower = new JobFollower<Task>(config, deps);
  return { follower, notices, call };
}

const sent = (call: ReturnType<typeof vi.fn>) => call.mock.calls.filter(([, method]) => String(method).startsWith('Process')).map((c) => c[2]);

describe('JobFollower events', () => {
  it.each([
    ['job_started', 'image_generation', { busy: true, job: 'image_generation-job' }],
    ['job_started', 'image_processing', { busy: false, job: null }],
    ['job_started', 'video_generation', { busy: false, job: null }],
  ] as const)('%s of %s', (name, type, expected) => {
    const { follower } = setup();
    follower.handleEvent(name, { job: job(type) });
    expect({ busy: follower.state.busy, job: follower.state.currentJob?.id ?? null }).toEqual(expected);
  });

  it('leaves the form untouched by a job_progress of another job type', () => {
    const { follower } = setup();
    const own = job('image_generation');
    follower.handleEvent('job_started', { job: own });
    const before = follower.state;
    follower.handleEvent('job_progress', { job: job('image_processing', 'running', { completed_tasks: 5 }) });
    expect(follower.state).toBe(before);
  });

  it('takes the reported job on job_progress only while it follows one', () => {
    const { follower } = setup();
    follower.handleEvent('job_progress', { job: job('image_generation', 'running', { completed_tasks: 1 }) });
    expect(follower.state.currentJob).toBeNull();
    follower.handleEvent('job_started', { job: job('image_generation') });
    follower.handleEvent('job_progress', { job: job('image_generation', 'running', { completed_tasks: 2 }) });
    expect(follower.jobStatistics.completed).toBe(2);
  });

  it('records a failed task with the task as sent, and shows the form failure notice', async () => {
    const { follower, notices } = setup();
    await follower.start([task(0), task(1), task(2)]);
    follower.handleEvent('task_failed', { job: job('image_generation'), task_index: 1, error: '{"error":"blocked","translations":{"ru":"заблокировано"}}' });
    follower.handleEvent('task_failed', { job: job('image_generation'), task_index: 2, error: '' });
    follower.handleEvent('task_failed', { job: job('image_generation'), error: 'no index' });
    expect([...follower.state.failedMap.entries()]).toEqual([
      [1, { error: '{"error":"blocked","translations":{"ru":"заблокировано"}}', task: task(1), taskIndex: 1 }],
      [2, { error: 'Unknown error', task: task(2), taskIndex: 2 }],
    ]);
    expect(notices.map((n) => n.text)).toEqual(['Generation failed: blocked', 'Generation failed: Unknown error', 'Generation failed: no index']);
  });

  it.each([
    ['image generation, completed', imageGenerationConfig, 'job_completed', []],
    ['image generation, cancelled', imageGenerationConfig, 'job_cancelled', [{ kind: 'info', text: 'Generation cancelled' }]],
    ['transform, cancelled', imageTransformConfig, 'job_cancelled', [{ kind: 'info', text: 'Processing cancelled' }]],
    ['batch video, completed', batchVideoConfig, 'job_completed', [{ kind: 'success', text: 'Generation completed! 5/6 successful (13s)' }]],
  ] as const)('%s ends busy and shows its notice', (_what, config, name, expected) => {
    const { follower, notices } = setup(config);
    const type = config.jobType;
    follower.handleEvent('job_started', { job: job(type) });
    follower.handleEvent(name, { job: job(type, 'completed', { success_tasks: 5, total_tasks: 6, elapsed_time: 12_600_000_000 }) });
    expect(follower.state.busy).toBe(false);
    expect(follower.state.currentJob?.status).toBe('completed');
    expect(notices).toEqual(expected);
  });

  it.each([
    ['image generation keeps no job it did not follow', imageGenerationConfig, null],
    ['batch video adopts the ended job', batchVideoConfig, 'video_generation-job'],
  ] as const)('%s', (_what, config, expected) => {
    const { follower } = setup(config);
    follower.handleEvent('job_completed', { job: job(config.jobType, 'completed') } as JobEvent);
    expect(follower.state.currentJob?.id ?? null).toBe(expected);
  });
});

describe('JobFollower start and retry', () => {
  it('resends exactly the failed indexes, rebuilt from the current inputs', async () => {
    const { follower, notices, call } = setup();
    follower.httpBase = 'http://localhost:9';
    await follower.start([0, 1, 2, 3, 4, 5].map((i) => task(i, 1)));
    follower.handleEvent('job_started', { job: job('image_generation') });
    for (const index of [2, 5]) follower.handleEvent('task_failed', { job: job('image_generation'), task_index: index, error: 'x' });
    follower.handleEvent('job_completed', { job: job('image_generation', 'completed') });
    notices.length = 0;

    // The seed changed since the first run: the retry must carry the new one.
    await follower.retryFailed(() => [0, 1, 2, 3, 4, 5].map((i) => task(i, 99)));
    expect(sent(call).at(-1)).toEqual([task(2, 99), task(5, 99)]);
    expect(follower.state.failedMap.size).toBe(0);
    expect(follower.state.taskMap.get(5)).toEqual(task(5, 99));
    // The HTTP post failed and the bound method took over: no "retrying" notice.
    expect(notices).toEqual([]);

    follower.handleEvent('job_started', { job: job('image_generation') });
    await follower.retryFailed(() => [task(2, 7)]);
    expect(notices).toEqual([{ kind: 'warning', text: 'No failed items to retry' }]);
    expect(sent(call)).toHaveLength(2);
  });

  it('tells about the retry when the first way took it', async () => {
    const { follower, notices } = setup();
    await follower.start([task(0), task(1)]);
    follower.handleEvent('task_failed', { job: job('image_generation'), task_index: 1, error: 'x' });
    notices.length = 0;
    follower.httpBase = '';
    await follower.retryFailed(() => [task(0), task(1)]);
    expect(notices).toEqual([{ kind: 'info', text: 'Retrying 1 failed task with the current settings...' }]);
  });

  it('warns when the rebuilt list holds none of the failed indexes', async () => {
    const { follower, notices, call } = setup();
    await follower.start([task(0), task(1)]);
    follower.handleEvent('task_failed', { job: job('image_generation'), task_index: 1, error: 'x' });
    notices.length = 0;
    await follower.retryFailed(() => [task(0)]);
    expect(notices).toEqual([{ kind: 'warning', text: 'No failed items to retry' }]);
    expect(sent(call)).toHaveLength(1);
    expect(follower.state.failedMap.has(1)).toBe(true);
  });

  it.each([
    ['an empty list', [] as Task[], false, [{ kind: 'error', text: 'No tasks to start' }]],
    ['while busy', [task(0)], true, [{ kind: 'warning', text: 'Generation already in progress' }]],
  ])('refuses %s without sending', async (_what, tasks, busy, expected) => {
    const { follower, notices, call } = setup();
    if (busy) follower.handleEvent('job_started', { job: job('image_generation') });
    await follower.start(tasks);
    expect(notices).toEqual(expected);
    expect(sent(call)).toHaveLength(0);
  });

  it.each([
    ['generation', imageGenerationConfig, 'Failed to start generation: a job is already running'],
    ['transform', imageTransformConfig, 'Failed to start processing: a job is already running'],
  ])('shows the %s start failure with the back end text', async (_what, config, expected) => {
    const { follower, notices } = setup(config, () => {
      throw new Error('a job is already running');
    });
    await follower.start([task(0)]);
    expect(notices).toEqual([{ kind: 'error', text: expected }]);
  });

  it('keeps the failures when the retry could not be handed over, so Retry works again', async () => {
    let refuse = false;
    const { follower, notices, call } = setup(imageGenerationConfig, () => {
      if (refuse) throw new Error('a job is already running');
      return 'ok';
    });
    await follower.start([task(0), task(1), task(2)]);
    for (const index of [0, 2]) follower.handleEvent('task_failed', { job: job('image_generation'), task_index: index, error: 'x' });
    follower.handleEvent('job_completed', { job: job('image_generation', 'completed') });
    notices.length = 0;

    refuse = true;
    await follower.retryFailed(() => [task(0, 5), task(1, 5), task(2, 5)]);
    expect(notices).toEqual([{ kind: 'error', text: 'Failed to retry generation: a job is already running' }]);
    expect([...follower.state.failedMap.keys()].sort()).toEqual([0, 2]);
    expect(follower.state.taskMap.get(2)).toEqual(task(2));

    refuse = false;
    await follower.retryFailed(() => [task(0, 6), task(1, 6), task(2, 6)]);
    expect(sent(call).at(-1)).toEqual([task(0, 6), task(2, 6)]);
    expect(follower.state.failedMap.size).toBe(0);
  });

  it('starting a new list forgets earlier failures', async () => {
    const { follower } = setup();
    await follower.start([task(0)]);
    follower.handleEvent('task_failed', { job: job('image_generation'), task_index: 0, error: 'x' });
    await follower.start([task(0), task(1)]);
    expect(follower.state.failedMap.size).toBe(0);
    expect([...follower.state.taskMap.keys()]).toEqual([0, 1]);
  });
});
