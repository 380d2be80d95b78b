// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { TooltipProvider } from '@/components/ui';
import { BridgeCallError } from '@/bridge';
import { manualClock } from '@/lib/manualClock';
import type { LibraryBackend } from './backend';
import type { DetailsHandoff } from './handoff';
import type { LibraryQuery, SearchItem } from './librarySearch';
import type { DeletionMode, MediaBackend, NoticeOptions, ToastKind } from './mediaLibrary';
import type { BulkDeletionResult, FileDetails, MediaFile } from './types';
import type { MarkAnswer, MarksBackend } from './marksControl';

// The page's event stream, driven by the test.
const events = vi.hoisted(() => new Map<string, Set<(payload: unknown) => void>>());
vi.mock('@/bridge', async (original) => ({
  BridgeCallError: (await original<typeof import('@/bridge')>()).BridgeCallError,
  call: vi.fn(async () => undefined),
  onEvent: (name: string, handler: (payload: unknown) => void) => {
    if (!events.has(name)) events.set(name, new Set());
    events.get(name)!.add(handler);
    return () => events.get(name)!.delete(handler);
  },
}));

const { JOB_END_SETTLE_MS, MediaGrid } = await import('./MediaGrid');
const { languageState } = await import('@/lib/i18n');
const { mediaHandoff } = await import('./handoff');
const { MAX_SCROLL_HEIGHT } = await import('./virtualGrid');
const { RESULT_REFRESH_MS } = await import('./refreshThrottle');
const { SPINNER_DELAY_MS } = await import('./MediaTile');

function media(filename: string, extra: Partial<MediaFile> = {}): MediaFile {
  const extension = filename.slice(filename.lastIndexOf('.') + 1).toLowerCase();
  return {
    id: `65_${filename}`,
    filename,
    path: `/out/${filename}`,
    size: 2048,
    mod_time: '2024-05-01T10:00:00Z',
    extension,
    width: 640,
    height: 360,
    media_type: ['mp4', 'webm'].includes(extension) ? 'video' : 'image',
    dynamic_url: `/images/${filename}`,
    ...extra,
  };
}

function emit(name: string, payload: unknown) {
  act(() => events.get(name)?.forEach((handler) => handler(payload)));
}

interface Setup {
  listing?: MediaFile[];
  mode?: DeletionMode;
  backend?: Partial<MediaBackend>;
  library?: Partial<LibraryBackend>;
  props?: Partial<Parameters<typeof MediaGrid>[0]>;
}

const allSucceed = (ids: string[]): BulkDeletionResult => ({
  results: ids.map((id) => ({ image_id: id, filename: id, success: true })),
  total_count: ids.length,
  success_count: ids.length,
  failure_count: 0,
});

async function setup({ listing = [], mode = 'trash', backend = {}, library = {}, props = {} }: Setup = {}) {
  const toasts: Array<[ToastKind, string]> = [];
  const offers: Array<NoticeOptions | undefined> = [];
  let current = listing;
  const calls = { list: 0, deleteMany: [] as string[][], deleteOne: [] as string[], restore: [] as string[][], search: [] as LibraryQuery[], removeDetails: [] as string[][] };
  // The index: a file matches when its name holds every word of the text.
  const libraryBackend: LibraryBackend = {
    search: async (query) => {
      calls.search.push(query);
      const words = (query.q ?? '').toLowerCase().split(/\s+/).filter(Boolean);
      const items: SearchItem[] = current.filter((item) => words.every((word) => item.filename.toLowerCase().includes(word))).map((item) => ({ ...item, details: null }));
      return { items, total: items.length, offset: 0, limit: query.limit };
    },
    details: async (id) => ({ id, filename: id, prompt: '', negative_prompt: '', raw: '', ours: null }),
    indexStatus: async () => ({ indexing: false, done: 0, total: 0 }),
    removeDetails: async (ids) => {
      calls.removeDetails.push(ids);
      return allSucceed(ids);
    },
    ...library,
  };
  const fullBackend: MediaBackend = {
    listMedia: async () => {
      calls.list++;
      return current;
    },
    outputDirectory: async () => '/Users/me/Pictavo',
    deleteOne: async (id) => {
      calls.deleteOne.push(id);
    },
    deleteMany: async (ids) => {
      calls.deleteMany.push(ids);
      return { results: ids.map((id) => ({ image_id: id, filename: id, success: true })), total_count: ids.length, success_count: ids.length, failure_count: 0 };
    },
    deletionMode: async () => mode,
    restoreMany: async (ids) => {
      calls.restore.push(ids);
      return { results: ids.map((id) => ({ image_id: id, filename: id, success: true })), total_count: ids.length, success_count: ids.length, failure_count: 0 };
    },
    ...backend,
  };
  const folderActions = { selectOutputDirectory: vi.fn(async () => undefined), openDirectory: vi.fn(async () => undefined), openFile: vi.fn(async () => undefined) };
  const grid = (extra: Partial<Parameters<typeof MediaGrid>[0]> = {}) => (
    <TooltipProvider>
      <MediaGrid
        backend={fullBackend}
        libraryBackend={libraryBackend}
        folderActions={folderActions}
        loaders={{ image: async () => undefined, poster: async () => null }}
        notify={(kind, message, options) => {
          toasts.push([kind, message]);
          offers.push(options);
        }}
        {...props}
        {...extra}
      />
    </TooltipProvider>
  );
  const view = render(grid());
  await settle();
  return {
    toasts,
    offers,
    calls,
    folderActions,
    setListing: (list: MediaFile[]) => (current = list),
    /** The same grid with other props from the main screen. */
    rerender: (extra: Partial<Parameters<typeof MediaGrid>[0]>) => view.rerender(grid(extra)),
  };
}


/** Lets listings, start delays and loads finish. */
async function settle() {
  for (let i = 0; i < 3; i++) {
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 120));
    });
  }
}

const tiles = () => screen.queryAllByTestId('media-tile');
const tileNames = () => tiles().map((tile) => within(tile).getByTestId('media-name').getAttribute('title'));
const tileOf = (name: string) => tiles().find((tile) => within(tile).getByTestId('media-name').getAttribute('title') === name)!;
const count = () => screen.getByTestId('media-count').textContent;

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});

afterEach(() => {
  cleanup();
  events.clear();
  vi.restoreAllMocks();
});

describe('MediaGrid listing', () => {
  it('lists the folder newest first with the count, the folder and loaded thumbnails', async () => {
    await setup({
      listing: [
        media('old.png', { mod_time: '2024-01-01T00:00:00Z' }),
        media('new.jpg', { mod_time: '2024-06-01T00:00:00Z', size: 1536 }),
        media('clip.mp4', { mod_time: '2024-03-01T00:00:00Z' }),
      ],
    });
    expect(tileNames()).toEqual(['new.jpg', 'clip.mp4', 'old.png']);
    expect(count()).toBe('(3)');
    expect(screen.getByTestId('media-directory').textContent).toContain('/Users/me/Pictavo');
    expect(within(tileOf('new.jpg')).getByTestId('media-size').textContent).toBe('1.5 KB');
    expect(tiles().map((tile) => tile.dataset.loadState)).toEqual(['loaded', 'loaded', 'loaded']);
    expect(within(tileOf('new.jpg')).getByTestId('media-thumbnail').getAttribute('src')).toBe('/images/new.jpg');
    // A video without poster asks to be hovered.
    expect(tileOf('clip.mp4').textContent).toContain('Hover to preview');
    expect(tileOf('clip.mp4').getAttribute('draggable')).toBe('false');
  });

  it('marks loading tiles with a still loader mark that spins only once the picture keeps it waiting', async () => {
    const never = () => new Promise<never>(() => undefined);
    await setup({ listing: [media('a.png'), media('b.png'), media('clip.mp4')], props: { loaders: { image: never, poster: never } } });
    expect(tiles().map((tile) => tile.dataset.loadState)).toEqual(['loading', 'loading', 'loading']);
    const spinning = () =>
      tiles().filter((tile) => {
        const placeholder = within(tile).getByTestId('media-placeholder');
        return [placeholder, ...placeholder.querySelectorAll('*')].some((element) => /\banimate-spin\b/.test(element.getAttribute('class') ?? ''));
      }).length;
    // A job brings dozens of loading tiles at once: an animation in each would cost every frame.
    expect(spinning()).toBe(0);
    await act(() => new Promise((resolve) => setTimeout(resolve, SPINNER_DELAY_MS + 50)));
    expect(spinning()).toBe(3);
  });

  it.each<{ what: string; listing: MediaFile[]; generation?: { busy: boolean; counts: string }; texts: string[] }>([
    { what: 'empty library', listing: [], texts: ['No images generated yet', 'Create your first image using the form on the left'] },
    { what: 'empty library while generating', listing: [], generation: { busy: true, counts: '1/4' }, texts: ['Generating images...', '1/4 completed'] },
  ])('shows the $what state', async ({ listing, generation, texts }) => {
    await setup({ listing, props: { generation } });
    for (const text of texts) expect(screen.getByText(text)).toBeTruthy();
  });

  it('lists again on image_generated and video_generated, and warns about skipped files', async () => {
    const clock = manualClock((run) => act(run));
    const s = await setup({ listing: [media('a.png')], props: { resultRefresh: clock } });
    s.setListing([media('b.png', { mod_time: '2024-07-01T00:00:00Z' }), media('a.png')]);
    emit('image_generated', { file_path: '/out/b.png' });
    await settle();
    expect(tileNames()).toEqual(['b.png', 'a.png']);
    // A new tile is marked for a moment.
    expect(tileOf('b.png').className).toContain('border-blue-500');
    clock.advance(RESULT_REFRESH_MS);
    emit('video_generated', { file_path: '/out/c.mp4' });
    await settle();
    expect(s.calls.list).toBe(3);
    emit('files_skipped', { count: 2, files: ['huge1.mp4', 'huge2.mp4'] });
    expect(s.toasts).toEqual([['warning', '2 large files skipped (>100MB) to prevent app freezing']]);
  });

  it('lists once for the many results of one interval, and once more at its end with the last of them', async () => {
    const clock = manualClock((run) => act(run));
    const s = await setup({ listing: [media('a.png')], props: { resultRefresh: clock } });
    const listed = s.calls.list;
    const saved = Array.from({ length: 200 }, (_, i) => media(`r${String(i).padStart(3, '0')}.png`, { mod_time: new Date(Date.UTC(2024, 6, 1, 0, 0, i)).toISOString() }));
    for (let i = 0; i < saved.length; i++) {
      s.setListing([...saved.slice(0, i + 1)].reverse());
      emit('image_generated', { file_path: saved[i]!.path });
      clock.advance(1);
    }
    await settle();
    // The first result lists at once; the other 199 wait for the interval's end.
    expect(s.calls.list).toBe(listed + 1);
    clock.advance(RESULT_REFRESH_MS);
    await settle();
    expect(s.calls.list).toBe(listed + 2);
    expect(tileNames()[0]).toBe('r199.png');
  });

  it('lists at once when a job ends, though results wait for their interval', async () => {
    const clock = manualClock((run) => act(run));
    const s = await setup({ listing: [media('a.png')], props: { resultRefresh: clock } });
    emit('image_generated', { file_path: '/out/a.png' });
    await settle();
    const listed = s.calls.list;
    s.setListing([media('b.png', { mod_time: '2024-07-01T00:00:00Z' }), media('a.png')]);
    emit('image_generated', { file_path: '/out/b.png' });
    emit('job_completed', { type: 'job_completed', job_id: 'j1', task_index: 0 });
    await settle();
    expect(s.calls.list).toBe(listed + 1);
    expect(tileNames()).toEqual(['b.png', 'a.png']);
    clock.advance(RESULT_REFRESH_MS);
    await settle();
    expect(s.calls.list).toBe(listed + 1);
  });

  it('lists again when a job ends, whatever its kind', async () => {
    const s = await setup({ listing: [media('a.png')] });
    s.setListing([media('b.png', { mod_time: '2024-07-01T00:00:00Z' }), media('a.png')]);
    emit('job_completed', { type: 'job_completed', job_id: 'j1', task_index: 0 });
    await settle();
    expect(tileNames()).toEqual(['b.png', 'a.png']);
    emit('job_cancelled', { type: 'job_cancelled', job_id: 'j2', task_index: 0 });
    await settle();
    expect(s.calls.list).toBe(3);
  });

  it('lists once more when a file is saved during a listing', async () => {
    let release = () => undefined as void;
    let listing = [media('a.png')];
    let listCalls = 0;
    await setup({
      backend: {
        listMedia: async () => {
          listCalls++;
          // The folder as it was when the listing read it.
          const answer = listing;
          await new Promise<void>((resolve) => (release = resolve));
          return answer;
        },
      },
    });
    listing = [media('b.png', { mod_time: '2024-07-01T00:00:00Z' }), media('a.png')];
    emit('image_generated', { file_path: '/out/b.png' });
    emit('job_completed', { type: 'job_completed', job_id: 'j1', task_index: 0 });
    release();
    await settle();
    expect(listCalls).toBe(2);
    release();
    await settle();
    expect(tileNames()).toEqual(['b.png', 'a.png']);
  });
});

describe('MediaGrid while a job saves results', () => {
  it.each(['the index', 'a whole listing'])('keeps the element and the loaded picture of every tile that moves, new files read from %s', async (way) => {
    const at = (second: number) => new Date(Date.UTC(2024, 6, 1, 0, 0, second)).toISOString();
    let folder = ['e', 'd', 'c', 'b', 'a'].map((name, i) => media(`${name}.png`, { mod_time: at(10 - i) }));
    const loads: string[] = [];
    const newestPage = async (offset: number, limit: number) => ({ items: folder.slice(offset, offset + limit), total: folder.length, next_offset: null });
    const s = await setup({
      listing: folder,
      backend: way === 'the index' ? { newestPage } : {},
      props: {
        loaders: {
          image: async (url) => {
            loads.push(url);
          },
          poster: async () => null,
        },
      },
    });
    const listed = s.calls.list;
    // Three columns: "c.png" ends the first row, and the new file pushes it into the second.
    const before = new Map(tileNames().map((name) => [name!, tileOf(name!)]));
    expect(before.size).toBe(5);
    folder = [media('new.png', { mod_time: at(20) }), ...folder];
    s.setListing(folder);
    emit('image_generated', { file_path: '/out/new.png' });
    await settle();
    expect(tileNames()).toEqual(['new.png', 'e.png', 'd.png', 'c.png', 'b.png', 'a.png']);
    for (const [name, element] of before) expect(tileOf(name)).toBe(element);
    // The rows still name their tiles, in the new order.
    const owned = screen.getAllByRole('row').map((row) => row.getAttribute('aria-owns')!.split(' ').map((id) => document.getElementById(id)?.dataset.mediaId));
    expect(owned).toEqual([['65_new.png', '65_e.png', '65_d.png'], ['65_c.png', '65_b.png', '65_a.png']]);
    expect(loads.filter((url) => url.includes('/c.png'))).toHaveLength(1);
    expect(tileOf('new.png').className).toContain('border-blue-500');
    expect(s.calls.list).toBe(way === 'the index' ? listed : listed + 1);
  });
});

describe('MediaGrid virtual rows', () => {
  it('builds only the rows near the viewport and follows the scroll position', async () => {
    // 100 files in an unmeasured 800 × 600 viewport: 3 columns, 34 rows of 250 px.
    const listing = Array.from({ length: 100 }, (_, i) =>
      media(`f${String(i).padStart(3, '0')}.png`, { mod_time: new Date(Date.UTC(2024, 0, 1, 0, 0, 100 - i)).toISOString() }),
    );
    await setup({ listing });
    expect(screen.getByTestId('media-rows').style.height).toBe(`${34 * 250 + 8}px`);
    // Rows 0 to 4: three visible rows and two below.
    expect(tiles()).toHaveLength(15);
    expect(tileNames()[0]).toBe('f000.png');

    const scroller = screen.getByTestId('media-scroll');
    scroller.scrollTop = 2500;
    fireEvent.scroll(scroller);
    await settle();
    // Rows 8 to 14.
    expect(tiles()).toHaveLength(21);
    expect(tileNames()[0]).toBe('f024.png');
    expect(tileNames().at(-1)).toBe('f044.png');
  });
});

describe('MediaGrid with more rows than an element may be high', () => {
  it('scrolls a capped area onto the whole grid and reaches the last row', async () => {
    // 100,000 files in 3 columns: 33,334 rows of 250 px, more than the 8,000,000 px area.
    const listing = Array.from({ length: 100_000 }, (_, i) =>
      media(`f${String(i).padStart(6, '0')}.png`, { mod_time: new Date(Date.UTC(2024, 0, 1) - i * 1000).toISOString() }),
    );
    await setup({ listing });
    const rows = screen.getByTestId('media-rows');
    expect(rows.style.height).toBe(`${MAX_SCROLL_HEIGHT}px`);
    const scroller = screen.getByTestId('media-scroll');
    const layer = rows.firstElementChild as HTMLElement;
    // Where a tile shows in the 600 px viewport: its layer's place plus its own, less the scroll.
    const shownAt = (name: string) => {
      const tile = tiles().find((candidate) => within(candidate).getByTestId('media-name').getAttribute('title') === name)!;
      const slot = tile.closest('[data-testid=media-slot]') as HTMLElement;
      const top = Number(/,\s*(-?[\d.]+)px\)$/.exec(slot.style.transform)![1]);
      return Number(/translateY\((-?[\d.]+)px\)/.exec(layer.style.transform)![1]) + top - scroller.scrollTop;
    };

    scroller.scrollTop = MAX_SCROLL_HEIGHT - 600;
    fireEvent.scroll(scroller);
    await settle();
    expect(tileNames().at(-1)).toBe('f099999.png');
    expect(shownAt('f099999.png')).toBeGreaterThanOrEqual(0);
    expect(shownAt('f099999.png') + 250 - 8).toBeLessThanOrEqual(600 + 1e-6);

    // Half-way down the area is half-way down the grid.
    scroller.scrollTop = (MAX_SCROLL_HEIGHT - 600) / 2;
    fireEvent.scroll(scroller);
    await settle();
    const middle = tileNames().find((name) => name?.startsWith('f0499'));
    expect(middle).toBeDefined();
    expect(Math.abs(shownAt(middle!))).toBeLessThan(600 + 2 * 250);
  }, 60_000);
});

describe('MediaGrid filter', () => {
  const listing = [media('cat_1.png'), media('dog.png'), media('Black_Cat.webp')];

  it('filters by name in any case and shows the shown count', async () => {
    await setup({ listing });
    fireEvent.change(screen.getByTestId('media-filter'), { target: { value: 'CAT' } });
    expect(tileNames().sort()).toEqual(['Black_Cat.webp', 'cat_1.png']);
    expect(count()).toBe('(3) • 2 shown');
  });

  it('offers to clear a filter that hides everything', async () => {
    await setup({ listing });
    fireEvent.change(screen.getByTestId('media-filter'), { target: { value: 'horse' } });
    expect(screen.getByText('No results found')).toBeTruthy();
    expect(screen.getByText('Try adjusting your search terms')).toBeTruthy();
    fireEvent.click(within(screen.getByTestId('media-scroll')).getByRole('button', { name: 'Clear' }));
    expect(tiles()).toHaveLength(3);
    expect(count()).toBe('(3)');
  });
});

describe('MediaGrid selection and deletion', () => {
  const listing = ['a', 'b', 'c', 'd', 'e'].map((name, i) => media(`${name}.png`, { mod_time: `2024-01-0${9 - i}T00:00:00Z` }));

  async function clickBox(name: string, shiftKey = false) {
    fireEvent.mouseEnter(tileOf(name));
    fireEvent.click(within(tileOf(name)).getByTestId('media-select'), { shiftKey });
    await act(async () => undefined);
  }
  const selected = () => tiles().filter((tile) => tile.dataset.selected).map((tile) => within(tile).getByTestId('media-name').getAttribute('title'));

  const dialog = () => screen.queryByTestId('media-confirm-deletion');
  const confirm = async () => {
    fireEvent.click(screen.getByTestId('media-confirm-delete'));
    await settle();
  };

  it('selects a shift range and moves it to the trash after one question, reporting a partial failure', async () => {
    const deleteMany = async (ids: string[]): Promise<BulkDeletionResult> => ({
      results: ids.map((id) => ({ image_id: id, filename: id, success: id !== '65_c.png', ...(id === '65_c.png' ? { error: 'failed to move to trash: busy' } : {}) })),
      total_count: ids.length,
      success_count: ids.length - 1,
      failure_count: 1,
    });
    const s = await setup({ listing, backend: { deleteMany } });
    await clickBox('b.png');
    await clickBox('d.png', true);
    expect(selected()).toEqual(['b.png', 'c.png', 'd.png']);
    expect(screen.getByTestId('media-delete-selection').textContent).toBe('(3)');

    fireEvent.click(screen.getByTestId('media-delete-selection'));
    await settle();
    expect(within(dialog()!).getByRole('heading').textContent).toBe('Move 3 files to the trash?');
    await confirm();
    expect(dialog()).toBeNull();
    expect(s.toasts).toEqual([['warning', 'Moved to the trash: 2 of 3. Failed: 1.']]);
    expect(s.offers[0]?.action?.label).toBe('Undo');
    expect(tileNames()).toEqual(['a.png', 'c.png', 'e.png']);
    expect(selected()).toEqual([]);
  });

  it.each([
    { what: 'the dialog is cancelled', answer: 'Cancel', deleted: [] as string[][] },
    { what: 'the dialog is confirmed', answer: 'Move to trash', deleted: [['65_a.png', '65_e.png']] },
  ])('asks before the Delete key takes a selection of two, and deletes nothing when $what', async ({ answer, deleted }) => {
    const s = await setup({ listing });
    await clickBox('a.png');
    await clickBox('e.png');
    fireEvent.keyDown(screen.getByTestId('media-scroll'), { key: 'Delete' });
    await settle();
    expect(s.calls.deleteMany).toEqual([]);
    fireEvent.click(within(dialog()!).getByRole('button', { name: answer }));
    await settle();
    expect(s.calls.deleteMany).toEqual(deleted);
  });

  it('moves one tile to the trash at once from its own button, and Undo brings it back', async () => {
    const s = await setup({ listing });
    fireEvent.mouseEnter(tileOf('c.png'));
    fireEvent.click(within(tileOf('c.png')).getByTestId('media-delete'));
    await settle();
    expect(dialog()).toBeNull();
    expect(s.calls.deleteOne).toEqual(['65_c.png']);
    expect(tileNames()).toEqual(['a.png', 'b.png', 'd.png', 'e.png']);
    expect(s.toasts).toEqual([['success', 'c.png moved to the trash']]);
    expect(s.offers[0]?.duration).toBe(4000);

    // The listing shows the file again once it is back.
    act(() => s.offers[0]!.action!.onClick());
    await settle();
    expect(s.calls.restore).toEqual([['65_c.png']]);
    expect(tileNames()).toEqual(['a.png', 'b.png', 'c.png', 'd.png', 'e.png']);
    expect(s.toasts[1]).toEqual(['success', '1 file restored']);
  });

  it('asks before a permanent deletion, even of one file, and offers no Undo', async () => {
    const s = await setup({ listing, mode: 'permanent' });
    fireEvent.mouseEnter(tileOf('c.png'));
    fireEvent.click(within(tileOf('c.png')).getByTestId('media-delete'));
    await settle();
    expect(s.calls.deleteOne).toEqual([]);
    expect(within(dialog()!).getByRole('heading').textContent).toBe('Delete permanently?');
    expect(dialog()!.textContent).toContain('This cannot be undone.');
    expect(screen.getByTestId('media-confirm-count').textContent).toBe('c.png will be deleted.');
    await confirm();
    expect(s.calls.deleteOne).toEqual(['65_c.png']);
    expect(s.toasts).toEqual([['success', 'Image deleted']]);
    expect(s.offers[0]).toBeUndefined();
  });

  it('never deletes selected files that the filter hides', async () => {
    const s = await setup({ listing, mode: 'permanent' });
    for (const name of ['a.png', 'b.png', 'c.png', 'd.png']) await clickBox(name);
    fireEvent.change(screen.getByTestId('media-filter'), { target: { value: 'b' } });
    expect(screen.getByTestId('media-delete-selection').textContent).toBe('(1)');
    fireEvent.click(screen.getByTestId('media-delete-selection'));
    await settle();
    expect(screen.getByTestId('media-confirm-count').textContent).toBe('b.png will be deleted.');
    expect(screen.getByTestId('media-confirm-hidden').textContent).toBe('3 selected files are hidden by the filter and stay.');
    await confirm();
    expect(s.calls.deleteMany).toEqual([['65_b.png']]);
    fireEvent.change(screen.getByTestId('media-filter'), { target: { value: '' } });
    expect(tileNames()).toEqual(['a.png', 'c.png', 'd.png', 'e.png']);
  });
});

describe('MediaGrid keyboard', () => {
  const listing = ['a', 'b', 'c', 'd', 'e', 'f', 'g'].map((name, i) => media(`${name}.png`, { mod_time: `2024-01-0${9 - i}T00:00:00Z` }));
  const focused = () => (document.activeElement as HTMLElement | null)?.dataset.mediaId ?? null;
  const selected = () =>
    tiles()
      .filter((tile) => tile.getAttribute('aria-selected') === 'true')
      .map((tile) => within(tile).getByTestId('media-name').getAttribute('title'));
  const press = async (key: string, extra: Partial<{ shiftKey: boolean }> = {}) => {
    fireEvent.keyDown(document.activeElement!, { key, ...extra });
    await act(async () => undefined);
  };

  it('moves a single tab stop with the arrows (three columns here) and extends the selection with Shift', async () => {
    await setup({ listing });
    // One tile is in the Tab order: the first until another is focused.
    expect(tiles().map((tile) => tile.tabIndex)).toEqual([0, -1, -1, -1, -1, -1, -1]);
    fireEvent.keyDown(screen.getByTestId('media-scroll'), { key: 'ArrowRight' });
    await act(async () => undefined);
    expect(focused()).toBe('65_a.png');
    await press('ArrowRight');
    await press('ArrowDown');
    expect(focused()).toBe('65_e.png');
    expect(tiles().filter((tile) => tile.tabIndex === 0).map((tile) => tile.dataset.mediaId)).toEqual(['65_e.png']);
    await press('ArrowDown');
    expect(focused()).toBe('65_g.png');
    await press('ArrowLeft', { shiftKey: true });
    await press('ArrowUp', { shiftKey: true });
    expect(focused()).toBe('65_c.png');
    expect(selected()).toEqual(['c.png', 'd.png', 'e.png', 'f.png', 'g.png']);
    await press('ArrowRight', { shiftKey: true });
    expect(selected()).toEqual(['d.png', 'e.png', 'f.png', 'g.png']);
  });

  it('scrolls a tile that is not built yet into view and focuses it when its row comes in', async () => {
    // 100 files in an unmeasured 800 × 600 viewport: 3 columns, 34 rows of 250 px.
    const many = Array.from({ length: 100 }, (_, i) =>
      media(`f${String(i).padStart(3, '0')}.png`, { mod_time: new Date(Date.UTC(2024, 0, 1, 0, 0, 100 - i)).toISOString() }),
    );
    await setup({ listing: many });
    act(() => tileOf('f000.png').focus());
    await press('End');
    const scroller = screen.getByTestId('media-scroll');
    expect(scroller.scrollTop).toBe(34 * 250 - 600);
    expect(focused()).toBe('65_f000.png');
    // The browser reports the scroll; the rows follow and the last tile takes the focus.
    fireEvent.scroll(scroller);
    await settle();
    expect(focused()).toBe('65_f099.png');
  });

  it('opens with Enter, and deletes the focused tile with Delete, the focus going on to the next tile', async () => {
    const s = await setup({ listing });
    act(() => tileOf('b.png').focus());
    await press('Enter');
    expect(s.folderActions.openFile).toHaveBeenCalledWith('/out/b.png');
    await press('Delete');
    await settle();
    expect(s.calls.deleteOne).toEqual(['65_b.png']);
    expect(focused()).toBe('65_c.png');
  });

  it('shows the tile controls on focus, in the Tab order of the focused tile only, with names', async () => {
    await setup({ listing });
    expect(within(tileOf('b.png')).queryByTestId('media-delete')).toBeNull();
    act(() => tileOf('b.png').focus());
    await act(async () => undefined);
    const tile = tileOf('b.png');
    expect(tile.tabIndex).toBe(0);
    // The check box is a button too (role checkbox).
    const controls = [...tile.querySelectorAll('button')];
    expect(controls.map((control) => control.getAttribute('aria-label'))).toEqual(['Select b.png', 'Use as Source', 'View b.png', 'Details', 'Delete']);
    expect(controls.every((control) => control.tabIndex === 0)).toBe(true);
    expect(screen.getByRole('grid', { name: 'Media files' })).toBeTruthy();
  });

  it('names its controls in the page language, with the plural of the count', async () => {
    await setup({ listing });
    await act(() => languageState.setLanguage('ru'));
    try {
      for (const name of ['a.png', 'b.png']) {
        fireEvent.mouseEnter(tileOf(name));
        fireEvent.click(within(tileOf(name)).getByTestId('media-select'));
        await act(async () => undefined);
      }
      expect(screen.getByTestId('media-delete-selection').getAttribute('aria-label')).toBe('Удалить 2 выбранных файла');
      expect(within(tileOf('c.png')).getByRole('checkbox').getAttribute('aria-label')).toBe('Выбрать c.png');
      expect(screen.getByRole('grid', { name: 'Медиафайлы' })).toBeTruthy();
      expect(screen.getByTestId('media-directory').getAttribute('aria-label')).toBe('Открыть папку: /Users/me/Pictavo');
      expect(within(tileOf('a.png')).getByTestId('media-size').textContent).toBe('2 КБ');
    } finally {
      await act(() => languageState.setLanguage('en'));
    }
  });

  it('previews a video with Space as hovering does', async () => {
    await setup({ listing: [media('clip.mp4')] });
    act(() => tileOf('clip.mp4').focus());
    expect(tileOf('clip.mp4').querySelector('video')).toBeNull();
    await press(' ');
    await act(async () => undefined);
    expect(tileOf('clip.mp4').querySelector('video')).not.toBeNull();
    expect(within(tileOf('clip.mp4')).getByRole('button', { name: 'Unmute' })).toBeTruthy();
  });
});

describe('MediaGrid hand-off and drag', () => {
  it('hands an image over as a source and clears the source when that image is deleted', async () => {
    const selectedIds: string[] = [];
    const stop = mediaHandoff.onImageSelected((id) => selectedIds.push(`event:${id}`));
    const onSourceCleared = vi.fn();
    const s = await setup({
      listing: [media('a.png'), media('vector.svg'), media('clip.mp4')],
      props: { onImageSelected: (id) => selectedIds.push(id), onSourceCleared },
    });
    fireEvent.mouseEnter(tileOf('a.png'));
    fireEvent.click(within(tileOf('a.png')).getByRole('button', { name: 'Use as Source' }));
    stop();
    expect(selectedIds).toEqual(['65_a.png', 'event:65_a.png']);

    for (const name of ['vector.svg', 'clip.mp4']) {
      fireEvent.mouseEnter(tileOf(name));
      expect(within(tileOf(name)).queryByRole('button', { name: 'Use as Source' })).toBeNull();
    }
    expect(within(tileOf('vector.svg')).getByTestId('media-extension').className).toContain('text-destructive');

    // The transform tab shows the handed-over image as its source.
    s.rerender({ onImageSelected: (id) => selectedIds.push(id), onSourceCleared, sourcePreview: 'data:image/png;base64,AA==' });
    fireEvent.mouseEnter(tileOf('a.png'));
    fireEvent.click(within(tileOf('a.png')).getByTestId('media-delete'));
    await settle();
    expect(onSourceCleared).toHaveBeenCalledTimes(1);
  });

  it('drags the selected pictures, without videos, in shown order', async () => {
    await setup({ listing: [media('a.png'), media('clip.mp4'), media('b.png')] });
    for (const name of ['b.png', 'clip.mp4', 'a.png']) {
      fireEvent.mouseEnter(tileOf(name));
      fireEvent.click(within(tileOf(name)).getByTestId('media-select'));
      await act(async () => undefined);
    }
    const data = new Map<string, string>();
    const dataTransfer = { setData: (type: string, value: string) => data.set(type, value), effectAllowed: 'all' };
    fireEvent.dragStart(tileOf('b.png'), { dataTransfer });
    expect(JSON.parse(data.get('application/x-media-id')!)).toEqual(['65_a.png', '65_b.png']);
    expect(data.get('text/plain')).toBe('a.png, b.png');
    expect(dataTransfer.effectAllowed).toBe('copy');
  });
});

describe('MediaGrid showing a file that another screen asks for', () => {
  const focused = () => (document.activeElement as HTMLElement | null)?.dataset.mediaId ?? null;
  const selected = () => tiles().filter((tile) => tile.getAttribute('aria-selected') === 'true').map((tile) => tile.dataset.mediaId);

  it('selects and focuses it, clearing a filter that hides it', async () => {
    await setup({ listing: [media('lake.png'), media('fox.png')] });
    fireEvent.change(screen.getByTestId('media-filter'), { target: { value: 'fox' } });
    act(() => mediaHandoff.emitReveal('/out/lake.png'));
    await settle();
    expect((screen.getByTestId('media-filter') as HTMLInputElement).value).toBe('');
    expect(selected()).toEqual(['65_lake.png']);
    expect(focused()).toBe('65_lake.png');
  });

  it('looks for a file saved since the last listing in a new one, and tells when the folder lacks it', async () => {
    const s = await setup({ listing: [media('fox.png')] });
    s.setListing([media('fox.png'), media('lake.png')]);
    act(() => mediaHandoff.emitReveal('/elsewhere/lake.png'));
    await settle();
    expect(focused()).toBe('65_lake.png');
    act(() => mediaHandoff.emitReveal('/out/gone.png'));
    await settle();
    expect(s.toasts).toEqual([['warning', 'gone.png is not in the output folder']]);
    expect(selected()).toEqual(['65_lake.png']);
  });
});

describe('MediaGrid search and filters', () => {
  const listing = [
    media('lighthouse_1.png', { mod_time: '2024-05-03T00:00:00Z' }),
    media('lighthouse_2.png', { mod_time: '2024-05-02T00:00:00Z' }),
    media('forest.png', { mod_time: '2024-05-01T00:00:00Z' }),
  ];
  const searchBox = () => screen.getByTestId('media-search') as HTMLInputElement;
  const type = (text: string) => fireEvent.change(searchBox(), { target: { value: text } });

  it('shows the matches as the user types, a refused search as text under the box, and the folder again after Escape', async () => {
    const s = await setup({
      listing,
      library: {
        search: async (query) => {
          s.calls.search.push(query);
          if (query.q?.includes('"')) throw new BridgeCallError('invalid search: unclosed quote in the search text');
          const items = listing.filter((item) => item.filename.startsWith(query.q ?? '')).map((item) => ({ ...item, details: null }));
          return { items, total: items.length, offset: 0, limit: query.limit };
        },
      },
    });
    type('l');
    type('light');
    type('lighthouse_2');
    await settle();
    expect(s.calls.search).toEqual([{ q: 'lighthouse_2', limit: 100_000 }]);
    expect(tileNames()).toEqual(['lighthouse_2.png']);
    expect(count()).toBe('(3) • 1 match');

    type('lighthouse "');
    await settle();
    expect(screen.getByTestId('media-search-error').textContent).toBe('invalid search: unclosed quote in the search text');
    expect(s.toasts).toEqual([]);
    expect(tileNames()).toEqual(['lighthouse_2.png']);

    fireEvent.keyDown(searchBox(), { key: 'Escape' });
    await settle();
    expect(searchBox().value).toBe('');
    expect(tileNames()).toEqual(['lighthouse_1.png', 'lighthouse_2.png', 'forest.png']);
    expect(count()).toBe('(3)');
    expect(screen.queryByTestId('media-search-error')).toBeNull();
  });

  it('searches again when a job ends or the index takes in changes from other programs', async () => {
    const s = await setup({ listing });
    type('lighthouse');
    await settle();
    expect(tileNames()).toEqual(['lighthouse_1.png', 'lighthouse_2.png']);
    s.setListing([media('lighthouse_3.png', { mod_time: '2024-05-04T00:00:00Z' }), ...listing]);
    const listings = s.calls.list;
    emit('library_changed', {});
    await settle();
    expect(tileNames()).toEqual(['lighthouse_3.png', 'lighthouse_1.png', 'lighthouse_2.png']);
    expect(s.calls.list).toBe(listings + 1);
    s.setListing(listing);
    emit('job_completed', { type: 'job_completed', job_id: 'j1', task_index: 0 });
    await settle();
    expect(tileNames()).toEqual(['lighthouse_1.png', 'lighthouse_2.png']);
    expect(s.calls.search).toHaveLength(3);
  });

  it('searches again once per job, at its end and once more a moment later, not for each result', async () => {
    const clock = manualClock((run) => act(run));
    const s = await setup({ listing, props: { resultRefresh: clock } });
    type('lighthouse');
    await settle();
    const searches = s.calls.search.length;
    for (let i = 0; i < 5; i++) {
      emit('image_generated', { file_path: `/out/r${i}.png` });
      clock.advance(RESULT_REFRESH_MS);
      await settle();
    }
    expect(s.calls.search).toHaveLength(searches);
    s.setListing([media('lighthouse_3.png', { mod_time: '2024-05-04T00:00:00Z' }), ...listing]);
    emit('job_completed', { type: 'job_completed', job_id: 'j1', task_index: 0 });
    await settle();
    expect(s.calls.search).toHaveLength(searches + 1);
    expect(tileNames()).toEqual(['lighthouse_3.png', 'lighthouse_1.png', 'lighthouse_2.png']);
    clock.advance(JOB_END_SETTLE_MS);
    await settle();
    expect(s.calls.search).toHaveLength(searches + 2);
  });

  it('offers to clear a search that matches nothing', async () => {
    await setup({ listing });
    type('harbour');
    await settle();
    expect(screen.getByTestId('media-search-empty').textContent).toBe('No results found');
    fireEvent.click(within(screen.getByTestId('media-scroll')).getByRole('button', { name: 'Clear' }));
    await settle();
    expect(tiles()).toHaveLength(3);
  });

  it('shows the indexing progress in the page language, and hides it when the index is done', async () => {
    await setup({ listing, library: { indexStatus: async () => ({ indexing: true, done: 12345, total: 100000 }) } });
    expect(screen.getByTestId('media-indexing').textContent).toBe('Indexing 12,345 of 100,000');
    await act(() => languageState.setLanguage('ru'));
    try {
      emit('library_indexing', { indexing: true, done: 99999, total: 100000 });
      expect(screen.getByTestId('media-indexing').textContent).toBe('Индексация: 99\u00a0999 из 100\u00a0000');
    } finally {
      await act(() => languageState.setLanguage('en'));
    }
    emit('library_indexing', { indexing: false, done: 100000, total: 100000 });
    expect(screen.queryByTestId('media-indexing')).toBeNull();
  });
});

describe('MediaGrid info panel', () => {
  const hostile = '<img src=x onerror=alert(1)>';
  const withDetails = (id: string): FileDetails => ({
    id,
    filename: id,
    prompt: hostile,
    negative_prompt: '',
    raw: '',
    ours: { prompt: hostile, provider: 'google_fx', seed: 77, aspect_ratio: 'IMAGE_ASPECT_RATIO_SQUARE', task_index: 3, job_id: 'job-9', created_at: '2024-05-01T10:00:00Z' },
  });
  const panel = () => screen.queryByTestId('media-info');
  const focused = () => (document.activeElement as HTMLElement | null)?.dataset.mediaId ?? null;

  it('opens with I on the focused tile, shows the prompt as text, and gives the focus back on Escape', async () => {
    const asked: string[] = [];
    await setup({
      listing: [media('a.png'), media('b.png')],
      library: {
        details: async (id) => {
          asked.push(id);
          return withDetails(id);
        },
      },
    });
    act(() => tileOf('b.png').focus());
    fireEvent.keyDown(document.activeElement!, { key: 'i' });
    await settle();
    expect(asked).toEqual(['65_b.png']);
    const info = panel()!;
    expect(info.querySelector('[data-field="prompt"]')!.textContent).toBe(hostile);
    expect(info.querySelector('img')).toBeNull();
    expect(info.querySelector('[data-field="seed"]')!.textContent).toBe('77');
    expect(info.querySelector('[data-field="jobId"]')!.textContent).toBe('job-9');
    expect(info.querySelector('[data-field="taskIndex"]')!.textContent).toBe('3');

    fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    await settle();
    expect(panel()).toBeNull();
    expect(focused()).toBe('65_b.png');
  });

  it('hands the prompt and the settings to the image form', async () => {
    const used: DetailsHandoff[] = [];
    const stop = mediaHandoff.onUseDetails((use) => used.push(use));
    try {
      await setup({ listing: [media('a.png')], library: { details: async (id) => withDetails(id) } });
      for (const button of ['media-info-use-prompt', 'media-info-use-settings']) {
        fireEvent.mouseEnter(tileOf('a.png'));
        fireEvent.click(within(tileOf('a.png')).getByTestId('media-info-open'));
        await settle();
        fireEvent.click(screen.getByTestId(button));
        await settle();
        expect(panel()).toBeNull();
      }
    } finally {
      stop();
    }
    expect(used).toEqual([{ prompt: hostile }, { aspectRatio: 'IMAGE_ASPECT_RATIO_SQUARE', seed: 77, provider: 'google_fx' }]);
  });

  it('says when a file carries no details, and offers nothing to use', async () => {
    await setup({ listing: [media('a.png')] });
    act(() => tileOf('a.png').focus());
    fireEvent.keyDown(document.activeElement!, { key: 'I' });
    await settle();
    expect(screen.getByTestId('media-info-none').textContent).toBe('This file carries no generation details.');
    expect((screen.getByTestId('media-info-use-prompt') as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByTestId('media-info-use-settings') as HTMLButtonElement).disabled).toBe(true);
  });
});

describe('MediaGrid removing generation details', () => {
  const listing = ['a', 'b', 'c'].map((name, i) => media(`${name}.png`, { mod_time: `2024-01-0${9 - i}T00:00:00Z` }));
  async function select(...names: string[]) {
    for (const name of names) {
      fireEvent.mouseEnter(tileOf(name));
      fireEvent.click(within(tileOf(name)).getByTestId('media-select'));
      await act(async () => undefined);
    }
  }

  it.each<{ what: string; answer: (ids: string[]) => Promise<BulkDeletionResult>; toast: [ToastKind, string] }>([
    { what: 'all succeed', answer: async (ids) => allSucceed(ids), toast: ['success', 'Generation details removed from 2 files'] },
    {
      what: 'one fails',
      answer: async (ids) => ({
        results: ids.map((id, i) => ({ image_id: id, filename: id, success: i === 0, ...(i === 0 ? {} : { error: 'file is read-only' }) })),
        total_count: 2,
        success_count: 1,
        failure_count: 1,
      }),
      toast: ['warning', 'Generation details removed: 1 of 2. Failed: 1.'],
    },
    { what: 'the call fails', answer: async () => Promise.reject(new BridgeCallError('disk full')), toast: ['error', 'Could not remove the generation details of 2 files: disk full'] },
  ])('strips the selection without asking and tells the counts when $what', async ({ answer, toast }) => {
    const asked: string[][] = [];
    const s = await setup({
      listing,
      library: {
        removeDetails: (ids) => {
          asked.push(ids);
          return answer(ids);
        },
      },
    });
    await select('c.png', 'a.png');
    // Rewritten files have new modification times, so new ids: the grid lists them again.
    s.setListing(listing.map((item) => ({ ...item, id: `66_${item.filename}` })));
    fireEvent.click(screen.getByTestId('media-remove-details'));
    await settle();
    expect(asked).toEqual([['65_a.png', '65_c.png']]);
    expect(s.toasts).toEqual([toast]);
    expect(tiles().map((tile) => tile.dataset.mediaId)).toEqual(['66_a.png', '66_b.png', '66_c.png']);
  });
});

describe('MediaGrid marks, viewer and compare', () => {
  const focused = () => (document.activeElement as HTMLElement | null)?.dataset.mediaId ?? null;
  // A back end that keeps each file's marks as the files would, and records every write.
  function marksBackend(start: Record<string, { rating: number; flag: string }> = {}) {
    const files = new Map(Object.entries(start));
    const writes: string[] = [];
    const answer = (ids: string[]): MarkAnswer => ({
      results: ids.map((id) => ({ id, filename: id, success: true, error: '' })),
      success_count: ids.length,
      failure_count: 0,
    });
    const backend: MarksBackend = {
      marks: async (ids) => ({ marks: ids.map((id) => ({ id, ...(files.get(id) ?? { rating: 0, flag: 'none' }) })) }),
      setRating: async (ids, rating) => {
        writes.push(`rating ${rating}: ${ids.join(' ')}`);
        for (const id of ids) {
          const old = files.get(id) ?? { rating: 0, flag: 'none' };
          files.set(id, { rating, flag: rating > 0 && old.flag === 'reject' ? 'none' : old.flag });
        }
        return answer(ids);
      },
      setFlag: async (ids, flag) => {
        writes.push(`flag ${flag}: ${ids.join(' ')}`);
        for (const id of ids) {
          const old = files.get(id) ?? { rating: 0, flag: 'none' };
          files.set(id, { rating: flag === 'reject' ? 0 : old.rating, flag });
        }
        return answer(ids);
      },
    };
    return { backend, writes, files };
  }

  it('marks the focused tile or the selection by key, and Ctrl+Z puts the marks back', async () => {
    const m = marksBackend({ '65_b.png': { rating: 3, flag: 'pick' } });
    const s = await setup({ listing: [media('a.png'), media('b.png'), media('c.png')], props: { marksBackend: m.backend } });
    act(() => tileOf('b.png').focus());
    fireEvent.keyDown(document.activeElement!, { key: '5' });
    await settle();
    expect(m.writes).toEqual(['rating 5: 65_b.png']);
    expect(s.toasts.at(-1)).toEqual(['success', '1 file rated 5']);
    expect(s.offers.at(-1)?.action?.label).toBe('Undo');
    fireEvent.keyDown(document.activeElement!, { key: 'x' });
    await settle();
    expect(m.files.get('65_b.png')).toEqual({ rating: 0, flag: 'reject' });
    // Undo puts back what the file had before the last change: rated 5, picked.
    fireEvent.keyDown(document.activeElement!, { key: 'z', ctrlKey: true });
    await settle();
    expect(m.files.get('65_b.png')).toEqual({ rating: 5, flag: 'pick' });

    // With a selection, the keys mark every selected file; a Russian layout's letter works by its place.
    act(() => tileOf('a.png').focus());
    fireEvent.click(within(tileOf('a.png')).getByRole('checkbox'));
    fireEvent.click(within(tileOf('c.png')).getByRole('checkbox'));
    await settle();
    m.writes.length = 0;
    fireEvent.keyDown(document.activeElement!, { key: 'з', code: 'KeyP' });
    await settle();
    expect(m.writes).toEqual(['flag pick: 65_a.png 65_c.png']);
  });

  it('opens the viewer with V and gives the focus back to the tile it shows last', async () => {
    const m = marksBackend({ '65_a.png': { rating: 4, flag: 'none' } });
    await setup({ listing: [media('a.png'), media('b.png')], props: { marksBackend: m.backend } });
    act(() => tileOf('a.png').focus());
    fireEvent.keyDown(document.activeElement!, { key: 'v' });
    await settle();
    const dialog = screen.getByRole('dialog');
    expect(within(dialog).getAllByText('a.png').length).toBeGreaterThan(0);
    fireEvent.keyDown(dialog, { key: 'ArrowRight' });
    await settle();
    fireEvent.keyDown(screen.getByRole('dialog'), { key: '2' });
    await settle();
    expect(m.writes).toEqual(['rating 2: 65_b.png']);
    fireEvent.keyDown(screen.getByRole('dialog'), { key: 'Escape' });
    await settle();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(focused()).toBe('65_b.png');
  });

  it('compares two to four selected files with C', async () => {
    const m = marksBackend();
    await setup({ listing: [media('a.png'), media('b.png'), media('c.png')], props: { marksBackend: m.backend } });
    act(() => tileOf('a.png').focus());
    fireEvent.keyDown(document.activeElement!, { key: 'c' });
    await settle();
    expect(screen.queryByRole('dialog')).toBeNull();
    fireEvent.click(within(tileOf('a.png')).getByRole('checkbox'));
    fireEvent.click(within(tileOf('c.png')).getByRole('checkbox'));
    await settle();
    fireEvent.keyDown(document.activeElement!, { key: 'c' });
    await settle();
    const dialog = screen.getByRole('dialog');
    expect(within(dialog).getAllByText('a.png').length).toBeGreaterThan(0);
    expect(within(dialog).getAllByText('c.png').length).toBeGreaterThan(0);
    expect(within(dialog).queryByText('b.png')).toBeNull();
  });
});
