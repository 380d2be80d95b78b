// The followers of the forms, one per form, alive for the whole page. Both video forms send
// "video_generation" jobs; each follows only the jobs it sent.
import { JobFollower, type FollowerConfig, type Notice } from './follower';
import { errorText } from './errorText';
import type { IndexedTask } from './types';

const generationMessages = {
  alreadyInProgress: 'prompts.generationAlreadyInProgress',
  failedToStart: 'toasts.failedToStartGeneration',
  failedToRetry: 'toasts.failedToRetryGeneration',
  failedToCancel: 'toasts.failedToCancelGeneration',
};

const generationFailed: FollowerConfig['onTaskFailed'] = (event, t, language) => ({
  kind: 'error',
  text: t('tasks.generationFailed', { error: errorText(event.error, language) }),
});

export const imageGenerationConfig: FollowerConfig = {
  jobType: 'image_generation',
  endpoint: '/api/generate-images',
  submit: { service: 'ImageGenerationService', method: 'ProcessImageGenerationTasks' },
  cancel: { service: 'ImageGenerationService', method: 'CancelImageGeneration' },
  currentJob: { service: 'ImageGenerationService', method: 'GetCurrentJob' },
  messages: generationMessages,
  onTaskFailed: generationFailed,
  onJobCancelled: (_job, t) => ({ kind: 'info', text: t('tasks.generationCancelled') }),
};

export const imageTransformConfig: FollowerConfig = {
  jobType: 'image_processing',
  endpoint: '/api/process-image-tasks',
  submit: { service: 'ImageTransformService', method: 'ProcessImageTasks' },
  cancel: { service: 'ImageTransformService', method: 'CancelImageProcessing' },
  currentJob: { service: 'ImageTransformService', method: 'GetCurrentJob' },
  messages: {
    alreadyInProgress: 'prompts.processingAlreadyInProgress',
    failedToStart: 'toasts.failedToStartProcessing',
    failedToRetry: 'toasts.failedToRetryProcessing',
    failedToCancel: 'toasts.failedToCancelProcessing',
  },
  // The transform form shows the back end's text unchanged.
  onTaskFailed: (event, t) => ({ kind: 'error', text: t('tasks.processingFailed', { error: event.error ?? '' }) }),
  onJobCancelled: (_job, t) => ({ kind: 'info', text: t('tasks.processingCancelled') }),
};

const videoBase = {
  jobType: 'video_generation',
  endpoint: '/api/generate-videos',
  submit: { service: 'VideoGenerationService', method: 'ProcessVideoGenerationTasks' },
  cancel: { service: 'VideoGenerationService', method: 'CancelVideoGeneration' },
  currentJob: { service: 'VideoGenerationService', method: 'GetCurrentJob' },
  messages: generationMessages,
  ownJobsOnly: true,
} satisfies Partial<FollowerConfig>;

const videoCompleted: FollowerConfig['onJobCompleted'] = (job, t): Notice => {
  const stats = job?.statistics ?? {};
  return {
    kind: 'success',
    text: t('tasks.generationCompleted', {
      success: stats.success_tasks ?? 0,
      total: stats.total_tasks ?? 0,
      elapsed: Math.round((stats.elapsed_time ?? 0) / 1e9),
    }),
  };
};

// Each video form announces the end of its own job: the other form no longer follows it.
export const videoConfig: FollowerConfig = {
  ...videoBase,
  onTaskFailed: generationFailed,
  onJobCompleted: videoCompleted,
  onJobCancelled: (_job, t) => ({ kind: 'info', text: t('tasks.generationCancelled') }),
};

export const batchVideoConfig: FollowerConfig = {
  ...videoBase,
  onJobCompleted: videoCompleted,
  onJobCancelled: (_job, t) => ({ kind: 'info', text: t('toasts.generationCancelled') }),
};

export const imageGenerationFollower = new JobFollower<IndexedTask>(imageGenerationConfig);
export const imageTransformFollower = new JobFollower<IndexedTask>(imageTransformConfig);
export const videoFollower = new JobFollower<IndexedTask>(videoConfig);
export const batchVideoFollower = new JobFollower<IndexedTask>(batchVideoConfig);

/** Subscribes every form's follower to the job events; done once when the main screen starts. */
export function subscribeFollowers(): () => void {
  const stops = [imageGenerationFollower, imageTransformFollower, videoFollower, batchVideoFollower].map((f) => f.subscribe());
  return () => stops.forEach((stop) => stop());
}
