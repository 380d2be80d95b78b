// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import type { ReactElement } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { MainScreenContext } from '@/app/mainScreen';
import type { TabId } from '@/app/tabs';
import { TooltipProvider } from '@/components/ui';
import { mediaHandoff } from '@/features/media/handoff';
import { InterruptedJobs, JobHistory, PAGE_SIZE } from './historyState';
import { HistoryView } from './HistoryView';
import { InterruptedBanner } from './InterruptedBanner';
import { fakeHistoryDeps, historyJob, jobsFrom, type Answer } from './testDeps';
import type { HistoryJob, HistoryTask } from './types';

afterEach(cleanup);

function task(patch: Partial<HistoryTask> = {}): HistoryTask {
  return { position: 0, index: 0, status: 'completed', error: '', file_path: '/out/1_1_7_lake.png', attempts: 1, prompt: 'a quiet lake', ...patch };
}

function withScreen(element: ReactElement, switchTab: (tab: TabId) => void = () => undefined) {
  return (
    <MainScreenContext.Provider value={{ activeTab: 'history', switchTab }}>
      <TooltipProvider>{element}</TooltipProvider>
    </MainScreenContext.Provider>
  );
}

async function shown(jobs: HistoryJob[], answers: Record<string, Answer> = {}) {
  const fake = fakeHistoryDeps({ 'JobHistoryService.ListJobs': { jobs }, ...answers });
  const history = new JobHistory(fake.deps);
  render(withScreen(<HistoryView history={history} />));
  await act(() => history.refresh());
  return { fake, history };
}

const list = () => screen.getByRole('listbox', { name: 'Past jobs' });
const rows = () => screen.queryAllByTestId('history-job');

async function open(jobId: string) {
  await act(async () => {
    fireEvent.click(rows().find((row) => row.dataset.jobId === jobId)!);
  });
}

describe('the history list', () => {
  it('shows each job with its kind, counts, duration and first prompt, newest first', async () => {
    await shown([
      historyJob({ id: 'b', type: 'video_generation', status: 'running', ended_at: undefined, total_tasks: 1200, succeeded_tasks: 1000, unfinished_tasks: 200, first_prompt: 'a fox' }),
      historyJob({ id: 'a', succeeded_tasks: 1, failed_tasks: 1, cancelled_tasks: 1 }),
    ]);
    const parts = ['kind', 'status', 'counts', 'duration', 'prompt'];
    expect(rows().map((row) => parts.map((part) => within(row).getByTestId(`history-job-${part}`).textContent))).toEqual([
      ['Video generation', 'Running', 'Done 1,000 of 1,200 · Failed 0 · Cancelled 0 · Unfinished 200', 'Running', 'a fox'],
      ['Image generation', 'Completed', 'Done 1 of 3 · Failed 1 · Cancelled 1', '2m 5s', 'a quiet lake'],
    ]);
  });

  it('builds only the rows near the view however long the list, and reads older pages near its end', async () => {
    const { fake } = await shown(jobsFrom(10_000, PAGE_SIZE), { 'JobHistoryService.ListJobs': (_l: unknown, before: unknown) => ({ jobs: jobsFrom(before === '' ? 10_000 : 9_800, PAGE_SIZE) }) });
    expect(rows().length).toBeLessThan(40);
    expect(fake.named('ListJobs')).toEqual([[PAGE_SIZE, '']]);
    // End goes to the last job listed, which brings the end of the list into view.
    await act(async () => {
      fireEvent.keyDown(list(), { key: 'End' });
    });
    await vi.waitFor(() => expect(fake.named('ListJobs')).toEqual([[PAGE_SIZE, ''], [PAGE_SIZE, 'j9801']]));
    expect(list().getAttribute('aria-activedescendant')).toBe('history-job-j9801');
  });

  it('moves with the arrow keys and opens the active job with Enter', async () => {
    const { fake } = await shown([historyJob({ id: 'a' }), historyJob({ id: 'b' }), historyJob({ id: 'c' })], {
      'JobHistoryService.GetJob': (id: unknown) => ({ ...historyJob({ id: String(id) }), tasks: [task()] }),
    });
    expect(list().getAttribute('aria-activedescendant')).toBe('history-job-a');
    fireEvent.keyDown(list(), { key: 'ArrowDown' });
    fireEvent.keyDown(list(), { key: 'ArrowDown' });
    fireEvent.keyDown(list(), { key: 'ArrowDown' });
    fireEvent.keyDown(list(), { key: 'ArrowUp' });
    expect(list().getAttribute('aria-activedescendant')).toBe('history-job-b');
    await act(async () => {
      fireEvent.keyDown(list(), { key: 'Enter' });
    });
    expect(fake.named('GetJob')).toEqual([['b']]);
    expect(rows().map((row) => row.getAttribute('aria-selected'))).toEqual(['false', 'true', 'false']);
    expect(screen.getByTestId('history-detail').dataset.jobId).toBe('b');
  });

  it.each([
    ['the journal is off', new Error('job journal is off'), 'The job history is off: its journal could not be opened.'],
    ['the list cannot be read', new Error('disk I/O error'), 'Could not read the job history: disk I/O error'],
    ['there is no job', { jobs: [] }, 'No jobs yet'],
  ])('says so when %s', async (_what, answer, text) => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    await shown([], { 'JobHistoryService.ListJobs': answer });
    expect(screen.getByTestId('history-note').textContent).toBe(text);
    expect(screen.queryByRole('listbox')).toBeNull();
  });
});

describe('an opened job', () => {
  const buttons = () =>
    Object.fromEntries(
      ['history-resume', 'history-retry', 'history-run-again', 'history-delete'].map((id) => [id, !(screen.getByTestId(id) as HTMLButtonElement).disabled]),
    );

  it.each<[string, Partial<HistoryJob>, Record<string, boolean>]>([
    ['completed', {}, { 'history-resume': false, 'history-retry': false, 'history-run-again': true, 'history-delete': true }],
    ['with failures', { succeeded_tasks: 1, failed_tasks: 2 }, { 'history-resume': false, 'history-retry': true, 'history-run-again': true, 'history-delete': true }],
    [
      'interrupted',
      { status: 'interrupted', ended_at: undefined, succeeded_tasks: 1, unfinished_tasks: 2 },
      { 'history-resume': true, 'history-retry': false, 'history-run-again': true, 'history-delete': true },
    ],
    [
      'running',
      { status: 'running', ended_at: undefined, succeeded_tasks: 1, failed_tasks: 1, unfinished_tasks: 1 },
      { 'history-resume': false, 'history-retry': false, 'history-run-again': false, 'history-delete': false },
    ],
  ])('offers the actions of a job that is %s', async (_what, patch, expected) => {
    const job = historyJob(patch);
    await shown([job], { 'JobHistoryService.GetJob': { ...job, tasks: [] } });
    await open(job.id);
    expect(buttons()).toEqual(expected);
  });

  it('lists its tasks; a result opens in the media grid, a generated prompt shows as text', async () => {
    const job = historyJob({ succeeded_tasks: 1, failed_tasks: 1, total_tasks: 2 });
    await shown([job], {
      'JobHistoryService.GetJob': {
        ...job,
        tasks: [task(), task({ position: 1, index: 1, status: 'failed', error: 'blocked by the filter', file_path: '', attempts: 3, prompt: 'a storm' })],
      },
    });
    const revealed: string[] = [];
    const stop = mediaHandoff.onReveal((path) => revealed.push(path));
    await open(job.id);
    const tasks = screen.getAllByTestId('history-task');
    expect(tasks.map((row) => row.textContent)).toEqual([
      'Task 1Done1 attempta quiet lake1_1_7_lake.png',
      'Task 2Failed3 attemptsa stormblocked by the filter',
    ]);
    fireEvent.click(within(tasks[0]).getByRole('button', { name: 'Show 1_1_7_lake.png in the media grid' }));
    expect(revealed).toEqual(['/out/1_1_7_lake.png']);
    stop();
  });

  it('shows the first page of a large job\'s tasks and reads the next pages on request', async () => {
    const job = historyJob({ total_tasks: 2500, succeeded_tasks: 2500 });
    const page = (offset: number) => ({
      ...job,
      tasks: Array.from({ length: Math.min(1000, 2500 - offset) }, (_, i) => task({ position: offset + i, index: offset + i })),
      task_total: 2500,
      next_offset: offset + 1000 < 2500 ? offset + 1000 : null,
    });
    const { fake } = await shown([job], { 'JobHistoryService.GetJob': (_id: unknown, offset: unknown) => page(typeof offset === 'number' ? offset : 0) });
    await open(job.id);
    const more = () => screen.queryByTestId('history-tasks-more');
    expect(more()?.textContent).toBe('Show more (1,500 more tasks)');
    await act(async () => {
      fireEvent.click(more()!);
    });
    expect(more()?.textContent).toBe('Show more (500 more tasks)');
    await act(async () => {
      fireEvent.click(more()!);
    });
    expect(more()).toBeNull();
    expect(fake.named('GetJob')).toEqual([[job.id], [job.id, 1000, 1000], [job.id, 2000, 1000]]);
    // The list reaches the last task: it is the list's 2,500th item.
    const list = screen.getByTestId('history-tasks');
    await act(async () => {
      list.scrollTop = 2500 * 100;
      fireEvent.scroll(list);
    });
    expect(screen.getAllByTestId('history-task').at(-1)?.getAttribute('aria-setsize')).toBe('2500');
  });

  it('offers no more tasks when the detail holds them all', async () => {
    const job = historyJob();
    await shown([job], { 'JobHistoryService.GetJob': { ...job, tasks: [task()], task_total: 1, next_offset: null } });
    await open(job.id);
    expect(screen.getAllByTestId('history-task')).toHaveLength(1);
    expect(screen.queryByTestId('history-tasks-more')).toBeNull();
  });

  it('shows a generated prompt as text, never as a file', async () => {
    const job = historyJob({ type: 'prompt_generation' });
    await shown([job], { 'JobHistoryService.GetJob': { ...job, tasks: [task({ file_path: 'a lake at dawn, mist' })] } });
    await open(job.id);
    expect(screen.queryByTestId('history-task-file')).toBeNull();
    expect(screen.getByTestId('history-task-generated').textContent).toBe('Generated prompt: a lake at dawn, mist');
  });

  it('deletes from the history only after the question, which says the files stay', async () => {
    const job = historyJob();
    const { fake } = await shown([job], { 'JobHistoryService.GetJob': { ...job, tasks: [] }, 'JobHistoryService.DeleteJob': null });
    await open(job.id);
    fireEvent.click(screen.getByTestId('history-delete'));
    const question = await screen.findByTestId('history-confirm-delete');
    expect(question.textContent).toContain('The files it saved are kept.');
    expect(fake.named('DeleteJob')).toEqual([]);
    await act(async () => {
      fireEvent.click(within(question).getByTestId('history-confirm-remove'));
    });
    expect(fake.named('DeleteJob')).toEqual([['job-1']]);
  });
});

describe('the interrupted job banner', () => {
  async function banner(answer: Answer, answers: Record<string, Answer> = {}, switchTab: (tab: TabId) => void = () => undefined) {
    const fake = fakeHistoryDeps({ 'JobHistoryService.GetInterruptedJobs': answer, ...answers });
    const jobs = new InterruptedJobs(fake.deps);
    render(withScreen(<InterruptedBanner jobs={jobs} />, switchTab));
    await act(async () => {
      await jobs.load();
    });
    return { fake, jobs };
  }

  const interrupted = (id: string) =>
    historyJob({ id, status: 'interrupted', ended_at: undefined, total_tasks: 1000, succeeded_tasks: 730, failed_tasks: 4, unfinished_tasks: 266, first_prompt: 'a quiet lake at dawn' });

  it('offers the newest interrupted job, and the history for the others', async () => {
    const switchTab = vi.fn();
    await banner({ jobs: [interrupted('new'), interrupted('old')] }, {}, switchTab);
    const region = screen.getByRole('region', { name: 'Interrupted job' });
    expect(region.dataset.jobId).toBe('new');
    expect(within(region).getByTestId('interrupted-progress').textContent).toBe('Interrupted: 734 of 1,000 done');
    expect(within(region).getByTestId('interrupted-about').textContent).toBe('Image generation · a quiet lake at dawn');
    fireEvent.click(within(region).getByRole('button', { name: 'Show 1 more in the history' }));
    expect(switchTab).toHaveBeenCalledWith('history');
  });

  it.each([
    ['no job was interrupted', { jobs: [] }],
    ['the journal is off', new Error('job journal is off')],
  ])('shows nothing when %s', async (_what, answer) => {
    await banner(answer);
    expect(screen.queryByTestId('interrupted-banner')).toBeNull();
  });

  it('a refused resume shows the back end text and keeps the banner', async () => {
    const { fake } = await banner({ jobs: [interrupted('i')] }, { 'JobHistoryService.ResumeJob': new Error('generation already in progress') });
    await act(async () => {
      fireEvent.click(screen.getByTestId('interrupted-resume'));
    });
    expect(fake.notices).toEqual([{ kind: 'error', text: 'Could not resume the job: generation already in progress' }]);
    expect(screen.getByTestId('interrupted-banner')).toBeTruthy();
  });

  it('discard leaves the banner once the job is no longer interrupted', async () => {
    let jobs = [interrupted('i')];
    const { fake } = await banner(() => ({ jobs }), {
      'JobHistoryService.DiscardJob': () => {
        jobs = [];
        return null;
      },
    });
    await act(async () => {
      fireEvent.click(screen.getByTestId('interrupted-discard'));
    });
    expect(fake.named('DiscardJob')).toEqual([['i']]);
    expect(screen.queryByTestId('interrupted-banner')).toBeNull();
  });
});
