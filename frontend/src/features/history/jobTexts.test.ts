import { describe, expect, it } from 'vitest';
import type { Language } from '@/lib/i18n/translate';
import { durationText, formatStart, generatedPrompt, interruptedText, jobActions, moreTasksText, resultName, shortPrompt } from './jobTexts';
import { historyJob, say } from './testDeps';
import type { HistoryJob, HistoryTask } from './types';

describe('the actions a job offers', () => {
  it.each<[string, Partial<HistoryJob>, ReturnType<typeof jobActions>]>([
    ['a job that completed without failures', {}, { resume: false, retryFailed: false, runAgain: true, remove: true }],
    ['a job with failed tasks', { succeeded_tasks: 1, failed_tasks: 2 }, { resume: false, retryFailed: true, runAgain: true, remove: true }],
    [
      'an interrupted job',
      { status: 'interrupted', ended_at: undefined, succeeded_tasks: 1, unfinished_tasks: 2 },
      { resume: true, retryFailed: false, runAgain: true, remove: true },
    ],
    // A discarded interrupted job: its unfinished tasks were cancelled, and Resume takes them up.
    ['a cancelled job', { status: 'cancelled', succeeded_tasks: 1, cancelled_tasks: 2 }, { resume: true, retryFailed: false, runAgain: true, remove: true }],
    [
      'a running job',
      { status: 'running', ended_at: undefined, succeeded_tasks: 1, failed_tasks: 1, unfinished_tasks: 1 },
      { resume: false, retryFailed: false, runAgain: false, remove: false },
    ],
  ])('%s', (_what, patch, expected) => {
    expect(jobActions(historyJob(patch))).toEqual(expected);
  });

  it('offers nothing without a job', () => {
    expect(jobActions(null)).toEqual({ resume: false, retryFailed: false, runAgain: false, remove: false });
  });
});

describe('the banner text', () => {
  const interrupted = (done: number, failed: number, total: number) =>
    historyJob({ status: 'interrupted', ended_at: undefined, succeeded_tasks: done - failed, failed_tasks: failed, total_tasks: total, unfinished_tasks: total - done });

  it.each<[Language, number, number, number, string]>([
    ['en', 734, 4, 1000, 'Interrupted: 734 of 1,000 done'],
    ['en', 1, 0, 2, 'Interrupted: 1 of 2 done'],
    ['ru', 734, 4, 1000, 'Прервано: выполнены 734 задачи из 1\u00a0000'],
    ['ru', 1, 0, 2, 'Прервано: выполнена 1 задача из 2'],
    ['ru', 22, 2, 30, 'Прервано: выполнены 22 задачи из 30'],
    ['ru', 5, 5, 12, 'Прервано: выполнено 5 задач из 12'],
    ['ru', 1234, 0, 2000, 'Прервано: выполнены 1\u00a0234 задачи из 2\u00a0000'],
  ])('%s: %i done (%i of them failed) of %i', (language, done, failed, total, expected) => {
    expect(interruptedText(interrupted(done, failed, total), say(language), language)).toBe(expected);
  });
});

describe('row texts', () => {
  it.each<[string, Partial<HistoryJob>, string]>([
    ['an ended job, from start to end', {}, '2m 5s'],
    ['a running job', { status: 'running', ended_at: undefined }, 'Running'],
    ['an interrupted job', { status: 'interrupted', ended_at: undefined }, 'Interrupted'],
  ])('duration of %s', (_what, patch, expected) => {
    expect(durationText(historyJob(patch), say('en'))).toBe(expected);
  });

  it('writes the start time in the language of the page', () => {
    expect(formatStart('2026-12-16T10:00:00Z', 'en', 'UTC')).toBe('Dec 16, 2026, 10:00 AM');
    expect(formatStart('2026-12-16T10:00:00Z', 'ru', 'UTC')).toBe('16 дек. 2026 г., 10:00');
    expect(formatStart('not a time', 'en')).toBe('');
  });

  it('cuts a long prompt and joins its lines', () => {
    expect(shortPrompt('a  quiet\nlake', 80)).toBe('a quiet lake');
    expect(shortPrompt('x'.repeat(100), 10)).toBe(`${'x'.repeat(9)}…`);
    expect(shortPrompt(undefined)).toBe('');
  });

  const task = (file_path: string): HistoryTask => ({ position: 0, index: 0, status: 'completed', error: '', file_path, attempts: 1 });
  it.each<[string, string, string, string | null, string | null]>([
    ['an image', 'image_generation', '/out/1_1_7_lake.png', '1_1_7_lake.png', null],
    ['a video', 'video_generation', 'C:\\out\\clip.mp4', 'clip.mp4', null],
    ['no result', 'image_processing', '', null, null],
    // A prompt generation task keeps its prompt where others keep a path: it is text, never a file.
    ['a generated prompt', 'prompt_generation', 'a lake/at dawn', null, 'a lake/at dawn'],
  ])('the result of %s', (_what, type, path, name, prompt) => {
    expect([resultName(task(path), type), generatedPrompt(task(path), type)]).toEqual([name, prompt]);
  });
});

describe('the button that reads more of a job\'s tasks', () => {
  const shown = (count: number) => Array.from({ length: count }, () => ({}) as HistoryTask);
  it.each<[Language, number | undefined, number, string]>([
    ['en', 2500, 1000, 'Show more (1,500 more tasks)'],
    ['en', 1001, 1000, 'Show more (1 more task)'],
    ['en', undefined, 1000, 'Show more tasks'],
    ['ru', 2500, 1000, 'Показать ещё (осталось 1\u00a0500 задач)'],
    ['ru', 1001, 1000, 'Показать ещё (осталась 1 задача)'],
    ['ru', 1003, 1000, 'Показать ещё (осталось 3 задачи)'],
    ['ru', undefined, 1000, 'Показать ещё задачи'],
  ])('%s, %s tasks, %s read', (language, total, read, expected) => {
    expect(moreTasksText({ tasks: shown(read), task_total: total }, say(language), language)).toBe(expected);
  });
});
