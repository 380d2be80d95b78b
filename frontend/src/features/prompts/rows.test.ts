import { describe, expect, it } from 'vitest';
import type { Job } from '@/lib/jobs/types';
import {
  applyJobTasks,
  completeRow,
  copyAllText,
  failRow,
  failedRowEntries,
  generatedPrompts,
  moveRows,
  resultStats,
  rowNumber,
  rowsFromPieces,
  sendablePrompts,
  shortInput,
  taskOf,
  type ResultRow,
  type RowStatus,
} from './rows';

let ids = 0;
const newId = () => `r${++ids}`;

/** Rows in the given statuses; completed ones carry "P<n>" as their text. */
function rows(...statuses: RowStatus[]): ResultRow[] {
  return statuses.map((status, index) => ({
    id: `r${index}`,
    index,
    inputText: `piece ${index}`,
    generatedText: status === 'completed' ? `P${index}` : '',
    status,
    error: status === 'failed' ? 'boom' : '',
  }));
}

const statuses = (list: ResultRow[]) => list.map((row) => row.status);

function job(tasks: Array<Partial<NonNullable<Job['tasks']>[number]>>, statistics?: Job['statistics']): Job {
  return { id: 'j1', type: 'prompt_generation', status: 'running', tasks: tasks.map((task, i) => ({ id: `t${i}`, status: 'pending', ...task })), statistics };
}

describe('new rows and their task records', () => {
  it('makes one pending row per piece with fresh ids and indexes', () => {
    const made = rowsFromPieces(['a', 'b'], newId);
    expect(made.map(({ index, inputText, generatedText, status, error }) => ({ index, inputText, generatedText, status, error }))).toEqual([
      { index: 0, inputText: 'a', generatedText: '', status: 'pending', error: '' },
      { index: 1, inputText: 'b', generatedText: '', status: 'pending', error: '' },
    ]);
    expect(new Set(made.map((row) => row.id)).size).toBe(2);
  });

  it('sends input_text, generated_text and task_index in that order', () => {
    const task = taskOf({ ...rows('completed')[0], index: 7 });
    expect(JSON.stringify(task)).toBe('{"input_text":"piece 0","generated_text":"","task_index":7}');
  });
});

describe('moving rows between statuses', () => {
  it.each<[string, RowStatus[], RowStatus, RowStatus, RowStatus[]]>([
    ['a refused start sends processing rows back to pending', ['processing', 'completed', 'processing'], 'processing', 'pending', ['pending', 'completed', 'pending']],
    ['a cancel leaves finished rows alone', ['completed', 'failed', 'processing'], 'processing', 'pending', ['completed', 'failed', 'pending']],
    ['a retry takes only failed rows', ['failed', 'completed', 'failed'], 'failed', 'processing', ['processing', 'completed', 'processing']],
  ])('%s', (_name, before, from, to, after) => {
    expect(statuses(moveRows(rows(...before), from, to))).toEqual(after);
  });

  it('clears the error of a row that goes back to work', () => {
    expect(moveRows(rows('failed'), 'failed', 'processing')[0].error).toBe('');
  });
});

describe('single-row events', () => {
  it.each([
    ['a prompt completes its row and clears the error', (r: ResultRow[]) => completeRow(r, 1, 'new'), { status: 'completed', generatedText: 'new', error: '' }],
    ['a failure keeps the event error', (r: ResultRow[]) => failRow(r, 1, 'quota'), { status: 'failed', generatedText: '', error: 'quota' }],
    ['a failure without an error leaves it empty (shown as unknown)', (r: ResultRow[]) => failRow(r, 1, undefined), { status: 'failed', generatedText: '', error: '' }],
  ])('%s', (_name, change, expected) => {
    const before = rows('processing', 'failed', 'processing');
    const after = change(before);
    expect(after[1]).toMatchObject(expected);
    expect(after[0]).toBe(before[0]);
  });

  it('ignores an index without a row', () => {
    const before = rows('processing');
    expect(completeRow(before, 5, 'x')).toEqual(before);
  });
});

describe('bringing rows in line with a job', () => {
  it('completes, fails and leaves rows as their tasks say, keeping received texts', () => {
    const before = rows('processing', 'processing', 'processing', 'completed');
    const after = applyJobTasks(before, job([
      { task_index: 0, status: 'completed' },
      { task_index: 1, status: 'failed', error: 'rate limited' },
      { task_index: 2, status: 'pending' },
      { task_index: 3, status: 'completed' },
      { task_index: 9, status: 'completed' },
      { status: 'failed' },
    ]));
    expect(statuses(after)).toEqual(['completed', 'failed', 'processing', 'completed']);
    expect(after[1].error).toBe('rate limited');
    // No text in the task list: the text from "prompt_generated" stays.
    expect(after[3].generatedText).toBe('P3');
    expect(after[0].generatedText).toBe('');
  });

  it('takes a generated text when a task carries one', () => {
    const after = applyJobTasks(rows('processing'), job([{ task_index: 0, status: 'completed', data: { generated_text: 'from task' } }]));
    expect(after[0].generatedText).toBe('from task');
  });
});

describe('finished prompts', () => {
  const mixed = (): ResultRow[] => {
    const list = rows('completed', 'failed', 'completed', 'completed', 'processing');
    list[3].generatedText = '   ';
    // Out of order on purpose: the index decides.
    return [list[2], list[0], list[1], list[3], list[4]];
  };

  it.each([
    ['generated prompts are the completed texts in index order', generatedPrompts, ['P0', 'P2', '   ']],
    ['sending skips blank prompts', sendablePrompts, ['P0', 'P2']],
  ])('%s', (_name, pick, expected) => {
    expect(pick(mixed())).toEqual(expected);
  });

  it('copy all joins results 1 and 3 with one empty line when 2 failed', () => {
    expect(copyAllText(rows('completed', 'failed', 'completed'))).toBe('P0\n\nP2');
  });
});

describe('result badges', () => {
  it('count from the rows without a job', () => {
    expect(resultStats(rows('completed', 'failed', 'failed', 'pending'), null)).toEqual({ total: 4, done: 3, success: 1, failed: 2 });
  });

  it("take the job's statistics when there is a job", () => {
    const stats = { total_tasks: 2, completed_tasks: 2, success_tasks: 1, failed_tasks: 1, elapsed_time: 0 };
    expect(resultStats(rows('completed', 'completed', 'completed'), job([], stats))).toEqual({ total: 2, done: 2, success: 1, failed: 1 });
  });
});

describe('row display', () => {
  it.each([
    [0, '01'],
    [8, '09'],
    [9, '10'],
    [122, '123'],
  ])('index %i shows as %s', (index, shown) => {
    expect(rowNumber(index)).toBe(shown);
  });

  it.each([
    ['a short text whole', 'a fox', 'a fox'],
    ['exactly 60 characters whole', 'x'.repeat(60), 'x'.repeat(60)],
    ['a longer one cut at 60 with dots', 'y'.repeat(61), 'y'.repeat(60) + '...'],
    ['characters, not halves of them', '🦊'.repeat(61), '🦊'.repeat(60) + '...'],
  ])('%s', (_name, text, shown) => {
    expect(shortInput(text)).toBe(shown);
  });
});

describe('the failed rows as the job panel lists them', () => {
  it('lists the failed rows by index, titled by their input text cut to 50 characters', () => {
    const long = 'a'.repeat(60);
    const list: ResultRow[] = [
      { id: 'a', index: 0, inputText: 'a storm', generatedText: 'P', status: 'completed', error: '' },
      { id: 'b', index: 1, inputText: long, generatedText: '', status: 'failed', error: 'blocked' },
      { id: 'c', index: 2, inputText: '', generatedText: '', status: 'failed', error: '' },
    ];
    expect([...failedRowEntries(list).entries()]).toEqual([
      [1, { taskIndex: 1, error: 'blocked', title: `${'a'.repeat(50)}...` }],
      [2, { taskIndex: 2, error: '' }],
    ]);
  });
});
