// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { TooltipProvider } from '@/components/ui';
import type { MediaBackend, ToastKind } from './mediaLibrary';
import type { BulkDeletionResult, MediaFile } from './types';

// The page's event stream, driven by the test.
const events = vi.hoisted(() => new Map<string, Set<(payload: unknown) => void>>());
vi.mock('@/bridge', () => ({
  call: vi.fn(async () => undefined),
  onEvent: (name: string, handler: (payload: unknown) => void) => {
    if (!events.has(name)) events.set(name, new Set());
    events.get(name)!.add(handler);
    return () => events.get(name)!.delete(handler);
  },
}));

const { MediaGrid } = await import('./MediaGrid');
const { mediaHandoff } = await import('./handoff');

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
  backend?: Partial<MediaBackend>;
  props?: Partial<Parameters<typeof MediaGrid>[0]>;
}

async function setup({ listing = [], backend = {}, props = {} }: Setup = {}) {
  const toasts: Array<[ToastKind, string]> = [];
  let current = listing;
  const calls = { list: 0, deleteMany: [] as string[][], deleteOne: [] as string[] };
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
    ...backend,
  };
  const folderActions = { selectOutputDirectory: vi.fn(async () => undefined), openDirectory: vi.fn(async () => undefined), openFile: vi.fn(async () => undefined) };
  const grid = (extra: Partial<Parameters<typeof MediaGrid>[0]> = {}) => (
    <TooltipProvider>
      <MediaGrid
        backend={fullBackend}
        folderActions={folderActions}
        loaders={{ image: async () => undefined, poster: async () => null }}
        notify={(kind, message) => toasts.push([kind, message])}
        {...props}
        {...extra}
      />
    </TooltipProvider>
  );
  const view = render(grid());
  await settle();
  return {
    toasts,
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

  it.each<{ what: string; listing: MediaFile[]; generation?: { busy: boolean; completed: number; total: number }; texts: string[] }>([
    { what: 'empty library', listing: [], texts: ['No images generated yet', 'Create your first image using the form on the left'] },
    { what: 'empty library while generating', listing: [], generation: { busy: true, completed: 1, total: 4 }, texts: ['Generating images...', '1/4 completed'] },
  ])('shows the $what state', async ({ listing, generation, texts }) => {
    await setup({ listing, props: { generation } });
    for (const text of texts) expect(screen.getByText(text)).toBeTruthy();
  });

  it('lists again on image_generated and video_generated, and warns about skipped files', async () => {
    const s = await setup({ listing: [media('a.png')] });
    s.setListing([media('b.png', { mod_time: '2024-07-01T00:00:00Z' }), media('a.png')]);
    emit('image_generated', { file_path: '/out/b.png' });
    await settle();
    expect(tileNames()).toEqual(['b.png', 'a.png']);
    // A new tile is marked for a moment.
    expect(tileOf('b.png').className).toContain('border-blue-500');
    emit('video_generated', { file_path: '/out/c.mp4' });
    await settle();
    expect(s.calls.list).toBe(3);
    emit('files_skipped', { count: 2, files: ['huge1.mp4', 'huge2.mp4'] });
    expect(s.toasts).toEqual([['warning', '2 large file(s) skipped (>100MB) to prevent app freezing']]);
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

  it('selects a shift range and deletes it, reporting a partial failure', async () => {
    const deleteMany = async (ids: string[]): Promise<BulkDeletionResult> => ({
      results: ids.map((id) => ({ image_id: id, filename: id, success: id !== '65_c.png', ...(id === '65_c.png' ? { error: 'failed to delete file: busy' } : {}) })),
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
    expect(s.toasts).toEqual([['warning', 'Deleted 2/3 images. 1 failed.']]);
    expect(tileNames()).toEqual(['a.png', 'c.png', 'e.png']);
    expect(selected()).toEqual([]);
  });

  it.each([
    { what: 'Ctrl+A selects every shown tile', keys: [{ key: 'a', ctrlKey: true }], selected: ['a.png', 'b.png', 'c.png', 'd.png', 'e.png'], filter: 'png' },
    { what: 'Ctrl+A twice clears', keys: [{ key: 'a', ctrlKey: true }, { key: 'a', ctrlKey: true }], selected: [], filter: 'png' },
    { what: 'Escape clears the selection and the filter', keys: [{ key: 'a', ctrlKey: true }, { key: 'Escape' }], selected: [], filter: '' },
  ])('$what', async ({ keys, selected: expected, filter }) => {
    await setup({ listing });
    fireEvent.change(screen.getByTestId('media-filter'), { target: { value: 'png' } });
    for (const key of keys) fireEvent.keyDown(screen.getByTestId('media-scroll'), key);
    expect(selected()).toEqual(expected);
    expect((screen.getByTestId('media-filter') as HTMLInputElement).value).toBe(filter);
  });

  it('deletes the selection with the Delete key', async () => {
    const s = await setup({ listing });
    await clickBox('a.png');
    await clickBox('e.png');
    fireEvent.keyDown(screen.getByTestId('media-scroll'), { key: 'Delete' });
    await settle();
    expect(s.calls.deleteMany).toEqual([['65_a.png', '65_e.png']]);
    expect(s.toasts).toEqual([['success', 'Deleted 2 images']]);
  });

  it('deletes one tile from its own button', async () => {
    const s = await setup({ listing });
    fireEvent.mouseEnter(tileOf('c.png'));
    fireEvent.click(within(tileOf('c.png')).getByTestId('media-delete'));
    await settle();
    expect(s.calls.deleteOne).toEqual(['65_c.png']);
    expect(tileNames()).toEqual(['a.png', 'b.png', 'd.png', 'e.png']);
    expect(s.toasts).toEqual([['success', 'Image deleted']]);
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
