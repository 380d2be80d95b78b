// Records the media grid receives from the back end, as the bridge hands them over (JSON keys
// unchanged).

export type MediaType = 'image' | 'video';

/** One file of the output folder, as `FileService.GetMediaWithDynamicURLs` lists it. */
export interface MediaFile {
  id: string;
  filename: string;
  path: string;
  size: number;
  /** RFC 3339 text with the local offset. */
  mod_time: string;
  /** Lower case, without the dot. */
  extension: string;
  /** 0 when unknown. */
  width: number;
  height: number;
  media_type: MediaType | string;
  /** "/images/" and the file name; what the web view loads the file from. */
  dynamic_url: string;
}

export interface DeletionResult {
  image_id: string;
  filename: string;
  success: boolean;
  error?: string;
}

/** The answer of `FileService.DeleteImages` and of `FileService.RestoreImages`. */
export interface BulkDeletionResult {
  results: DeletionResult[];
  total_count: number;
  success_count: number;
  failure_count: number;
}

/** Our own record of what made a file, as written into it. */
export interface OwnDetails {
  prompt?: string;
  negative_prompt?: string;
  provider?: string;
  seed?: number | null;
  aspect_ratio?: string;
  task_index?: number;
  job_id?: string;
  source_file?: string;
  program?: string;
  program_version?: string;
  created_at?: string;
  digital_source_type?: string;
}

/**
 * The answer of `LibraryService.GetDetails`, read from the file itself: the prompt texts (ours or
 * those other tools leave), the raw text they came from, and our record when there is one. Every
 * text comes from a file and is shown as text only.
 */
export interface FileDetails {
  id: string;
  filename: string;
  prompt: string;
  negative_prompt: string;
  raw: string;
  ours: OwnDetails | null;
}

/** The index's progress: `LibraryService.GetIndexStatus` and the "library_indexing" event. */
export interface IndexStatus {
  indexing: boolean;
  done: number;
  total: number;
}

/** The first data element of the "files_skipped" event. */
export interface FilesSkippedPayload {
  count: number;
  files?: string[];
}

// Job snapshots are the shared job records of the forms.
export type { Job as JobRecord, JobTask as JobTaskRecord } from '@/lib/jobs/types';
