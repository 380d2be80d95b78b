// The media grid and the job progress panel, for the main screen and the forms.
export { MediaGrid, type GenerationProgress, type MediaGridProps } from './MediaGrid';
export { JobProgress, type JobProgressProps } from './JobProgress';
export { mediaHandoff, readGridImage, type DetailsHandoff } from './handoff';
export { applyToImageForm } from './detailsUse';
export { DRAG_ID_TYPE, DRAG_PATH_TYPE, DRAG_URL_TYPE } from './dragData';
export type { BulkDeletionResult, MediaFile } from './types';
