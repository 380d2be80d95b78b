import { useCallback, useRef } from 'react';
import { JobProgress } from '@/features/media/JobProgress';
import { useFollower, type JobFollower } from '@/lib/jobs/follower';
import type { IndexedTask } from '@/lib/jobs/types';

/**
 * The progress of a form's own job, wired to the form's cancel and retry. It follows the job itself,
 * so that a progress report re-renders the panel and not the whole form around it.
 */
export function FormJobPanel<T extends IndexedTask>({
  follower: source,
  actions,
}: {
  follower: JobFollower<T>;
  actions: { cancel: () => unknown; retry: () => unknown };
}) {
  const follower = useFollower(source);
  // The same handlers for the panel's life, so that a progress report leaves its buttons alone.
  const latest = useRef(actions);
  latest.current = actions;
  const cancel = useCallback(() => void latest.current.cancel(), []);
  const retry = useCallback(() => void latest.current.retry(), []);
  return (
    <JobProgress
      job={follower.currentJob}
      busy={follower.busy}
      canRetry={follower.canRetry}
      waiting={follower.waiting}
      failed={follower.failedMap}
      onCancel={cancel}
      onRetry={retry}
    />
  );
}
