export { DropZone, handleDrop, matchesAccept, parseMediaList, useDropZone, MEDIA_ID_TYPE, MEDIA_PATH_TYPE, MEDIA_URL_TYPE } from './dropZone';
export type { DropData, DropRules, DropZoneProps, OnDrop } from './dropZone';
export { errorText } from './errorText';
export { batchStamp, promptSlug } from './fileNames';
export { JobFollower, useFollower } from './follower';
export type { FailedEntry, FollowerConfig, FollowerState, Notice } from './follower';
export { FilePickerGuard, filePickerGuard, isBrowserModePickerError, pickFiles, pickFilesInBrowser, readAsDataUri } from './pickers';
export type { PickedFile } from './pickers';
export {
  batchVideoFollower,
  imageGenerationFollower,
  imageTransformFollower,
  subscribeFollowers,
  videoFollower,
} from './presets';
export { failedTasks, jobStatistics, remainingMs } from './statistics';
export type { JobStatistics } from './statistics';
export { findHttpBase, postJson, submitTasks } from './submit';
export type { Submission, SubmitResult } from './submit';
export * from './types';
