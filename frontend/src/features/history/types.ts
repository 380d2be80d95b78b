// Records of the job history as `JobHistoryService` hands them over (JSON keys unchanged).

export type HistoryJobType = 'image_generation' | 'image_processing' | 'video_generation' | 'prompt_generation';
export type HistoryJobStatus = 'running' | 'completed' | 'cancelled' | 'interrupted';
export type HistoryTaskStatus = 'pending' | 'processing' | 'completed' | 'failed' | 'cancelled';

export interface HistoryJob {
  id: string;
  type: HistoryJobType | string;
  status: HistoryJobStatus | string;
  /** RFC 3339, UTC. */
  started_at: string;
  /** Absent while the job runs or after it was interrupted. */
  ended_at?: string;
  total_tasks: number;
  succeeded_tasks: number;
  failed_tasks: number;
  cancelled_tasks: number;
  /** Pending or processing when the job stopped (or now, while it runs). */
  unfinished_tasks: number;
  first_prompt?: string;
}

export interface HistoryTask {
  position: number;
  index: number;
  status: HistoryTaskStatus | string;
  error: string;
  /** "" when there is none; for a prompt generation job the generated prompt itself. */
  file_path: string;
  attempts: number;
  prompt?: string;
}

export interface HistoryJobDetail extends HistoryJob {
  /** The tasks read so far: the detail comes in pages of at most TASK_PAGE_SIZE tasks. */
  tasks: HistoryTask[];
  /** The number of the job's tasks (absent from a back end that sends them all at once). */
  task_total?: number;
  /** Where the next page of tasks starts; null (or absent) when every task has been read. */
  next_offset?: number | null;
}

/** The most tasks one read of a job's detail answers. */
export const TASK_PAGE_SIZE = 1000;

/** What Resume, Retry failed and Run again answer. */
export interface StartAnswer {
  success: boolean;
  job_id: string;
  tasks: number;
  /** Resume only: tasks whose result was already saved, marked completed without a request. */
  skipped?: number;
}

export const SERVICE = 'JobHistoryService';
/** The back end's answer to any history call while the journal is off. */
export const JOURNAL_OFF = 'job journal is off';
