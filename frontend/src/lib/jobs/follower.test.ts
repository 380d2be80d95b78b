import { describe, expect, it, vi } from 'vitest';
import { en } from '../i18n/messages/en';
import { translate } from '../i18n/translate';
import { isAuthenticationError, JobFollower, PROGRESS_SHOW_MS, type FollowerDeps, type Notice } from './follower';
import { batchVideoConfig, imageGenerationConfig, imageTransformConfig, videoConfig } from './presets';
import type { Job, JobEvent } from './types';
import { manualClock } from '../manualClock';

interface Task {
  client_settings: { task_index: number; filename_prefix: string };
  seed: number;
}

const task = (index: number, seed = 1): Task => ({ client_settings: { task_index: index, filename_prefix: `p${index}` }, seed });

function job(type: string, status = 'running', stats: Partial<NonNullable<Job['statistics']>> = {}): Job {
  return { id: `${type}-job`, type, status, tasks: [], statistics: { total_tasks: 6, completed_tasks: 0, success_tasks: 0, failed_tasks: 0, elapsed_time: 0, ...stats } };
}

/** A job as the back end reports it, carrying the tasks it was started with. */
function jobWith(id: string, tasks: Task[], status = 'running'): Job {
  return { ...job('video_generation', status), id, tasks: tasks.map((t, i) => ({ id: `${id}-${i}`, status: 'pending', data: { client_settings: t.client_settings } })) };
}

function setup(config = imageGenerationConfig, bound: (tasks: unknown) => unknown = () => 'ok', openSettings?: () => void) {
  const notices: Notice[] = [];
  const clock = manualClock();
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
    openSettings,
    ...clock,
  };
  const follower = new JobFollower<Task>(config, deps);
  return { follower, notices, call, clock };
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

  it("keeps its own job's wait for the service until the job ends, and ignores other jobs' waits", () => {
    const { follower } = setup();
    const until = '2026-12-17T14:05:12Z';
    follower.handleWaiting({ job_id: 'image_generation-job', until, reason: 'rate limited' });
    expect(follower.state.waiting).toBeNull();
    follower.handleEvent('job_started', { job: job('image_generation') });
    follower.handleWaiting({ job_id: 'image_processing-job', until, reason: 'rate limited' });
    expect(follower.state.waiting).toBeNull();
    follower.handleWaiting({ job_id: 'image_generation-job', until, reason: 'rate limited' });
    expect(follower.state.waiting).toEqual({ until, reason: 'rate limited' });
    follower.handleEvent('job_cancelled', { job: job('image_generation', 'cancelled') });
    expect(follower.state.waiting).toBeNull();
  });

  it('takes the reported job on job_progress only while it follows one', () => {
    const { follower } = setup();
    follower.handleEvent('job_progress', { job: job('image_generation', 'running', { completed_tasks: 1 }) });
    expect(follower.state.currentJob).toBeNull();
    follower.handleEvent('job_started', { job: job('image_generation') });
    follower.handleEvent('job_progress', { job: job('image_generation', 'running', { completed_tasks: 2 }) });
    expect(follower.jobStatistics.completed).toBe(2);
  });

  it('takes in many progress reports of one interval as one change, the newest at its end; the job end drops a waiting one', () => {
    const { follower, clock } = setup();
    follower.handleEvent('job_started', { job: job('image_generation') });
    let changes = 0;
    follower.store.subscribe(() => changes++);
    for (let done = 1; done <= 500; done++) {
      follower.handleEvent('job_progress', { job: job('image_generation', 'running', { completed_tasks: done }) });
      clock.advance(0.1);
    }
    expect(changes).toBe(1);
    expect(follower.jobStatistics.completed).toBe(1);
    clock.advance(PROGRESS_SHOW_MS);
    expect(changes).toBe(2);
    expect(follower.jobStatistics.completed).toBe(500);
    follower.handleEvent('job_progress', { job: job('image_generation', 'running', { completed_tasks: 501 }) });
    follower.handleEvent('job_completed', { job: job('image_generation', 'completed', { completed_tasks: 502 }) });
    clock.advance(PROGRESS_SHOW_MS);
    expect(follower.state).toMatchObject({ busy: false, currentJob: { status: 'completed' } });
    expect(follower.jobStatistics.completed).toBe(502);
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
    follower.expectJob([]);
    follower.handleEvent('job_started', { job: job(type) });
    follower.handleEvent(name, { job: job(type, 'completed', { success_tasks: 5, total_tasks: 6, elapsed_time: 12_600_000_000 }) });
    expect(follower.state.busy).toBe(false);
    expect(follower.state.currentJob?.status).toBe('completed');
    expect(notices).toEqual(expected);
  });

  it.each([
    ['image generation', imageGenerationConfig],
    ['batch video', batchVideoConfig],
  ] as const)('%s keeps no job it did not follow', (_what, config) => {
    const { follower } = setup(config);
    follower.handleEvent('job_completed', { job: job(config.jobType, 'completed') } as JobEvent);
    expect(follower.state.currentJob).toBeNull();
  });
});

describe('two forms sending the same job type', () => {
  const batchTasks = [task(0, 1), task(1, 1)].map((t, i) => ({ ...t, client_settings: { ...t.client_settings, filename_prefix: `2_${i + 1}_1_b` } }));
  const videoTasks = [task(0, 2), task(1, 2)].map((t, i) => ({ ...t, client_settings: { ...t.client_settings, filename_prefix: `${i + 1}_1_2_v` } }));

  it.each(['video', 'batch'] as const)('a failure in the %s form is retried by that form alone', async (failing) => {
    const forms = { video: { ...setup(videoConfig), tasks: videoTasks }, batch: { ...setup(batchVideoConfig), tasks: batchTasks } };
    const all = Object.values(forms);
    const run = async (form: (typeof all)[number], id: string, failIndex?: number) => {
      await form.follower.start(form.tasks);
      for (const { follower } of all) {
        follower.handleEvent('job_started', { job: jobWith(id, form.tasks) });
        if (failIndex !== undefined) follower.handleEvent('task_failed', { job: jobWith(id, form.tasks), task_index: failIndex, error: 'blocked' });
        follower.handleEvent('job_completed', { job: jobWith(id, form.tasks, 'completed') });
      }
    };
    const sender = forms[failing];
    const other = failing === 'video' ? forms.batch : forms.video;
    // Each form has run a job, so both hold records under the indexes 0 and 1.
    await run(other, 'earlier');
    await run(sender, 'failing', 1);

    expect([...sender.follower.state.failedMap.keys()]).toEqual([1]);
    expect(other.follower.state.failedMap.size).toBe(0);
    expect(other.follower.state.currentJob?.id).toBe('earlier');
    other.call.mockClear();
    other.notices.length = 0;
    await other.follower.retryFailed(() => other.tasks);
    expect(sent(other.call)).toEqual([]);
    expect(other.notices).toEqual([{ kind: 'warning', text: 'No failed items to retry' }]);
    sender.call.mockClear();
    await sender.follower.retryFailed(() => sender.tasks);
    expect(sent(sender.call)).toEqual([[sender.tasks[1]]]);
  });

  it('takes its job from a later event when the start was missed, so that its end ends busy', async () => {
    const batch = setup(batchVideoConfig);
    await batch.follower.start(batchTasks);
    batch.follower.handleEvent('task_failed', { job: jobWith('b', batchTasks), task_index: 0, error: 'blocked' });
    expect(batch.follower.state).toMatchObject({ busy: true, currentJob: { id: 'b' } });
    batch.follower.handleEvent('job_completed', { job: jobWith('b', batchTasks, 'completed') });
    expect(batch.follower.state).toMatchObject({ busy: false, currentJob: { id: 'b', status: 'completed' } });
    expect([...batch.follower.state.failedMap.keys()]).toEqual([0]);
  });

  it('a job that no form sent is followed by none', () => {
    const video = setup(videoConfig);
    video.follower.handleEvent('job_started', { job: jobWith('x', videoTasks) });
    video.follower.handleEvent('task_failed', { job: jobWith('x', []), task_index: 0, error: 'blocked' });
    expect(video.follower.state).toMatchObject({ busy: false, currentJob: null });
    expect(video.follower.state.failedMap.size).toBe(0);
    expect(video.notices).toEqual([]);
  });

  it.each([
    ['by its id, from any of its events', 'resumed', 'job_progress'],
    ['as the next job to start while its id is not known', null, 'job_started'],
  ] as const)('follows a job started from the history %s', (_what, id, first) => {
    const video = setup(videoConfig);
    video.follower.expectJobId(id);
    video.follower.handleEvent(first, { job: jobWith('resumed', videoTasks) });
    expect(video.follower.state).toMatchObject({ busy: true, currentJob: { id: 'resumed' } });
    // Another job of the kind that starts later is not taken for it.
    video.follower.handleEvent('job_started', { job: jobWith('other', batchTasks) });
    expect(video.follower.state.currentJob?.id).toBe('resumed');
    video.follower.handleEvent('job_completed', { job: jobWith('resumed', videoTasks, 'completed') });
    expect(video.follower.state).toMatchObject({ busy: false, currentJob: { id: 'resumed', status: 'completed' } });
  });

  it('a job from the history that did not start leaves none to claim', () => {
    const video = setup(videoConfig);
    video.follower.expectJobId(null);
    video.follower.dropExpectation();
    video.follower.handleEvent('job_started', { job: jobWith('x', videoTasks) });
    expect(video.follower.state.busy).toBe(false);
  });

  it('a hand-over that failed leaves no job to claim', async () => {
    const video = setup(videoConfig, () => {
      throw new Error('generation already in progress');
    });
    await video.follower.start(videoTasks);
    video.follower.handleEvent('job_started', { job: jobWith('x', videoTasks) });
    expect(video.follower.state.busy).toBe(false);
  });
});

describe('tasks refused for the service key', () => {
  const refused = 'authentication required: no valid API key';

  it.each([
    ['authentication required: no valid API key', true],
    ['Authentication failed: invalid API key', true],
    ['processing failed: authentication failed: invalid API key', true],
    ['failed to build API request: prompt is required', false],
    ['HTTP 500: the authentication service is down', false],
    ['', false],
  ])('%j is a refusal for the key: %s', (text, expected) => {
    expect(isAuthenticationError(text)).toBe(expected);
  });

  it.each([
    ['image generation', imageGenerationConfig],
    ['batch video, which tells no task failure otherwise', batchVideoConfig],
  ] as const)('%s: one notice per job, with the way to the settings', async (_what, config) => {
    const openSettings = vi.fn();
    const { follower, notices } = setup(config, () => 'ok', openSettings);
    const tasks = [task(0), task(1), task(2)];
    for (const id of ['first', 'second']) {
      await follower.start(tasks);
      const started = { ...jobWith(id, tasks), type: config.jobType };
      follower.handleEvent('job_started', { job: started });
      for (const index of [0, 1, 2]) follower.handleEvent('task_failed', { job: started, task_index: index, error: index === 2 ? 'authentication failed: invalid API key' : refused });
      follower.handleEvent('job_completed', { job: { ...started, status: 'completed' } });
    }
    const told = notices.filter((n) => n.action);
    expect(told.map((n) => [n.kind, n.text, n.action?.label])).toEqual([
      ['error', 'The generation service did not accept the tasks: no valid service key. Enter one in Settings.', 'Open settings'],
      ['error', 'The generation service did not accept the tasks: no valid service key. Enter one in Settings.', 'Open settings'],
    ]);
    expect(notices.filter((n) => n.kind === 'error')).toHaveLength(2);
    told[0].action?.run();
    expect(openSettings).toHaveBeenCalledTimes(1);
    // The failures stay listed for Retry, each with its own text.
    expect(follower.state.failedMap.get(2)?.error).toBe('authentication failed: invalid API key');
  });

  it('other failures of the same job keep their own notices', async () => {
    const { follower, notices } = setup();
    await follower.start([task(0), task(1), task(2)]);
    const started = job('image_generation');
    follower.handleEvent('job_started', { job: started });
    follower.handleEvent('task_failed', { job: started, task_index: 0, error: refused });
    follower.handleEvent('task_failed', { job: started, task_index: 1, error: 'blocked' });
    follower.handleEvent('task_failed', { job: started, task_index: 2, error: refused });
    expect(notices.map((n) => n.text)).toEqual([
      'The generation service did not accept the tasks: no valid service key. Enter one in Settings.',
      'Generation failed: blocked',
    ]);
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

describe('a job too large for its events to carry its tasks', () => {
  const TOTAL = 100_000;
  /** The job record of the events: statistics, no task list. */
  const bare = (status = 'running', stats: Partial<NonNullable<Job['statistics']>> = {}): Job => ({
    id: 'big',
    type: 'image_generation',
    status,
    statistics: { total_tasks: TOTAL, completed_tasks: 0, success_tasks: 0, failed_tasks: 0, elapsed_time: 0, ...stats },
  });
  /** A task record as the back end keeps it: the task as sent is its data. */
  const record = (index: number, error = 'blocked') => ({ id: `t${index}`, status: 'failed', error, task_index: index, data: task(index, 7) as never });

  /**
   * A back end whose current job has failed at `failedIndexes`, answering `GetCurrentJob(offset,
   * limit, 'failed')` in pages of `pageSize`.
   */
  function pagedBackEnd(failedIndexes: number[], pageSize: number, job: Job = bare()) {
    return (service: string, method: string, args: unknown[]) => {
      if (method !== 'GetCurrentJob') return 'ok';
      const [offset, limit, status] = args as [number, number, string];
      expect({ service, limit, status }).toEqual({ service: 'ImageGenerationService', limit: 1000, status: 'failed' });
      const end = Math.min(offset + pageSize, failedIndexes.length);
      return {
        ...job,
        tasks: failedIndexes.slice(offset, end).map((index) => record(index)),
        task_total: failedIndexes.length,
        next_offset: end < failedIndexes.length ? end : null,
      };
    };
  }

  function setupWith(config: typeof imageGenerationConfig, answer: ReturnType<typeof pagedBackEnd>) {
    const { follower, notices, call } = setup(config);
    call.mockImplementation(async (service: string, method: string, ...args: unknown[]) => answer(service, method, args));
    return { follower, notices, call };
  }

  it.each([
    ['image generation', imageGenerationConfig],
    ['video (its own jobs only)', videoConfig],
  ] as const)('%s: claims the started job and shows its progress from the statistics', async (_what, config) => {
    const { follower } = setup(config);
    await follower.start([task(0), task(1)]);
    follower.handleEvent('job_started', { job: { ...bare(), type: config.jobType } });
    expect(follower.state).toMatchObject({ busy: true, currentJob: { id: 'big' } });
    follower.handleEvent('job_progress', { job: { ...bare('running', { completed_tasks: 25_000, success_tasks: 24_990, failed_tasks: 10 }), type: config.jobType } });
    expect(follower.jobStatistics).toMatchObject({ total: TOTAL, completed: 25_000, success: 24_990, failed: 10 });
    follower.handleEvent('job_completed', { job: { ...bare('completed', { completed_tasks: TOTAL }), type: config.jobType } });
    expect(follower.state).toMatchObject({ busy: false, currentJob: { status: 'completed' } });
  });

  it('lists the failures its events bring, and Retry resends exactly those', async () => {
    const { follower, call } = setup();
    const tasks = Array.from({ length: 3000 }, (_, i) => task(i));
    await follower.start(tasks);
    follower.handleEvent('job_started', { job: bare() });
    const failing = [5, 1234, 2999];
    for (const index of failing) follower.handleEvent('task_failed', { job: bare(), task_index: index, error: 'blocked' });
    follower.handleEvent('job_completed', { job: bare('completed', { completed_tasks: 3000, failed_tasks: 3 }) });
    expect([...follower.state.failedMap.keys()]).toEqual(failing);
    expect(follower.state.failedMap.get(1234)).toEqual({ error: 'blocked', task: tasks[1234], taskIndex: 1234 });
    call.mockClear();
    await follower.retryFailed(() => tasks.map((t) => ({ ...t, seed: 9 })));
    expect(sent(call)).toEqual([failing.map((index) => task(index, 9))]);
  });

  it('a page opened while the job runs reads its failures page by page, and Retry resends them as recorded', async () => {
    const failing = Array.from({ length: 2500 }, (_, i) => i * 40);
    const { follower, call } = setupWith(imageGenerationConfig, pagedBackEnd(failing, 1000));
    await follower.syncCurrentJob();
    expect(call.mock.calls.map((c) => c.slice(1))).toEqual([
      ['GetCurrentJob', 0, 1000, 'failed'],
      ['GetCurrentJob', 1000, 1000, 'failed'],
      ['GetCurrentJob', 2000, 1000, 'failed'],
    ]);
    expect(follower.state).toMatchObject({ busy: true, currentJob: { id: 'big', status: 'running' } });
    // The page keeps the job's figures, not its tasks.
    expect(follower.state.currentJob?.tasks).toBeUndefined();
    expect([...follower.state.failedMap.keys()]).toEqual(failing);
    expect(follower.state.failedMap.get(40)).toEqual({ error: 'blocked', task: undefined, taskIndex: 40, recorded: task(40, 7) });

    // The job goes on: a later failure comes as an event; then the job ends.
    follower.handleEvent('task_failed', { job: bare(), task_index: 99_999, error: 'late' });
    follower.handleEvent('job_completed', { job: bare('completed', { completed_tasks: TOTAL, failed_tasks: 2501 }) });
    expect(follower.state.failedMap.size).toBe(2501);
    call.mockClear();
    // Nothing was typed into the form since it opened: the recorded tasks go again.
    await follower.retryFailed(() => []);
    expect(sent(call)).toEqual([failing.map((index) => task(index, 7))]);
  });

  it('a failure the page sent itself is rebuilt from the current inputs, one it did not is resent as recorded', async () => {
    const { follower, call } = setupWith(imageGenerationConfig, pagedBackEnd([0, 1], 1000));
    await follower.start([task(0)]);
    follower.handleEvent('job_started', { job: bare() });
    await follower.syncCurrentJob();
    follower.handleEvent('job_completed', { job: bare('completed', { failed_tasks: 2 }) });
    call.mockClear();
    await follower.retryFailed(() => [task(0, 3)]);
    expect(sent(call)).toEqual([[task(0, 3), task(1, 7)]]);
  });

  it('after a break of the event stream keeps the failures its events brought meanwhile', async () => {
    let answer: ReturnType<typeof pagedBackEnd> = pagedBackEnd([3, 4], 1000);
    const { follower, call } = setup();
    call.mockImplementation(async (service: string, method: string, ...args: unknown[]) => answer(service, method, args));
    await follower.start([task(3), task(4), task(8)]);
    follower.handleEvent('job_started', { job: bare() });
    follower.handleEvent('task_failed', { job: bare(), task_index: 8, error: 'blocked' });
    await follower.syncCurrentJob();
    expect([...follower.state.failedMap.keys()].sort((a, b) => a - b)).toEqual([3, 4, 8]);
    expect(follower.state.failedMap.get(3)?.task).toEqual(task(3));
    // A read that answers another, older job does not replace the running one.
    answer = pagedBackEnd([1], 1000, { ...bare('completed'), id: 'older' });
    await follower.syncCurrentJob();
    expect(follower.state.currentJob?.id).toBe('big');
  });

  it('a job whose end was lost in a break of the event stream is read as ended', async () => {
    const { follower } = setupWith(imageGenerationConfig, pagedBackEnd([2], 1000, bare('completed', { completed_tasks: TOTAL, failed_tasks: 1 })));
    await follower.start([task(2)]);
    follower.handleEvent('job_started', { job: bare() });
    await follower.syncCurrentJob();
    expect(follower.state).toMatchObject({ busy: false, currentJob: { id: 'big', status: 'completed', statistics: { completed_tasks: TOTAL } } });
    expect([...follower.state.failedMap.keys()]).toEqual([2]);
    expect(follower.canRetry).toBe(true);
  });

  it('an ended job that counts more failures than its events brought reads them', async () => {
    const { follower, call } = setupWith(imageGenerationConfig, pagedBackEnd([1, 2], 1000, bare('completed', { failed_tasks: 2 })));
    await follower.start([task(1), task(2)]);
    follower.handleEvent('job_started', { job: bare() });
    follower.handleEvent('task_failed', { job: bare(), task_index: 1, error: 'blocked' });
    follower.handleEvent('job_completed', { job: bare('completed', { failed_tasks: 2 }) });
    await vi.waitFor(() => expect(follower.state.failedMap.size).toBe(2));
    expect(call.mock.calls.filter(([, method]) => method === 'GetCurrentJob')).toHaveLength(1);
  });

  it('a back end without paged reads is read whole, and only its failed tasks are kept', async () => {
    const { follower, call } = setup();
    call.mockImplementation(async (_service: string, method: string, ...args: unknown[]) => {
      if (method !== 'GetCurrentJob') return 'ok';
      if (args.length > 0) throw new Error('GetCurrentJob takes no arguments');
      return { ...bare('completed'), tasks: [record(0), { id: 't1', status: 'completed', error: '', task_index: 1 }, record(2)] };
    });
    await follower.syncCurrentJob();
    expect([...follower.state.failedMap.keys()]).toEqual([0, 2]);
    expect(follower.state).toMatchObject({ busy: false, currentJob: { id: 'big', status: 'completed' } });
  });

  it.each([
    ['no job yet', null],
    ['a job of another kind', { ...bare(), type: 'image_processing', tasks: [record(0)], next_offset: null }],
  ])('reads nothing from %s', async (_what, answer) => {
    const { follower, call } = setup();
    call.mockImplementation(async () => answer);
    await follower.syncCurrentJob();
    expect(follower.state).toMatchObject({ busy: false, currentJob: null });
    expect(follower.state.failedMap.size).toBe(0);
  });

  it('a form that follows its own jobs only does not take a job it cannot tell is its own', async () => {
    const { follower, call } = setup(videoConfig);
    call.mockImplementation(async () => ({ ...bare(), type: 'video_generation', tasks: [record(0)], next_offset: null }));
    await follower.syncCurrentJob();
    expect(follower.state.currentJob).toBeNull();
  });
});
