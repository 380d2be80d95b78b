import { JobProgress } from '@/features/media/JobProgress';
import type { FailedEntryLike } from '@/features/media/jobFigures';
import type { Job } from '@/lib/jobs/types';

/** The progress of a form's own job, wired to the form's cancel and retry. */
export function FormJobPanel({
  follower,
  actions,
}: {
  follower: {
    currentJob: Job | null;
    busy: boolean;
    canRetry: boolean;
    waiting?: { until: string; reason: string } | null;
    failedMap?: ReadonlyMap<number, FailedEntryLike>;
  };
  actions: { cancel: () => unknown; retry: () => unknown };
}) {
  return (
    <JobProgress
      job={follower.currentJob}
      busy={follower.busy}
      canRetry={follower.canRetry}
      waiting={follower.waiting}
      failed={follower.failedMap}
      onCancel={() => void actions.cancel()}
      onRetry={() => void actions.retry()}
    />
  );
}
