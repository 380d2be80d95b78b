import { describe, expect, it, vi } from 'vitest';
import { LibrarySearch, NO_FILTERS, SEARCH_LIMIT, toQuery, type LibraryQuery, type SearchAnswer, type SearchFilters, type SearchItem } from './librarySearch';

function item(name: string): SearchItem {
  return {
    id: `id_${name}`,
    filename: name,
    path: `/out/${name}`,
    size: 10,
    mod_time: '2024-05-01T10:00:00Z',
    extension: 'png',
    width: 4,
    height: 3,
    media_type: 'image',
    dynamic_url: `/images/${name}`,
    details: null,
  };
}

const answer = (...names: string[]): SearchAnswer => ({ items: names.map(item), total: names.length, offset: 0, limit: SEARCH_LIMIT });

/** A search whose answers the test releases one by one, in any order. */
function pendingSearches() {
  const asked: Array<{ query: LibraryQuery; resolve: (answer: SearchAnswer) => void; reject: (error: unknown) => void }> = [];
  const search = (query: LibraryQuery) =>
    new Promise<SearchAnswer>((resolve, reject) => {
      asked.push({ query, resolve, reject });
    });
  return { asked, search };
}

/** Timers the test runs by hand. */
function manualTimers() {
  const waiting = new Map<number, { run: () => void; ms: number }>();
  let next = 0;
  return {
    setTimer: (run: () => void, ms: number) => {
      waiting.set(++next, { run, ms });
      return next;
    },
    clearTimer: (handle: unknown) => void waiting.delete(handle as number),
    /** Runs every waiting timer; returns their delays. */
    fire: () => {
      const due = [...waiting.values()];
      waiting.clear();
      due.forEach((timer) => timer.run());
      return due.map((timer) => timer.ms);
    },
    get count() {
      return waiting.size;
    },
  };
}

function setup() {
  const pending = pendingSearches();
  const timers = manualTimers();
  const search = new LibrarySearch({ search: pending.search, setTimer: timers.setTimer, clearTimer: timers.clearTimer, describeError: (error) => (error as Error).message });
  return { ...pending, timers, search };
}

const names = (search: LibrarySearch) => search.get().results?.map((entry) => entry.filename) ?? null;
const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('toQuery', () => {
  it.each<[string, Partial<SearchFilters>, LibraryQuery]>([
    ['nothing set asks for everything, up to the limit', {}, { limit: SEARCH_LIMIT }],
    ['texts are trimmed', { q: '  lighthouse  "at dusk" ', job: ' job-1 ' }, { q: 'lighthouse  "at dusk"', job: 'job-1', limit: SEARCH_LIMIT }],
    ['blank texts are left out', { q: '   ', job: ' ' }, { limit: SEARCH_LIMIT }],
    [
      'every filter',
      { q: 'cat', kind: 'video', ratio: 'portrait', from: '2024-05-01', to: '2024-05-31', job: 'j' },
      { q: 'cat', kind: 'video', ratio: 'portrait', from: '2024-05-01', to: '2024-05-31', job: 'j', limit: SEARCH_LIMIT },
    ],
    ['a date alone', { to: '2024-01-02' }, { to: '2024-01-02', limit: SEARCH_LIMIT }],
  ])('%s', (_what, filters, query) => {
    expect(toQuery({ ...NO_FILTERS, ...filters })).toEqual(query);
  });
});

describe('LibrarySearch', () => {
  it('waits for typing to pause and asks once, with the last text', async () => {
    const s = setup();
    for (const q of ['l', 'li', 'lig', 'light']) s.search.setFilters({ q });
    expect(s.asked).toHaveLength(0);
    expect(s.search.get().searching).toBe(true);
    expect(s.timers.fire()).toEqual([150]);
    expect(s.asked.map((entry) => entry.query)).toEqual([{ q: 'light', limit: SEARCH_LIMIT }]);
    s.asked[0].resolve(answer('lighthouse.png'));
    await flush();
    expect(names(s.search)).toEqual(['lighthouse.png']);
    expect(s.search.get()).toMatchObject({ total: 1, searching: false, error: '' });
  });

  it('takes the newest answer and drops an older one that comes after it', async () => {
    const s = setup();
    s.search.setFilters({ q: 'cat' });
    s.timers.fire();
    s.search.setFilters({ q: 'cats' });
    s.timers.fire();
    s.asked[1].resolve(answer('cats.png'));
    await flush();
    s.asked[0].resolve(answer('cat.png', 'cats.png'));
    s.asked[0].reject(new Error('too late'));
    await flush();
    expect(names(s.search)).toEqual(['cats.png']);
    expect(s.search.get().error).toBe('');
  });

  it('shows a refused search as its text, keeping the last results, until a search succeeds', async () => {
    const s = setup();
    s.search.setFilters({ q: 'cat' });
    s.timers.fire();
    s.asked[0].resolve(answer('cat.png'));
    await flush();
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    s.search.setFilters({ q: 'cat "' });
    s.timers.fire();
    s.asked[1].reject(new Error('invalid search: unclosed quote in the search text'));
    await flush();
    expect(s.search.get()).toMatchObject({ error: 'invalid search: unclosed quote in the search text', searching: false });
    expect(names(s.search)).toEqual(['cat.png']);
    s.search.setFilters({ q: 'cat "x"' });
    s.timers.fire();
    s.asked[2].resolve(answer());
    await flush();
    expect(s.search.get().error).toBe('');
    expect(names(s.search)).toEqual([]);
    vi.restoreAllMocks();
  });

  it('goes back to the folder when cleared, dropping a search on its way', async () => {
    const s = setup();
    s.search.setFilters({ q: 'cat', kind: 'image' });
    s.timers.fire();
    s.search.setFilters({ kind: '' });
    expect(s.search.active).toBe(true);
    s.search.clear();
    expect(s.timers.count).toBe(0);
    s.asked[0].resolve(answer('cat.png'));
    await flush();
    expect(s.search.get()).toEqual({ filters: NO_FILTERS, results: null, total: 0, searching: false, error: '' });
    expect(s.search.active).toBe(false);
  });

  it('searches again at once when the folder changes, only while a filter is set', async () => {
    const s = setup();
    await s.search.rerun();
    expect(s.asked).toHaveLength(0);
    s.search.setFilters({ ratio: 'square' });
    void s.search.rerun();
    // The folder's change needs no debounce, and the one waiting is not needed any more.
    expect(s.timers.count).toBe(0);
    expect(s.asked.map((entry) => entry.query)).toEqual([{ ratio: 'square', limit: SEARCH_LIMIT }]);
  });

  it('drops deleted files from the results at once', async () => {
    const s = setup();
    s.search.setFilters({ q: 'a' });
    s.timers.fire();
    s.asked[0].resolve(answer('a1.png', 'a2.png', 'a3.png'));
    await flush();
    s.search.removeIds(['id_a2.png', 'id_other.png']);
    expect(names(s.search)).toEqual(['a1.png', 'a3.png']);
    expect(s.search.get().total).toBe(2);
  });
});
