import { JobProgress } from '@/features/media/JobProgress';
import type { Job } from '@/lib/jobs/types';

/** The progress of a form's own job, wired to the form's cancel and retry. */
export function FormJobPanel({
  follower,
  actions,
}: {
  follower: { currentJob: Job | null; busy: boolean; canRetry: boolean };
  actions: { cancel: () => unknown; retry: () => unknown };
}) {
  return (
    <JobProgress
      job={follower.currentJob}
      busy={follower.busy}
      canRetry={follower.canRetry}
      onCancel={() => void actions.cancel()}
      onRetry={() => void actions.retry()}
    />
  );
}
