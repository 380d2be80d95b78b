import { FilterX, Search, X } from 'lucide-react';
import { useId, useState, type KeyboardEvent } from 'react';
import { Button, Input, Select, SelectContent, SelectItem, SelectTrigger, SelectValue, Tooltip } from '@/components/ui';
import { filtersActive, type KindFilter, type RatioFilter, type SearchFilters, type SearchSnapshot } from './librarySearch';

// The grid's search row: the search box, the filters and, under them, why the last search failed.

/** A job the job filter offers. */
export interface JobChoice {
  id: string;
  /** Its first prompt, or its id when it has none. */
  label: string;
}

export interface SearchBarProps {
  search: SearchSnapshot;
  onChange(change: Partial<SearchFilters>): void;
  onClear(): void;
  /** Recent jobs, read when the job list opens. */
  loadJobs(): Promise<JobChoice[]>;
  t: (key: string, values?: Record<string, unknown>) => string;
}

// Radix's choices cannot have an empty value: "any" stands for it.
const ANY = 'any';
const KINDS: Array<[KindFilter, string]> = [
  ['', 'media.search.kindAll'],
  ['image', 'media.search.kindImages'],
  ['video', 'media.search.kindVideos'],
];
const RATIOS: Array<[RatioFilter, string]> = [
  ['', 'media.search.ratioAll'],
  ['landscape', 'media.search.ratioLandscape'],
  ['portrait', 'media.search.ratioPortrait'],
  ['square', 'media.search.ratioSquare'],
];

export function SearchBar({ search, onChange, onClear, loadJobs, t }: SearchBarProps) {
  const { filters, error } = search;
  const errorId = useId();
  const [jobs, setJobs] = useState<JobChoice[]>([]);
  const active = filtersActive(filters);

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key !== 'Escape') return;
    // The box's Escape is its own: the grid's Escape (clear the selection) stays out of it.
    event.stopPropagation();
    event.preventDefault();
    onChange({ q: '' });
  };

  const openJobs = (open: boolean) => {
    if (!open) return;
    loadJobs().then(setJobs, (cause: unknown) => console.warn('reading the recent jobs failed', cause));
  };
  // A job chosen before (or named by another screen) stays a choice while the list lacks it.
  const jobChoices = filters.job && !jobs.some((job) => job.id === filters.job) ? [{ id: filters.job, label: filters.job }, ...jobs] : jobs;

  return (
    <div className="flex flex-none flex-col gap-1 border-b px-3 py-2" data-testid="media-search-bar" data-window-control>
      <div className="flex flex-wrap items-center gap-2">
        <div className="relative max-w-72 min-w-40 flex-1">
          <Search className="pointer-events-none absolute top-1/2 left-2 size-3.5 -translate-y-1/2 text-muted-foreground" aria-hidden />
          <Input
            type="search"
            value={filters.q}
            onChange={(event) => onChange({ q: event.target.value })}
            onKeyDown={onKeyDown}
            placeholder={t('media.search.placeholder')}
            aria-label={t('media.search.label')}
            aria-invalid={error ? true : undefined}
            aria-describedby={error ? errorId : undefined}
            spellCheck={false}
            data-testid="media-search"
            className="h-8 pr-7 pl-7 text-xs [&::-webkit-search-cancel-button]:hidden"
          />
          {filters.q !== '' && (
            <button
              type="button"
              aria-label={t('media.search.clearText')}
              className="absolute top-1/2 right-1.5 -translate-y-1/2 rounded p-0.5 text-muted-foreground hover:bg-accent"
              onClick={() => onChange({ q: '' })}
            >
              <X className="size-3.5" aria-hidden />
            </button>
          )}
        </div>
        <Select value={filters.kind || ANY} onValueChange={(value) => onChange({ kind: value === ANY ? '' : (value as KindFilter) })}>
          <SelectTrigger className="h-8 w-auto gap-1.5 text-xs" aria-label={t('media.search.kind')} data-testid="media-search-kind">
            <SelectValue />
          </SelectTrigger>
          <SelectContent>
            {KINDS.map(([value, key]) => (
              <SelectItem key={key} value={value || ANY}>
                {t(key)}
              </SelectItem>
            ))}
          </SelectContent>
        </Select>
        <Select value={filters.ratio || ANY} onValueChange={(value) => onChange({ ratio: value === ANY ? '' : (value as RatioFilter) })}>
          <SelectTrigger className="h-8 w-auto gap-1.5 text-xs" aria-label={t('media.search.ratio')} data-testid="media-search-ratio">
            <SelectValue />
          </SelectTrigger>
          <SelectContent>
            {RATIOS.map(([value, key]) => (
              <SelectItem key={key} value={value || ANY}>
                {t(key)}
              </SelectItem>
            ))}
          </SelectContent>
        </Select>
        <label className="flex items-center gap-1 text-xs text-muted-foreground">
          {t('media.search.from')}
          <Input
            type="date"
            value={filters.from}
            max={filters.to || undefined}
            onChange={(event) => onChange({ from: event.target.value })}
            className="h-8 w-auto px-2 text-xs"
            data-testid="media-search-from"
          />
        </label>
        <label className="flex items-center gap-1 text-xs text-muted-foreground">
          {t('media.search.to')}
          <Input
            type="date"
            value={filters.to}
            min={filters.from || undefined}
            onChange={(event) => onChange({ to: event.target.value })}
            className="h-8 w-auto px-2 text-xs"
            data-testid="media-search-to"
          />
        </label>
        <Select value={filters.job || ANY} onValueChange={(value) => onChange({ job: value === ANY ? '' : value })} onOpenChange={openJobs}>
          <SelectTrigger className="h-8 w-auto max-w-56 gap-1.5 text-xs" aria-label={t('media.search.job')} data-testid="media-search-job">
            <SelectValue />
          </SelectTrigger>
          <SelectContent>
            <SelectItem value={ANY}>{t('media.search.jobAll')}</SelectItem>
            {jobChoices.map((job) => (
              <SelectItem key={job.id} value={job.id}>
                <span className="block max-w-72 truncate">{job.label}</span>
              </SelectItem>
            ))}
          </SelectContent>
        </Select>
        {active && (
          <Tooltip content={t('media.search.clearAll')}>
            <Button variant="ghost" size="icon-sm" aria-label={t('media.search.clearAll')} data-testid="media-search-clear" onClick={onClear}>
              <FilterX />
            </Button>
          </Tooltip>
        )}
      </div>
      {error && (
        <p id={errorId} role="status" className="text-xs text-destructive" data-testid="media-search-error">
          {error}
        </p>
      )}
    </div>
  );
}
