// The result rows of the prompt factory: one per piece of the story, in index order, moved along
// by the submission and by the back end's events. Pure functions over immutable lists.
import { promptTitle, type FailedEntryLike } from '@/features/media/jobFigures';
import type { Job } from '@/lib/jobs/types';

export type RowStatus = 'pending' | 'processing' | 'completed' | 'failed';

export interface ResultRow {
  id: string;
  /** 0-based; also the task index sent to the back end. */
  index: number;
  inputText: string;
  /** Empty until the prompt arrives. */
  generatedText: string;
  status: RowStatus;
  /** Empty means unknown: the screen shows its "Unknown error" text then. */
  error: string;
}

/** The record the back end takes for one piece; members in this order. */
export interface PromptTask {
  input_text: string;
  generated_text: string;
  task_index: number;
}

export function rowsFromPieces(pieces: readonly string[], newId: () => string): ResultRow[] {
  return pieces.map((inputText, index) => ({ id: newId(), index, inputText, generatedText: '', status: 'pending', error: '' }));
}

export function taskOf(row: ResultRow): PromptTask {
  return { input_text: row.inputText, generated_text: '', task_index: row.index };
}

/** Every row in status `from` moves to `to`; a row that goes back to work loses its old error. */
export function moveRows(rows: readonly ResultRow[], from: RowStatus, to: RowStatus): ResultRow[] {
  return rows.map((row) => (row.status === from ? { ...row, status: to, error: to === 'processing' ? '' : row.error } : row));
}

export function markAll(rows: readonly ResultRow[], status: RowStatus): ResultRow[] {
  return rows.map((row) => ({ ...row, status }));
}

function updateRow(rows: readonly ResultRow[], index: number, change: (row: ResultRow) => ResultRow): ResultRow[] {
  if (!rows.some((row) => row.index === index)) return rows as ResultRow[];
  return rows.map((row) => (row.index === index ? change(row) : row));
}

export function completeRow(rows: readonly ResultRow[], index: number, generatedText: string): ResultRow[] {
  return updateRow(rows, index, (row) => ({ ...row, status: 'completed', generatedText, error: '' }));
}

export function failRow(rows: readonly ResultRow[], index: number, error: string | undefined | null): ResultRow[] {
  return updateRow(rows, index, (row) => ({ ...row, status: 'failed', error: error ?? '' }));
}

/**
 * Brings the rows in line with a job's task list. Job events carry no generated text (it comes with
 * "prompt_generated"), so a completed task keeps the row's text unless the task has one.
 */
export function applyJobTasks(rows: readonly ResultRow[], job: Job | null | undefined): ResultRow[] {
  let result = rows as ResultRow[];
  for (const task of job?.tasks ?? []) {
    const index = task.task_index;
    if (typeof index !== 'number') continue;
    if (task.status === 'completed') {
      const text = task.data?.generated_text;
      result = updateRow(result, index, (row) => ({
        ...row,
        status: 'completed',
        generatedText: typeof text === 'string' && text !== '' ? text : row.generatedText,
        error: '',
      }));
    } else if (task.status === 'failed') {
      result = failRow(result, index, task.error);
    }
  }
  return result;
}

/** The prompts received so far, in index order. */
export function generatedPrompts(rows: readonly ResultRow[]): string[] {
  return [...rows]
    .sort((a, b) => a.index - b.index)
    .filter((row) => row.status === 'completed' && row.generatedText !== '')
    .map((row) => row.generatedText);
}

/** What goes to an image form: the prompts that are not blank. */
export function sendablePrompts(rows: readonly ResultRow[]): string[] {
  return generatedPrompts(rows).filter((text) => text.trim() !== '');
}

/** Copy all: the prompts with one empty line between them. */
export function copyAllText(rows: readonly ResultRow[]): string {
  return generatedPrompts(rows).join('\n\n');
}

export const hasResults = (rows: readonly ResultRow[]) => rows.some((row) => row.status === 'completed');
export const hasFailed = (rows: readonly ResultRow[]) => rows.some((row) => row.status === 'failed');

export interface ResultStats {
  total: number;
  /** Completed or failed. */
  done: number;
  success: number;
  failed: number;
}

/** The figures of the result badges: the job's own while there is one, else counted from the rows. */
export function resultStats(rows: readonly ResultRow[], job: Job | null | undefined): ResultStats {
  if (job) {
    const stats = job.statistics ?? {};
    return {
      total: stats.total_tasks ?? 0,
      done: stats.completed_tasks ?? 0,
      success: stats.success_tasks ?? 0,
      failed: stats.failed_tasks ?? 0,
    };
  }
  const success = rows.filter((row) => row.status === 'completed').length;
  const failed = rows.filter((row) => row.status === 'failed').length;
  return { total: rows.length, done: success + failed, success, failed };
}

/** The row's number as shown: index + 1, at least two digits. */
export function rowNumber(index: number): string {
  return String(index + 1).padStart(2, '0');
}

export const INPUT_PREVIEW_CHARS = 60;

/** The start of a piece for the list; characters, not UTF-16 units, so no letter is cut in half. */
export function shortInput(text: string): string {
  const chars = Array.from(text);
  return chars.length > INPUT_PREVIEW_CHARS ? `${chars.slice(0, INPUT_PREVIEW_CHARS).join('')}...` : text;
}

/** The failed rows as the job panel lists failures: by index, titled by their input text. */
export function failedRowEntries(rows: readonly ResultRow[]): Map<number, FailedEntryLike> {
  const failed = new Map<number, FailedEntryLike>();
  for (const row of rows) if (row.status === 'failed') failed.set(row.index, { taskIndex: row.index, error: row.error, ...(row.inputText !== '' ? { title: promptTitle(row.inputText) } : {}) });
  return failed;
}
