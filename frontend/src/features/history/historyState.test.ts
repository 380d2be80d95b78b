import { describe, expect, it, vi } from 'vitest';
import { appendPage, InterruptedJobs, JobHistory, mergeFirstPage, PAGE_SIZE } from './historyState';
import { fakeHistoryDeps, historyJob, jobsFrom } from './testDeps';

const ids = (jobs: { id: string }[]) => jobs.map((job) => job.id);

describe('list pages', () => {
  it('reads the newest page, then older pages after the last job shown, until a short page', async () => {
    const pages: Record<string, unknown> = { '': jobsFrom(500, PAGE_SIZE), j301: jobsFrom(300, PAGE_SIZE), j101: jobsFrom(100, 7) };
    const fake = fakeHistoryDeps({ 'JobHistoryService.ListJobs': (_limit: unknown, before: unknown) => ({ jobs: pages[String(before)] }) });
    const history = new JobHistory(fake.deps);
    await history.refresh();
    await history.loadMore();
    await history.loadMore();
    expect(history.state).toMatchObject({ complete: true, loadingMore: false, error: null });
    // Once the oldest job is listed, scrolling reads nothing more.
    await history.loadMore();
    expect(fake.named('ListJobs')).toEqual([
      [PAGE_SIZE, ''],
      [PAGE_SIZE, 'j301'],
      [PAGE_SIZE, 'j101'],
    ]);
    expect(history.state.jobs).toHaveLength(2 * PAGE_SIZE + 7);
    expect(ids(history.state.jobs.slice(-2))).toEqual(['j95', 'j94']);
  });

  it('reads one older page at a time however often the end of the list is reached', async () => {
    let release: () => void = () => undefined;
    const fake = fakeHistoryDeps({
      'JobHistoryService.ListJobs': (_limit: unknown, before: unknown) =>
        before === '' ? { jobs: jobsFrom(500, PAGE_SIZE) } : new Promise((resolve) => (release = () => resolve({ jobs: jobsFrom(300, 3) }))),
    });
    const history = new JobHistory(fake.deps);
    await history.refresh();
    const first = history.loadMore();
    void history.loadMore();
    void history.loadMore();
    await vi.waitFor(() => expect(fake.named('ListJobs')).toHaveLength(2));
    release();
    await first;
    expect(fake.named('ListJobs')).toHaveLength(2);
    expect(history.state.jobs).toHaveLength(PAGE_SIZE + 3);
  });

  it.each<[string, string[], string[], boolean, { jobs: string[]; complete: boolean }]>([
    ['a short page is the whole history', ['j2', 'j1'], ['j3', 'j2', 'j1'], false, { jobs: ['j3', 'j2', 'j1'], complete: true }],
    ['an empty page empties the list (every job was deleted)', ['j2', 'j1'], [], false, { jobs: [], complete: true }],
  ])('first page: %s', (_what, known, page, complete, expected) => {
    const merged = mergeFirstPage(known.map((id) => historyJob({ id })), page.map((id) => historyJob({ id })), complete);
    expect({ jobs: ids(merged.jobs), complete: merged.complete }).toEqual(expected);
  });

  it('a full first page keeps the older jobs listed after its last one', () => {
    const known = jobsFrom(400, 300); // j400 … j101
    const page = jobsFrom(402, PAGE_SIZE); // j402 … j203: two new jobs on top
    const merged = mergeFirstPage(known, page, true);
    expect(merged.jobs).toHaveLength(302);
    expect(ids(merged.jobs.slice(0, 3))).toEqual(['j402', 'j401', 'j400']);
    expect(ids(merged.jobs.slice(-1))).toEqual(['j101']);
    expect(merged.complete).toBe(true);
  });

  it('a full first page whose last job is not listed replaces the list, and the rest is read again', () => {
    const merged = mergeFirstPage(jobsFrom(100, 50), jobsFrom(900, PAGE_SIZE), true);
    expect(ids(merged.jobs)).toEqual(ids(jobsFrom(900, PAGE_SIZE)));
    expect(merged.complete).toBe(false);
  });

  it('an older page never lists a job twice', () => {
    const appended = appendPage(jobsFrom(10, 3), jobsFrom(8, 3));
    expect(ids(appended.jobs)).toEqual(['j10', 'j9', 'j8', 'j7', 'j6']);
    expect(appended.complete).toBe(true);
  });

  it.each([
    ['the journal is off', new Error('job journal is off'), { off: true, error: null }],
    ['the call fails', new Error('disk I/O error'), { off: false, error: 'Could not read the job history: disk I/O error' }],
  ])('when %s the view says so', async (_what, failure, expected) => {
    const fake = fakeHistoryDeps({ 'JobHistoryService.ListJobs': failure });
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const history = new JobHistory(fake.deps);
    await history.refresh();
    expect(history.state).toMatchObject({ loaded: true, jobs: [], ...expected });
  });

  it('reads the list again when a job starts or ends, and the opened job when it ends', async () => {
    const fake = fakeHistoryDeps({ 'JobHistoryService.ListJobs': { jobs: [historyJob()] }, 'JobHistoryService.GetJob': { ...historyJob(), tasks: [] } });
    const history = new JobHistory(fake.deps);
    const stop = history.subscribe();
    // Nothing is read before the history is first shown.
    fake.emit('job_started', { job: { id: 'job-1' } });
    expect(fake.named('ListJobs')).toHaveLength(0);
    await history.refresh();
    await history.select('job-1');
    const detailReads = fake.named('GetJob').length;
    fake.emit('job_started', { job: { id: 'job-2' } });
    await vi.waitFor(() => expect(fake.named('ListJobs').length).toBeGreaterThanOrEqual(2));
    expect(fake.named('GetJob')).toHaveLength(detailReads);
    fake.emit('job_completed', { job: { id: 'job-1' } });
    await vi.waitFor(() => expect(fake.named('GetJob')).toHaveLength(detailReads + 1));
    fake.emit('job_completed', { job: { id: 'job-2' } });
    stop();
    await vi.waitFor(() => expect(fake.named('ListJobs').length).toBeGreaterThanOrEqual(3));
    expect(fake.named('GetJob')).toHaveLength(detailReads + 1);
  });
});

describe('job actions', () => {
  const start = (answer: unknown) => ({
    'JobHistoryService.ListJobs': { jobs: [historyJob()] },
    'JobHistoryService.GetJob': { ...historyJob(), tasks: [] },
    'JobHistoryService.ResumeJob': answer,
    'JobHistoryService.RetryFailed': answer,
    'JobHistoryService.RunAgain': answer,
  });

  it.each([
    ['resume', { success: true, job_id: 'job-1', tasks: 3, skipped: 0 }, 'Resuming 3 tasks'],
    ['resume', { success: true, job_id: 'job-1', tasks: 1, skipped: 2 }, 'Resuming 1 task; 2 already saved'],
    ['retryFailed', { success: true, job_id: 'job-1', tasks: 2 }, 'Retrying 2 failed tasks'],
    ['runAgain', { success: true, job_id: 'job-9', tasks: 3 }, 'Started again as a new job: 3 tasks'],
  ] as const)('%s tells what started, with the way to its progress, and reads the list again', async (action, answer, text) => {
    const fake = fakeHistoryDeps(start(answer));
    const history = new JobHistory(fake.deps);
    const navigate = vi.fn();
    history.navigate = navigate;
    const afterAction = vi.fn();
    history.afterAction = afterAction;
    await history.refresh();
    await history.select('job-1');
    await history.act(action, historyJob());
    expect(fake.notices).toEqual([{ kind: 'info', text, action: 'Show progress' }]);
    expect(fake.named('ListJobs')).toHaveLength(2);
    expect(fake.named('GetJob')).toHaveLength(2);
    expect(afterAction).toHaveBeenCalledOnce();
    expect(history.state.acting).toBe(false);
  });

  it.each([
    ['resume', 'job-1', [['image_generation', 'job-1']]],
    ['retryFailed', 'job-1', [['image_generation', 'job-1']]],
    // The new job's id is known only from the answer: the form takes the next start until then.
    ['runAgain', 'job-9', [['image_generation', null], ['image_generation', 'job-9']]],
  ] as const)('%s makes the form of the kind follow the job', async (action, id, follows) => {
    const fake = fakeHistoryDeps(start({ success: true, job_id: id, tasks: 2 }));
    await new JobHistory(fake.deps).act(action, historyJob());
    expect(fake.follows).toEqual(follows);
    expect(fake.undone).toEqual([]);
  });

  it('a resume with every result already saved tells so, and no form waits for a job', async () => {
    const fake = fakeHistoryDeps(start({ success: true, job_id: 'job-1', tasks: 0, skipped: 3 }));
    await new JobHistory(fake.deps).act('resume', historyJob());
    expect(fake.notices).toEqual([{ kind: 'success', text: 'Every task was already saved: the job is complete' }]);
    expect(fake.undone).toEqual(['job-1']);
  });

  it.each([
    ['resume', 'generation already in progress', 'Could not resume the job: generation already in progress'],
    ['retryFailed', 'nothing to retry: no failed tasks', 'Could not retry the failed tasks: nothing to retry: no failed tasks'],
    ['runAgain', 'job not found: job-1', 'Could not run the job again: job not found: job-1'],
  ] as const)('a refused %s shows the back end text, and no form waits for a job', async (action, refusal, text) => {
    const fake = fakeHistoryDeps(start(new Error(refusal)));
    const history = new JobHistory(fake.deps);
    await history.act(action, historyJob());
    expect(fake.notices).toEqual([{ kind: 'error', text }]);
    expect(fake.undone).toHaveLength(1);
    expect(history.state.acting).toBe(false);
  });

  it('deletes a job from the history: it leaves the list and its detail closes', async () => {
    const fake = fakeHistoryDeps({
      'JobHistoryService.ListJobs': { jobs: [historyJob({ id: 'a' }), historyJob({ id: 'b' })] },
      'JobHistoryService.GetJob': { ...historyJob({ id: 'a' }), tasks: [] },
      'JobHistoryService.DeleteJob': null,
    });
    const history = new JobHistory(fake.deps);
    await history.refresh();
    await history.select('a');
    fake.calls.length = 0;
    // The back end still lists it until it is read again.
    await history.remove(historyJob({ id: 'a' }));
    expect(fake.named('DeleteJob')).toEqual([['a']]);
    expect(history.state).toMatchObject({ selectedId: null, detail: null });
    expect(fake.notices).toEqual([{ kind: 'success', text: 'The job left the history; its files are kept' }]);
  });

  it('a failed deletion says why and keeps the job', async () => {
    const fake = fakeHistoryDeps({ 'JobHistoryService.ListJobs': { jobs: [historyJob({ id: 'a' })] }, 'JobHistoryService.DeleteJob': new Error('database is locked') });
    const history = new JobHistory(fake.deps);
    await history.refresh();
    await history.remove(historyJob({ id: 'a' }));
    expect(ids(history.state.jobs)).toEqual(['a']);
    expect(fake.notices).toEqual([{ kind: 'error', text: 'Could not delete the job from the history: database is locked' }]);
  });

  it('an opened job that cannot be read says why', async () => {
    const fake = fakeHistoryDeps({ 'JobHistoryService.GetJob': new Error('job not found: gone') });
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const history = new JobHistory(fake.deps);
    await history.select('gone');
    expect(history.state).toMatchObject({ selectedId: 'gone', detail: null, detailError: 'Could not read the job: job not found: gone' });
  });

  it('a slow answer for a job opened before does not replace the one opened since', async () => {
    let answerFirst: (value: unknown) => void = () => undefined;
    const fake = fakeHistoryDeps({
      'JobHistoryService.GetJob': (id: unknown) => (id === 'a' ? new Promise((resolve) => (answerFirst = resolve)) : { ...historyJob({ id: 'b' }), tasks: [] }),
    });
    const history = new JobHistory(fake.deps);
    const first = history.select('a');
    await history.select('b');
    answerFirst({ ...historyJob({ id: 'a' }), tasks: [] });
    await first;
    expect(history.state.detail?.id).toBe('b');
  });
});

describe('interrupted jobs', () => {
  it.each([
    ['none are interrupted', { jobs: [] }, []],
    ['the journal is off', new Error('job journal is off'), []],
    ['two are interrupted', { jobs: [historyJob({ id: 'new' }), historyJob({ id: 'old' })] }, ['new', 'old']],
  ])('when %s', async (_what, answer, expected) => {
    const jobs = new InterruptedJobs(fakeHistoryDeps({ 'JobHistoryService.GetInterruptedJobs': answer }).deps);
    await jobs.load();
    expect(ids(jobs.state.jobs)).toEqual(expected);
  });

  it('resume starts the job under its id and reads the interrupted jobs again', async () => {
    let interrupted = [historyJob({ id: 'i', status: 'interrupted' })];
    const fake = fakeHistoryDeps({
      'JobHistoryService.GetInterruptedJobs': () => ({ jobs: interrupted }),
      'JobHistoryService.ResumeJob': () => {
        interrupted = [];
        return { success: true, job_id: 'i', tasks: 266, skipped: 0 };
      },
    });
    const jobs = new InterruptedJobs(fake.deps);
    const afterAction = vi.fn();
    jobs.afterAction = afterAction;
    await jobs.load();
    await jobs.resume(jobs.state.jobs[0]);
    expect(fake.named('ResumeJob')).toEqual([['i']]);
    expect(fake.notices.map((notice) => notice.text)).toEqual(['Resuming 266 tasks']);
    expect(jobs.state).toEqual({ jobs: [], acting: false });
    expect(afterAction).toHaveBeenCalledOnce();
  });

  it.each([
    ['resume', 'ResumeJob', 'video generation already in progress', 'Could not resume the job: video generation already in progress'],
    ['discard', 'DiscardJob', 'job not found: i', 'Could not discard the job: job not found: i'],
  ] as const)('a refused %s shows the back end text and keeps the banner', async (action, method, refusal, text) => {
    const job = historyJob({ id: 'i', status: 'interrupted' });
    const fake = fakeHistoryDeps({ 'JobHistoryService.GetInterruptedJobs': { jobs: [job] }, [`JobHistoryService.${method}`]: new Error(refusal) });
    const jobs = new InterruptedJobs(fake.deps);
    await jobs.load();
    await jobs[action](job);
    expect(fake.notices).toEqual([{ kind: 'error', text }]);
    expect(ids(jobs.state.jobs)).toEqual(['i']);
  });
});
