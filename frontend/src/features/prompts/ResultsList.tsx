import { AlertTriangleIcon, CheckIcon, CircleCheckIcon, CircleXIcon, ClockIcon, CopyIcon, ImageIcon, Loader2Icon, Trash2Icon, WandSparklesIcon } from 'lucide-react';
import { useEffect, useState, type ReactNode } from 'react';
import { Badge, Button, ScrollArea, Tooltip } from '@/components/ui';
import { useT } from '@/lib/i18n';
import type { Job } from '@/lib/jobs/types';
import { cn } from '@/lib/utils';
import { generatedPrompts, resultStats, rowNumber, shortInput, type ResultRow, type RowStatus } from './rows';

// How long a copy button shows its tick.
const COPIED_MS = 1500;

/** A copy action that shows a tick for a moment after it succeeded. */
function useCopied(): [boolean, (copy: () => Promise<boolean>) => Promise<void>] {
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), COPIED_MS);
    return () => clearTimeout(timer);
  }, [copied]);
  return [copied, async (copy) => setCopied(await copy())];
}

const STATUS_ICONS: Record<RowStatus, ReactNode> = {
  completed: <CircleCheckIcon className="size-4 text-success" aria-hidden />,
  failed: <CircleXIcon className="size-4 text-destructive" aria-hidden />,
  processing: <Loader2Icon className="size-4 animate-spin text-primary" aria-hidden />,
  pending: <ClockIcon className="size-4 text-muted-foreground" aria-hidden />,
};

function RowDetail({ row }: { row: ResultRow }) {
  const t = useT();
  if (row.status === 'completed' && row.generatedText) {
    return (
      <p className="mt-1 text-sm break-words whitespace-pre-wrap text-foreground" data-testid="result-text">
        {row.generatedText}
      </p>
    );
  }
  const line = 'mt-1 flex items-start gap-1.5 text-xs [&_svg]:mt-px [&_svg]:size-3.5 [&_svg]:shrink-0';
  if (row.status === 'failed') {
    return (
      <p className={cn(line, 'break-words text-destructive')} data-testid="result-error">
        <AlertTriangleIcon aria-hidden />
        <span className="min-w-0">{row.error || t('tasks.unknownError')}</span>
      </p>
    );
  }
  if (row.status === 'processing') {
    return (
      <p className={cn(line, 'text-primary')}>
        <Loader2Icon className="animate-spin" aria-hidden />
        {t('tasks.processing')}
      </p>
    );
  }
  return (
    <p className={cn(line, 'text-muted-foreground')}>
      <ClockIcon aria-hidden />
      {t('tasks.pending')}
    </p>
  );
}

function Row({ row, onCopy }: { row: ResultRow; onCopy: (row: ResultRow) => Promise<boolean> }) {
  const t = useT();
  const [copied, copy] = useCopied();
  const copyable = row.status === 'completed' && row.generatedText !== '';
  return (
    <li
      className={cn(
        'group relative flex gap-2 rounded-md border bg-background/60 p-2 transition-colors',
        row.status === 'failed' && 'border-destructive/40',
        row.status === 'completed' && 'hover:bg-accent/40',
      )}
      data-testid="result-row"
      data-status={row.status}
    >
      <div className="flex flex-none flex-col items-center gap-1.5 pt-px">
        <Badge variant="outline" className="px-1.5 font-mono text-[11px] tabular-nums" data-testid="result-number">
          {rowNumber(row.index)}
        </Badge>
        {STATUS_ICONS[row.status]}
      </div>
      <div className={cn('min-w-0 flex-1', copyable && 'pr-6')}>
        <p className="text-xs break-words text-muted-foreground" data-testid="result-input" title={row.inputText}>
          {shortInput(row.inputText)}
        </p>
        <RowDetail row={row} />
      </div>
      {copyable && (
        <Button
          variant="ghost"
          size="icon-sm"
          className="absolute top-1 right-1 size-6 text-muted-foreground opacity-0 transition-opacity group-hover:opacity-100 focus-visible:opacity-100"
          aria-label={t('promptFactory.copyToClipboard')}
          onClick={() => void copy(() => onCopy(row))}
          data-testid="result-copy"
        >
          {copied ? <CheckIcon className="size-3.5 text-success" /> : <CopyIcon className="size-3.5" />}
        </Button>
      )}
    </li>
  );
}

export interface ResultsListProps {
  rows: readonly ResultRow[];
  job: Job | null;
  processing: boolean;
  onCopyAll: () => Promise<boolean>;
  onCopyRow: (row: ResultRow) => Promise<boolean>;
  onSendToGeneration: () => void;
  onSendToTransform: () => void;
  onClear: () => void;
}

/** The pieces of the last run with their prompts, and what can be done with the prompts. */
export function ResultsList({ rows, job, processing, onCopyAll, onCopyRow, onSendToGeneration, onSendToTransform, onClear }: ResultsListProps) {
  const t = useT();
  const [copied, copy] = useCopied();
  if (rows.length === 0) return null;
  const stats = resultStats(rows, job);
  const nothing = generatedPrompts(rows).length === 0;
  const ordered = [...rows].sort((a, b) => a.index - b.index);
  const action = (label: string, icon: ReactNode, onClick: () => void, testId: string, extra?: { disabled?: boolean; danger?: boolean }) => (
    <Tooltip content={label}>
      <Button
        variant="ghost"
        size="icon-sm"
        className={cn('size-7 text-muted-foreground hover:text-foreground', extra?.danger && 'text-destructive/80 hover:bg-destructive/10 hover:text-destructive')}
        aria-label={label}
        disabled={extra?.disabled}
        onClick={onClick}
        data-testid={testId}
      >
        {icon}
      </Button>
    </Tooltip>
  );

  return (
    <div className="flex flex-col gap-2" data-testid="results">
      <div className="flex items-center gap-1.5">
        <h3 className="text-sm font-medium">{t('promptFactory.results')}</h3>
        <Badge variant="secondary" className="tabular-nums" data-testid="results-count">
          {rows.length}
        </Badge>
        {stats.success > 0 && (
          <Badge variant="success" className="tabular-nums" data-testid="results-success">
            ✓ {stats.success}
          </Badge>
        )}
        {stats.failed > 0 && (
          <Badge variant="destructive" className="tabular-nums" data-testid="results-failed">
            ✗ {stats.failed}
          </Badge>
        )}
        {processing && (
          <Badge variant="outline" className="text-primary" data-testid="results-in-progress">
            <Loader2Icon className="animate-spin" aria-hidden />
            {t('promptFactory.inProgress')}
          </Badge>
        )}
        <div className="ml-auto flex items-center">
          {action(
            t('promptFactory.copyToClipboard'),
            copied ? <CheckIcon className="text-success" /> : <CopyIcon />,
            () => void copy(onCopyAll),
            'results-copy',
            { disabled: nothing },
          )}
          {action(t('promptFactory.sendToImageGeneration'), <ImageIcon />, onSendToGeneration, 'results-send-generation', { disabled: nothing })}
          {action(t('promptFactory.sendToImageProcessing'), <WandSparklesIcon />, onSendToTransform, 'results-send-transform', { disabled: nothing })}
          {action(t('promptFactory.clearResults'), <Trash2Icon />, onClear, 'results-clear', { danger: true })}
        </div>
      </div>
      <ScrollArea className="h-48 rounded-lg border bg-muted/30">
        <ul className="flex flex-col gap-1.5 p-1.5" data-testid="results-list">
          {ordered.map((row) => (
            <Row key={row.id} row={row} onCopy={onCopyRow} />
          ))}
        </ul>
      </ScrollArea>
    </div>
  );
}
