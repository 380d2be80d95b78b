// The records that job events carry, as the back end writes them.

export type JobType = 'image_generation' | 'image_processing' | 'video_generation' | 'prompt_generation';
export type JobStatus = 'pending' | 'running' | 'completed' | 'cancelled' | 'failed';
export type TaskStatus = 'pending' | 'completed' | 'failed';

export interface JobStatisticsRecord {
  total_tasks: number;
  completed_tasks: number;
  failed_tasks: number;
  success_tasks: number;
  /** Nanoseconds. */
  elapsed_time: number;
}

export interface JobTask {
  id: string;
  status: TaskStatus | string;
  data?: {
    client_settings?: { filename_prefix?: string; task_index?: number };
    input_text?: string;
    task_index?: number;
    generated_text?: string;
    [key: string]: unknown;
  } | null;
  error?: string;
  file_path?: string;
  task_index?: number;
}

export interface Job {
  id: string;
  type: JobType | string;
  status: JobStatus | string;
  tasks?: JobTask[] | null;
  statistics?: Partial<JobStatisticsRecord> | null;
}

export interface JobEvent {
  type?: string;
  job_id?: string;
  job?: Job | null;
  task_id?: string;
  error?: string;
  file_path?: string;
  task_index?: number | null;
  statistics?: Partial<JobStatisticsRecord> | null;
}

/** The settings every image, transform and video task carries for its output file. */
export interface ClientTaskSettings {
  filename_prefix: string;
  task_index: number;
  img_resize_enabled?: boolean;
  resize_height?: number;
  aspect_ratio_correction_enabled?: boolean;
}

/** Any task record the forms send: only its index matters to the shared machinery. */
export interface IndexedTask {
  client_settings: Pick<ClientTaskSettings, 'task_index'> & Partial<ClientTaskSettings>;
}

export const JOB_EVENTS = ['job_started', 'job_progress', 'task_failed', 'job_completed', 'job_cancelled'] as const;

/** "job_waiting": the whole job waits for the service until `until` (RFC 3339), for `reason`. */
export interface JobWaitingEvent {
  job_id: string;
  until: string;
  reason: string;
}
export type JobEventName = (typeof JOB_EVENTS)[number];
