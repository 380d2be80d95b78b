import * as Dialog from '@radix-ui/react-dialog';
import { RefreshCw, X } from 'lucide-react';
import { memo, useContext, useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { MainScreenContext } from '@/app/mainScreen';
import { Badge, Button, Tooltip } from '@/components/ui';
import { mediaHandoff } from '@/features/media/handoff';
import { useLanguage } from '@/lib/i18n';
import { errorText } from '@/lib/jobs/errorText';
import { useStore } from '@/lib/store';
import { cn } from '@/lib/utils';
import { jobHistory } from './instances';
import type { HistoryState, JobHistory } from './historyState';
import {
  durationText,
  formatCount,
  formatStart,
  generatedPrompt,
  jobActions,
  kindKey,
  moreTasksText,
  resultName,
  statusText,
} from './jobTexts';
import type { HistoryJob, HistoryTask } from './types';
import { DEFAULT_HEIGHT, useRowWindow } from './useRowWindow';

export const JOB_ROW_HEIGHT = 92;
export const TASK_ROW_HEIGHT = 92;
/** The next page is read when the built rows come this close to the end of the list. */
const LOAD_AHEAD = 50;

type Translate = (key: string, values?: Record<string, unknown>) => string;

// The tinted badges (success, warning, destructive) are too faint in one theme or the other for
// text this small: the statuses keep to the badges whose text stands out, with a coloured edge.
const STATUS_BADGES: Record<string, { variant: 'default' | 'secondary' | 'outline'; className?: string }> = {
  running: { variant: 'default' },
  processing: { variant: 'default' },
  completed: { variant: 'secondary' },
  interrupted: { variant: 'outline', className: 'border-warning' },
  cancelled: { variant: 'outline' },
  pending: { variant: 'outline' },
  failed: { variant: 'outline', className: 'border-destructive text-destructive' },
};

function StatusBadge({ status, text, testId }: { status: string; text: string; testId: string }) {
  const look = STATUS_BADGES[status] ?? { variant: 'outline' };
  return (
    <Badge variant={look.variant} className={look.className} data-testid={testId}>
      {text}
    </Badge>
  );
}

function optionId(jobId: string): string {
  return `history-job-${jobId}`;
}

function countsText(job: HistoryJob, t: Translate, language: string): string {
  const text = t('history.counts', {
    done: formatCount(job.succeeded_tasks, language),
    total: formatCount(job.total_tasks, language),
    failed: formatCount(job.failed_tasks, language),
    cancelled: formatCount(job.cancelled_tasks, language),
  });
  return job.unfinished_tasks > 0 ? `${text} · ${t('history.unfinished', { count: formatCount(job.unfinished_tasks, language) })}` : text;
}

/** The History tab: past jobs newest first, the opened job's tasks beneath, and its actions. */
export function HistoryView({ history = jobHistory }: { history?: JobHistory }) {
  const { t, effectiveLanguage } = useLanguage();
  const state = useStore(history.store);
  const screen = useContext(MainScreenContext);
  const [removing, setRemoving] = useState<HistoryJob | null>(null);

  useEffect(() => {
    history.navigate = screen?.switchTab;
  }, [history, screen]);
  useEffect(() => history.subscribe(), [history]);

  const opened = state.selectedId === null ? null : (state.detail ?? state.jobs.find((job) => job.id === state.selectedId) ?? null);

  let body;
  if (state.off) body = <Note>{t('history.off')}</Note>;
  else if (state.error !== null && state.jobs.length === 0) body = <Note alert>{state.error}</Note>;
  else if (!state.loaded) body = <Note>{t('history.loading')}</Note>;
  else if (state.jobs.length === 0) body = <Note>{t('history.empty')}</Note>;
  else body = <JobList history={history} state={state} t={t} language={effectiveLanguage} />;

  return (
    <div className="flex h-full min-h-0 flex-col" data-testid="history">
      <header className="flex flex-none items-center gap-2 border-b px-4 py-2">
        <h2 className="text-base font-semibold">{t('history.title')}</h2>
        <Tooltip content={t('history.refresh')}>
          <Button variant="ghost" size="icon-sm" className="ml-auto" aria-label={t('history.refresh')} data-testid="history-refresh" onClick={() => void history.refresh()}>
            <RefreshCw />
          </Button>
        </Tooltip>
      </header>
      <div className="flex min-h-0 flex-1 flex-col">{body}</div>
      {state.error !== null && state.jobs.length > 0 && (
        <p role="alert" className="flex-none border-t px-4 py-1 text-xs text-destructive">
          {state.error}
        </p>
      )}
      {state.loadingMore && (
        <p role="status" className="flex-none border-t px-4 py-1 text-xs text-muted-foreground">
          {t('history.loadingMore')}
        </p>
      )}
      {opened && <JobDetail history={history} state={state} job={opened} t={t} language={effectiveLanguage} onRemove={setRemoving} />}
      <ConfirmRemove
        job={removing}
        t={t}
        onCancel={() => setRemoving(null)}
        onConfirm={(job) => {
          setRemoving(null);
          void history.remove(job);
        }}
      />
    </div>
  );
}

function Note({ children, alert = false }: { children: string; alert?: boolean }) {
  return (
    <p role={alert ? 'alert' : 'status'} className={cn('p-6 text-center text-sm', alert ? 'text-destructive' : 'text-muted-foreground')} data-testid="history-note">
      {children}
    </p>
  );
}

interface ListProps {
  history: JobHistory;
  state: HistoryState;
  t: Translate;
  language: string;
}

/**
 * The jobs as a listbox that keeps the focus itself and points at its active row: rows come and go
 * as the list scrolls, and a focus inside a row would leave with it.
 */
function JobList({ history, state, t, language }: ListProps) {
  const { jobs, selectedId, complete } = state;
  const scroller = useRef<HTMLDivElement>(null);
  const { rowWindow, reveal } = useRowWindow(scroller, jobs.length, JOB_ROW_HEIGHT);
  const [activeId, setActiveId] = useState<string | null>(null);
  const found = activeId === null ? -1 : jobs.findIndex((job) => job.id === activeId);
  const active = found >= 0 ? found : 0;

  useEffect(() => {
    if (rowWindow.end >= jobs.length - LOAD_AHEAD) void history.loadMore();
  }, [rowWindow.end, jobs.length, history]);

  const moveTo = (index: number) => {
    const next = Math.max(0, Math.min(jobs.length - 1, index));
    setActiveId(jobs[next].id);
    reveal(next);
  };

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.altKey || event.ctrlKey || event.metaKey || jobs.length === 0) return;
    const page = Math.max(1, Math.floor((scroller.current?.clientHeight || DEFAULT_HEIGHT) / JOB_ROW_HEIGHT) - 1);
    switch (event.key) {
      case 'ArrowDown':
        moveTo(active + 1);
        break;
      case 'ArrowUp':
        moveTo(active - 1);
        break;
      case 'PageDown':
        moveTo(active + page);
        break;
      case 'PageUp':
        moveTo(active - page);
        break;
      case 'Home':
        moveTo(0);
        break;
      case 'End':
        moveTo(jobs.length - 1);
        break;
      case 'Enter':
      case ' ':
        setActiveId(jobs[active].id);
        void history.select(jobs[active].id);
        break;
      default:
        return;
    }
    event.preventDefault();
  };

  const rows = [];
  for (let index = rowWindow.start; index < Math.min(rowWindow.end, jobs.length); index++) {
    const job = jobs[index];
    rows.push(
      <JobRow
        key={job.id}
        job={job}
        index={index}
        setSize={complete ? jobs.length : -1}
        selected={job.id === selectedId}
        active={index === active}
        language={language}
        t={t}
        onOpen={() => {
          setActiveId(job.id);
          void history.select(job.id);
        }}
      />,
    );
  }

  return (
    <div
      ref={scroller}
      role="listbox"
      tabIndex={0}
      aria-label={t('history.listLabel')}
      // Only a built row can be pointed at; the keys scroll the active row back into view.
      aria-activedescendant={jobs[active] && active >= rowWindow.start && active < rowWindow.end ? optionId(jobs[active].id) : undefined}
      onKeyDown={onKeyDown}
      data-testid="history-list"
      className="group relative min-h-0 flex-1 overflow-y-auto outline-none focus-visible:ring-2 focus-visible:ring-ring/60 focus-visible:ring-inset"
    >
      <div className="relative w-full" style={{ height: jobs.length * JOB_ROW_HEIGHT }}>
        {rows}
      </div>
    </div>
  );
}

interface JobRowProps {
  job: HistoryJob;
  index: number;
  setSize: number;
  selected: boolean;
  active: boolean;
  language: string;
  t: Translate;
  onOpen: () => void;
}

const JobRow = memo(function JobRow({ job, index, setSize, selected, active, language, t, onOpen }: JobRowProps) {
  const prompt = job.first_prompt?.trim() ?? '';
  return (
    <div
      role="option"
      id={optionId(job.id)}
      aria-selected={selected}
      aria-posinset={index + 1}
      aria-setsize={setSize}
      data-testid="history-job"
      data-job-id={job.id}
      data-status={job.status}
      onClick={onOpen}
      className={cn(
        'absolute inset-x-0 flex cursor-default flex-col justify-center gap-0.5 border-b border-border/60 px-4 text-sm hover:bg-accent/60',
        selected && 'bg-accent',
        active && 'group-focus-visible:ring-2 group-focus-visible:ring-ring group-focus-visible:ring-inset',
      )}
      style={{ top: index * JOB_ROW_HEIGHT, height: JOB_ROW_HEIGHT }}
    >
      <div className="flex min-w-0 items-center gap-2">
        <span className="truncate font-medium" data-testid="history-job-kind">
          {t(kindKey(job.type))}
        </span>
        <StatusBadge status={job.status} text={statusText(t, job.status)} testId="history-job-status" />
      </div>
      <div className="flex min-w-0 items-center gap-2 text-xs text-muted-foreground">
        <span className="truncate">{formatStart(job.started_at, language)}</span>
        <span className="ml-auto flex-none" data-testid="history-job-duration">
          {durationText(job, t)}
        </span>
      </div>
      <div className="truncate text-xs text-muted-foreground" data-testid="history-job-counts">
        {countsText(job, t, language)}
      </div>
      <div className="truncate text-xs" title={prompt || undefined} data-testid="history-job-prompt">
        {prompt || t('history.noPrompt')}
      </div>
    </div>
  );
});

interface DetailProps extends ListProps {
  job: HistoryJob;
  onRemove: (job: HistoryJob) => void;
}

function JobDetail({ history, state, job, t, language, onRemove }: DetailProps) {
  const detail = state.detail?.id === job.id ? state.detail : null;
  const actions = jobActions(job);
  const busy = state.acting;
  return (
    <section aria-label={t('history.detail.label')} className="flex min-h-0 flex-1 flex-col border-t" data-testid="history-detail" data-job-id={job.id}>
      <div className="flex flex-none items-start gap-2 px-4 pt-3">
        <div className="flex min-w-0 flex-1 flex-col gap-0.5">
          <h3 className="flex items-center gap-2 text-sm font-semibold">
            <span className="truncate">{t(kindKey(job.type))}</span>
            <StatusBadge status={job.status} text={statusText(t, job.status)} testId="history-detail-status" />
          </h3>
          <p className="text-xs text-muted-foreground">
            {formatStart(job.started_at, language)} · {durationText(job, t)}
          </p>
          <p className="text-xs text-muted-foreground" data-testid="history-detail-counts">
            {countsText(job, t, language)}
          </p>
        </div>
        <Tooltip content={t('history.detail.close')}>
          <Button variant="ghost" size="icon-sm" aria-label={t('history.detail.close')} data-testid="history-detail-close" onClick={() => history.close()}>
            <X />
          </Button>
        </Tooltip>
      </div>
      <div className="flex flex-none flex-wrap gap-2 px-4 py-2">
        <Button size="sm" disabled={busy || !actions.resume} data-testid="history-resume" onClick={() => void history.act('resume', job)}>
          {t('history.actions.resume')}
        </Button>
        <Button
          size="sm"
          variant="outline"
          disabled={busy || !actions.retryFailed}
          data-testid="history-retry"
          onClick={() => void history.act('retryFailed', job)}
        >
          {t('history.actions.retryFailed', { count: formatCount(job.failed_tasks, language) })}
        </Button>
        <Button size="sm" variant="outline" disabled={busy || !actions.runAgain} data-testid="history-run-again" onClick={() => void history.act('runAgain', job)}>
          {t('history.actions.runAgain')}
        </Button>
        <Button size="sm" variant="outline" disabled={busy || !actions.remove} data-testid="history-delete" className="text-destructive" onClick={() => onRemove(job)}>
          {t('history.actions.remove')}
        </Button>
      </div>
      {state.detailError !== null && (
        <p role="alert" className="flex-none px-4 pb-2 text-xs text-destructive">
          {state.detailError}
        </p>
      )}
      {detail ? (
        <>
          <TaskList tasks={detail.tasks} type={detail.type} t={t} language={language} />
          {typeof detail.next_offset === 'number' && (
            <div className="flex flex-none items-center gap-2 border-t px-4 py-2">
              <Button size="sm" variant="outline" disabled={state.loadingTasks} data-testid="history-tasks-more" onClick={() => void history.moreTasks()}>
                {moreTasksText(detail, t, language)}
              </Button>
            </div>
          )}
        </>
      ) : (
        state.detailError === null && (
          <p role="status" className="px-4 py-2 text-xs text-muted-foreground">
            {t('history.detail.loading')}
          </p>
        )
      )}
    </section>
  );
}

function TaskList({ tasks, type, t, language }: { tasks: HistoryTask[]; type: string; t: Translate; language: string }) {
  const scroller = useRef<HTMLDivElement>(null);
  const { rowWindow } = useRowWindow(scroller, tasks.length, TASK_ROW_HEIGHT);
  const rows = [];
  for (let index = rowWindow.start; index < Math.min(rowWindow.end, tasks.length); index++) {
    const task = tasks[index];
    rows.push(<TaskRow key={`${task.position}-${task.index}`} task={task} type={type} index={index} count={tasks.length} t={t} language={language} />);
  }
  // The scrolled area takes the keyboard's arrows and page keys; the list inside it is what it reads.
  return (
    <div
      ref={scroller}
      role="region"
      tabIndex={0}
      aria-label={t('history.detail.tasks')}
      data-testid="history-tasks"
      className="relative min-h-0 flex-1 overflow-y-auto border-t outline-none focus-visible:ring-2 focus-visible:ring-ring/60 focus-visible:ring-inset"
    >
      <div role="list" className="relative w-full" style={{ height: tasks.length * TASK_ROW_HEIGHT }}>
        {rows}
      </div>
    </div>
  );
}

interface TaskRowProps {
  task: HistoryTask;
  type: string;
  index: number;
  count: number;
  t: Translate;
  language: string;
}

const TaskRow = memo(function TaskRow({ task, type, index, count, t, language }: TaskRowProps) {
  const name = resultName(task, type);
  const generated = generatedPrompt(task, type);
  const prompt = task.prompt?.trim() ?? '';
  const error = task.error ? errorText(task.error, language) : '';
  return (
    <div
      role="listitem"
      aria-posinset={index + 1}
      aria-setsize={count}
      data-testid="history-task"
      data-status={task.status}
      className="absolute inset-x-0 flex flex-col justify-center gap-0.5 border-b border-border/60 px-4 text-xs"
      style={{ top: index * TASK_ROW_HEIGHT, height: TASK_ROW_HEIGHT }}
    >
      <div className="flex min-w-0 items-center gap-2">
        <span className="font-medium">{t('history.detail.task', { number: formatCount(task.index + 1, language) })}</span>
        <StatusBadge status={task.status} text={statusText(t, task.status, 'taskStatus')} testId="history-task-status" />
        <span className="ml-auto flex-none text-muted-foreground">{t('history.detail.attempts', { count: task.attempts })}</span>
      </div>
      <div className="truncate" title={prompt || undefined} data-testid="history-task-prompt">
        {prompt || t('history.noPrompt')}
      </div>
      {error && (
        <div className="truncate text-destructive" title={error} data-testid="history-task-error">
          {error}
        </div>
      )}
      {name && (
        <button
          type="button"
          className="truncate text-left text-primary underline-offset-2 hover:underline focus-visible:underline focus-visible:outline-none"
          aria-label={t('history.detail.showInGrid', { name })}
          data-testid="history-task-file"
          onClick={() => mediaHandoff.emitReveal(task.file_path)}
        >
          {name}
        </button>
      )}
      {generated && (
        <div className="truncate text-muted-foreground" title={generated} data-testid="history-task-generated">
          {t('history.detail.generatedPrompt')}: {generated}
        </div>
      )}
    </div>
  );
});

function ConfirmRemove({ job, t, onConfirm, onCancel }: { job: HistoryJob | null; t: Translate; onConfirm: (job: HistoryJob) => void; onCancel: () => void }) {
  return (
    <Dialog.Root open={job !== null} onOpenChange={(open) => !open && onCancel()}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-50 bg-black/50" />
        <Dialog.Content
          data-testid="history-confirm-delete"
          className="fixed top-1/2 left-1/2 z-50 flex w-[min(28rem,calc(100vw-2rem))] -translate-1/2 flex-col gap-3 rounded-lg border bg-background p-5 shadow-lg"
        >
          <Dialog.Title className="text-base font-semibold">{t('history.confirm.title')}</Dialog.Title>
          <Dialog.Description className="text-sm text-muted-foreground">{t('history.confirm.text')}</Dialog.Description>
          <div className="mt-2 flex justify-end gap-2">
            <Button variant="outline" onClick={onCancel}>
              {t('history.confirm.cancel')}
            </Button>
            <Button variant="destructive" data-testid="history-confirm-remove" onClick={() => job && onConfirm(job)}>
              {t('history.confirm.remove')}
            </Button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
