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

/** The first data element of the "files_skipped" event. */
export interface FilesSkippedPayload {
  count: number;
  files?: string[];
}

// Job snapshots are the shared job records of the forms.
export type { Job as JobRecord, JobTask as JobTaskRecord } from '@/lib/jobs/types';
