import { AlertTriangle, CheckCircle2, ChevronDown, ChevronRight, Clock, Hourglass, Loader2, RefreshCw, Square, XCircle } from 'lucide-react';
import { memo, useEffect, useState } from 'react';
import { Badge, Button, Collapsible, CollapsibleContent, CollapsibleTrigger, Progress } from '@/components/ui';
import { useLanguage } from '@/lib/i18n';
import { errorText } from '@/lib/jobs/errorText';
import type { Job } from '@/lib/jobs/types';
import { cn } from '@/lib/utils';
import { formatDuration } from './format';
import {
  capitalise,
  failedListLabel,
  failedListOfEntries,
  failedListOfJob,
  jobFigures,
  type FailedEntryLike,
  jobSummary,
  jobTitleKey,
  showCancel,
  showRetry,
  statusIcon,
  waitingText,
} from './jobFigures';

export interface JobProgressProps {
  /** The job the form follows; nothing is shown without one. */
  job: Job | null | undefined;
  /** The form's follower has a job of its type running. */
  busy: boolean;
  /** The follower holds failed tasks and is not busy. */
  canRetry: boolean;
  /** Whether this form offers the retry button at all. */
  showRetryButton?: boolean;
  onCancel?: () => void;
  onRetry?: () => void;
  /** The job waits for the service (a rate limit) until `until`; shown while that time is ahead. */
  waiting?: { until: string; reason: string } | null;
  /**
   * The failures the form's follower recorded; without them the list comes from the job's own task
   * list, which a large job's events do not carry.
   */
  failed?: ReadonlyMap<number, FailedEntryLike>;
  className?: string;
}

const STATUS_ICONS = {
  completed: <CheckCircle2 className="size-4 text-success" aria-hidden />,
  cancelled: <XCircle className="size-4 text-warning" aria-hidden />,
  failed: <AlertTriangle className="size-4 text-destructive" aria-hidden />,
  running: <Loader2 className="size-4 animate-spin text-primary" aria-hidden />,
  waiting: <Clock className="size-4 text-muted-foreground" aria-hidden />,
};

/** The status as the message table names it; a status the table lacks shows as sent. */
function statusText(t: (key: string) => string, status: string): string {
  const key = `tasks.status.${status}`;
  const text = t(key);
  return text === key ? status : text;
}

/**
 * The progress of a form's job: figures while it runs, a summary and the failed tasks after. A
 * progress report changes only the figures: the header and the failed tasks render again only when
 * what they show changes.
 */
export function JobProgress({ job, busy, canRetry, showRetryButton = true, onCancel, onRetry, waiting, failed: recorded, className }: JobProgressProps) {
  const { t } = useLanguage();
  if (!job) return null;

  const figures = jobFigures(job);
  const running = job.status === 'running';
  const summary = jobSummary(job);

  return (
    // Contained: the figures change several times a second and lay out nothing outside the card.
    <div className={cn('flex flex-col gap-2 rounded-lg border bg-card p-3 text-sm [contain:layout_style]', className)} data-testid="job-progress" data-status={job.status}>
      <JobHeader
        type={job.type}
        status={job.status}
        cancel={showCancel(job, busy)}
        retryCount={showRetry(job, canRetry, showRetryButton) ? figures.failed : null}
        onCancel={onCancel}
        onRetry={onRetry}
      />

      {running && waiting && <WaitingLine waiting={waiting} />}

      <JobFiguresLines figures={figures} running={running} />

      {summary && (
        <div
          data-testid="job-summary"
          className={cn(
            'rounded-md px-2 py-1 text-xs',
            summary.tone === 'warning' && 'bg-warning/15',
            summary.tone === 'danger' && 'bg-destructive/15',
            summary.tone === 'plain' && 'text-muted-foreground',
          )}
        >
          {t(summary.key, summary.values)}
        </div>
      )}

      <FailedTasks recorded={recorded} recordedCount={recorded?.size ?? 0} tasks={job.tasks} type={job.type} status={job.status} />
    </div>
  );
}

interface JobHeaderProps {
  type: string;
  status: string;
  cancel: boolean;
  /** The failed count on the retry button; null when no retry is offered. */
  retryCount: number | null;
  onCancel?: () => void;
  onRetry?: () => void;
}

/** Status icon, title, status badge, cancel and retry: the same through a job's progress reports. */
const JobHeader = memo(function JobHeader({ type, status, cancel, retryCount, onCancel, onRetry }: JobHeaderProps) {
  const { t } = useLanguage();
  return (
    <div className="flex items-center gap-2">
      {STATUS_ICONS[statusIcon(status)]}
      <span className="font-medium" data-testid="job-title">
        {t(jobTitleKey(type))}
      </span>
      <Badge variant={status === 'running' ? 'default' : 'outline'} data-testid="job-status">
        {capitalise(statusText(t, status))}
      </Badge>
      <div className="ml-auto flex items-center gap-1">
        {cancel && (
          <Button variant="destructive" size="icon-sm" className="size-6" aria-label={t('media.cancelJob')} data-testid="job-cancel" onClick={onCancel}>
            <Square className="size-3" />
          </Button>
        )}
        {retryCount !== null && (
          <Button
            variant="outline"
            size="sm"
            className="h-7"
            aria-label={t('media.retryFailed', { count: retryCount })}
            data-testid="job-retry"
            onClick={onRetry}
          >
            <RefreshCw />({retryCount})
          </Button>
        )}
      </div>
    </div>
  );
});

/** The figures a progress report changes: count, percent and bar while running, then successes, failures and times. */
function JobFiguresLines({ figures, running }: { figures: ReturnType<typeof jobFigures>; running: boolean }) {
  const { t } = useLanguage();
  const units = { hours: t('tasks.hours'), minutes: t('tasks.minutes'), seconds: t('tasks.seconds') };
  return (
    <>
      {running && (
        <div className="flex flex-col gap-1">
          <div className="flex justify-between text-xs text-muted-foreground tabular-nums">
            <span data-testid="job-count">
              {figures.completed}/{figures.total}
            </span>
            <span data-testid="job-percent">{figures.percent}%</span>
          </div>
          <Progress value={figures.percent} />
        </div>
      )}

      <div className="flex flex-wrap items-center gap-3 text-xs text-muted-foreground tabular-nums">
        <span className="flex items-center gap-1" data-testid="job-success">
          <CheckCircle2 className="size-3.5 text-success" aria-hidden />
          {figures.success}
        </span>
        <span className="flex items-center gap-1" data-testid="job-failed">
          <XCircle className="size-3.5 text-destructive" aria-hidden />
          {figures.failed}
        </span>
        <span className="flex items-center gap-1" data-testid="job-elapsed">
          <Clock className="size-3.5" aria-hidden />
          {formatDuration(figures.elapsedMs, units)}
        </span>
        {running && figures.remainingMs !== null && (
          <span data-testid="job-remaining">
            ~{formatDuration(figures.remainingMs, units)} {t('tasks.remaining')}
          </span>
        )}
      </div>
    </>
  );
}

interface FailedTasksProps {
  /** The follower's failures; a running job's are added to the same map, so their count comes too. */
  recorded: ReadonlyMap<number, FailedEntryLike> | undefined;
  recordedCount: number;
  tasks: Job['tasks'];
  type: string;
  status: string;
}

/** The failed tasks' toggle and list, built again only when the failures, the task list or the status change. */
const FailedTasks = memo(function FailedTasks({ recorded, tasks, type, status }: FailedTasksProps) {
  const { t, effectiveLanguage } = useLanguage();
  const [open, setOpen] = useState(false);
  const job = { id: '', type, status, tasks };
  // A bounded window of the failures.
  const failed = recorded ? failedListOfEntries(recorded, job) : failedListOfJob(job);
  if (failed.total === 0) return null;
  return (
    <Collapsible open={open} onOpenChange={setOpen}>
      <CollapsibleTrigger asChild>
        <button type="button" className="flex items-center gap-1 text-xs font-medium text-destructive" data-testid="job-failed-toggle">
          {open ? <ChevronDown className="size-3.5" aria-hidden /> : <ChevronRight className="size-3.5" aria-hidden />}
          {t(failedListLabel(status), { count: failed.total })}
          {status === 'running' && <Loader2 className="size-3 animate-spin" aria-hidden />}
        </button>
      </CollapsibleTrigger>
      <CollapsibleContent>
        <ul className="mt-2 flex max-h-60 flex-col gap-1.5 overflow-y-auto" data-testid="job-failed-list">
          {failed.items.map((item) => (
            <li key={item.key} className="rounded-md bg-destructive/10 px-2 py-1 text-xs select-text" data-testid="job-failed-item">
              <div className="font-medium break-all">{item.title ?? t('tasks.unknownTask')}</div>
              <div className="break-words text-muted-foreground">
                {item.error ? errorText(item.error, effectiveLanguage) : t('tasks.unknownError')}
              </div>
            </li>
          ))}
          {failed.total > failed.items.length && (
            <li className="px-2 py-1 text-xs text-muted-foreground" data-testid="job-failed-more">
              {t('tasks.moreFailedTasks', { count: failed.total - failed.items.length })}
            </li>
          )}
        </ul>
      </CollapsibleContent>
    </Collapsible>
  );
});

/** "Waiting for the service until 14:05:12 — rate limited", until that time has come. */
function WaitingLine({ waiting }: { waiting: { until: string; reason: string } }) {
  const { t, effectiveLanguage } = useLanguage();
  const until = Date.parse(waiting.until);
  const [, tick] = useState(0);
  useEffect(() => {
    const left = until - Date.now();
    if (!(left > 0)) return;
    const timer = setTimeout(() => tick((n) => n + 1), Math.min(left + 50, 2 ** 31 - 1));
    return () => clearTimeout(timer);
  }, [until]);
  if (!(until > Date.now())) return null;
  return (
    <div className="flex items-center gap-1.5 text-xs text-warning" role="status" data-testid="job-waiting">
      <Hourglass className="size-3.5" aria-hidden />
      {waitingText(waiting, t, effectiveLanguage)}
    </div>
  );
}
