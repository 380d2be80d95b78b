import type { MediaFile } from './types';

// The library search behind the grid's search box and filters. While any of them is set the grid
// shows the index's answer instead of the folder's listing. Typing is debounced; each search gets a
// ticket, and only the answer to the latest ticket is taken, so a slow answer to an older text never
// replaces a newer one.

export type KindFilter = '' | 'image' | 'video';
export type RatioFilter = '' | 'landscape' | 'portrait' | 'square';

export interface SearchFilters {
  q: string;
  kind: KindFilter;
  ratio: RatioFilter;
  /** Local dates "YYYY-MM-DD", both inclusive; "" for no bound. */
  from: string;
  to: string;
  /** A job id; "" for any. */
  job: string;
}

export const NO_FILTERS: SearchFilters = { q: '', kind: '', ratio: '', from: '', to: '', job: '' };

/** The grid shows every match at once: its virtual rows hold 100,000 files. */
export const SEARCH_LIMIT = 100_000;
export const SEARCH_DEBOUNCE_MS = 150;

/** What `LibraryService.Search` takes; keys left out mean "any". */
export interface LibraryQuery {
  q?: string;
  kind?: Exclude<KindFilter, ''>;
  ratio?: Exclude<RatioFilter, ''>;
  from?: string;
  to?: string;
  job?: string;
  /** "newest" (the default without a text), "oldest", "name" or "relevance". */
  sort?: 'newest' | 'oldest' | 'name' | 'relevance';
  offset?: number;
  limit: number;
}

/** The details the index keeps of a file; texts are "" when unknown. */
export interface ItemDetails {
  prompt: string;
  negative_prompt: string;
  provider: string;
  seed: number | null;
  aspect_ratio: string;
  task_index: number;
  job_id: string;
  source_file: string;
  created_at: string;
}

export interface SearchItem extends MediaFile {
  details: ItemDetails | null;
}

export interface SearchAnswer {
  items: SearchItem[] | null;
  total: number;
  offset: number;
  limit: number;
  /** Where the next page starts; null on the last page. */
  next_offset?: number | null;
}

export function filtersActive(filters: SearchFilters): boolean {
  return filters.q.trim() !== '' || filters.kind !== '' || filters.ratio !== '' || filters.from !== '' || filters.to !== '' || filters.job.trim() !== '';
}

/** The query for the filters: only what is set, the texts trimmed, the sort left to the index's default. */
export function toQuery(filters: SearchFilters): LibraryQuery {
  const query: LibraryQuery = { limit: SEARCH_LIMIT };
  const q = filters.q.trim();
  const job = filters.job.trim();
  if (q) query.q = q;
  if (filters.kind) query.kind = filters.kind;
  if (filters.ratio) query.ratio = filters.ratio;
  if (filters.from) query.from = filters.from;
  if (filters.to) query.to = filters.to;
  if (job) query.job = job;
  return query;
}

export interface SearchSnapshot {
  filters: SearchFilters;
  /** The matches of the last answer taken; null while no filter is set (the grid lists the folder). */
  results: readonly SearchItem[] | null;
  /** How many files match, as the index counted them. */
  total: number;
  /** A search is waiting for its debounce or its answer. */
  searching: boolean;
  /** Why the last search failed, as the user reads it; "" when it did not. */
  error: string;
}

export interface LibrarySearchOptions {
  search: (query: LibraryQuery) => Promise<SearchAnswer>;
  /** An error as the user reads it; by default its own message. */
  describeError?: (error: unknown) => string;
  debounceMs?: number;
  setTimer?: (run: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
}

const INITIAL: SearchSnapshot = { filters: NO_FILTERS, results: null, total: 0, searching: false, error: '' };

export class LibrarySearch {
  private snapshot: SearchSnapshot = INITIAL;
  private readonly listeners = new Set<() => void>();
  private readonly search: LibrarySearchOptions['search'];
  private readonly describeError: (error: unknown) => string;
  private readonly debounceMs: number;
  private readonly setTimer: (run: () => void, ms: number) => unknown;
  private readonly clearTimer: (handle: unknown) => void;
  private timer: unknown = null;
  private ticket = 0;

  constructor(options: LibrarySearchOptions) {
    this.search = options.search;
    this.describeError = options.describeError ?? ((error) => (error instanceof Error ? error.message : String(error)));
    this.debounceMs = options.debounceMs ?? SEARCH_DEBOUNCE_MS;
    this.setTimer = options.setTimer ?? ((run, ms) => setTimeout(run, ms));
    this.clearTimer = options.clearTimer ?? ((handle) => clearTimeout(handle as ReturnType<typeof setTimeout>));
  }

  get = (): SearchSnapshot => this.snapshot;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  get active(): boolean {
    return filtersActive(this.snapshot.filters);
  }

  /** Changes some filters; the search runs once the changes pause for the debounce time. */
  setFilters(change: Partial<SearchFilters>): void {
    const filters = { ...this.snapshot.filters, ...change };
    this.cancelTimer();
    if (!filtersActive(filters)) {
      // Back to the folder's listing; an answer still on its way is dropped.
      this.ticket++;
      this.update({ ...INITIAL, filters });
      return;
    }
    this.update({ filters, searching: true });
    this.timer = this.setTimer(() => {
      this.timer = null;
      void this.run();
    }, this.debounceMs);
  }

  clear(): void {
    this.setFilters(NO_FILTERS);
  }

  /** The folder changed: searches again at once, when a filter is set. */
  rerun(): Promise<void> {
    if (!this.active) return Promise.resolve();
    this.cancelTimer();
    return this.run();
  }

  /** Files deleted from the grid leave the results at once, before the next answer. */
  removeIds(ids: readonly string[]): void {
    const results = this.snapshot.results;
    if (!results || !ids.length) return;
    const gone = new Set(ids);
    const kept = results.filter((item) => !gone.has(item.id));
    if (kept.length !== results.length) this.update({ results: kept, total: Math.max(0, this.snapshot.total - (results.length - kept.length)) });
  }

  dispose(): void {
    this.cancelTimer();
    this.ticket++;
  }

  private async run(): Promise<void> {
    const ticket = ++this.ticket;
    this.update({ searching: true });
    let answer: SearchAnswer;
    try {
      answer = await this.search(toQuery(this.snapshot.filters));
    } catch (error) {
      if (ticket !== this.ticket) return;
      console.warn('searching the library failed', error);
      // The last results stay in view until a search succeeds; the error says why they are old.
      this.update({ searching: false, error: this.describeError(error) });
      return;
    }
    if (ticket !== this.ticket) return;
    const results = Array.isArray(answer?.items) ? answer.items : [];
    const total = typeof answer?.total === 'number' ? answer.total : results.length;
    this.update({ results, total, searching: false, error: '' });
  }

  private cancelTimer(): void {
    if (this.timer === null) return;
    this.clearTimer(this.timer);
    this.timer = null;
  }

  private update(change: Partial<SearchSnapshot>): void {
    this.snapshot = { ...this.snapshot, ...change };
    for (const listener of [...this.listeners]) listener();
  }
}
