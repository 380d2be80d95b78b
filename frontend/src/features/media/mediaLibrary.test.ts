import { beforeEach, describe, expect, it, vi } from 'vitest';
import { MediaLibrary, type MediaBackend, type ToastKind } from './mediaLibrary';
import type { BulkDeletionResult, MediaFile } from './types';

function media(name: string): MediaFile {
  return {
    id: `65_${name}`,
    filename: name,
    path: `/out/${name}`,
    size: 1,
    mod_time: '2024-01-01T00:00:00Z',
    extension: 'png',
    width: 1,
    height: 1,
    media_type: 'image',
    dynamic_url: `/images/${name}`,
  };
}

beforeEach(() => {
  // Failures are logged for the developer; the tests check what the user sees.
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});

/** A library over a scripted back end, with hand-driven timers and a record of its toasts. */
function setup(overrides: Partial<MediaBackend> = {}) {
  const toasts: Array<[ToastKind, string]> = [];
  const timers: Array<{ run: () => void; ms: number; cleared: boolean }> = [];
  let listing: MediaFile[] = [];
  let listCalls = 0;
  const backend: MediaBackend = {
    listMedia: async () => {
      listCalls++;
      return listing;
    },
    outputDirectory: async () => '/out',
    deleteOne: async () => undefined,
    deleteMany: async () => ({ results: [], total_count: 0, success_count: 0, failure_count: 0 }),
    ...overrides,
  };
  const library = new MediaLibrary({
    backend,
    notify: (kind, message) => toasts.push([kind, message]),
    // Shows the key and its values, so the test sees which message was chosen and with what.
    t: (key, values) => (values ? `${key} ${JSON.stringify(values)}` : key),
    setTimer: (run, ms) => {
      const timer = { run, ms, cleared: false };
      timers.push(timer);
      return timer;
    },
    clearTimer: (handle) => {
      (handle as { cleared: boolean }).cleared = true;
    },
  });
  return {
    library,
    toasts,
    timers,
    setListing: (list: MediaFile[]) => (listing = list),
    listCalls: () => listCalls,
    names: () => library.get().media.map((item) => item.filename),
  };
}

describe('refresh', () => {
  it('marks every id of the first listing as new, then only the added ones, each for 2 s', async () => {
    const s = setup();
    s.setListing([media('a.png'), media('b.png')]);
    await s.library.refresh();
    expect([...s.library.get().newIds].sort()).toEqual(['65_a.png', '65_b.png']);
    expect(s.timers.map((timer) => timer.ms)).toEqual([2000]);

    s.setListing([media('c.png'), media('a.png'), media('b.png')]);
    await s.library.refresh();
    expect([...s.library.get().newIds].sort()).toEqual(['65_a.png', '65_b.png', '65_c.png']);

    s.timers[0].run();
    expect([...s.library.get().newIds]).toEqual(['65_c.png']);
    s.timers[1].run();
    expect(s.library.get().newIds.size).toBe(0);
    expect(s.names()).toEqual(['c.png', 'a.png', 'b.png']);
  });

  it('drops a refresh asked for while one runs', async () => {
    let release!: (list: MediaFile[]) => void;
    const s = setup({ listMedia: () => new Promise((resolve) => (release = resolve)) });
    const first = s.library.refresh();
    expect(s.library.get().refreshing).toBe(true);
    await s.library.refresh();
    release([media('a.png')]);
    await first;
    expect(s.names()).toEqual(['a.png']);
    expect(s.library.get().refreshing).toBe(false);
  });

  it('keeps the old list and tells the user when a listing fails', async () => {
    let fail = false;
    const s = setup({
      listMedia: async () => {
        if (fail) throw new Error('failed to read output directory');
        return [media('a.png')];
      },
    });
    await s.library.refresh();
    fail = true;
    await s.library.refresh();
    expect(s.toasts).toEqual([['error', 'Failed to load media files']]);
    expect(s.library.get().refreshing).toBe(false);
    expect(s.names()).toEqual(['a.png']);
  });

  it('stops its timers when disposed', async () => {
    const s = setup();
    s.setListing([media('a.png')]);
    await s.library.refresh();
    s.library.dispose();
    expect(s.timers.every((timer) => timer.cleared)).toBe(true);
  });

  it('tells subscribers of each change', async () => {
    const s = setup();
    s.setListing([media('a.png')]);
    const seen: boolean[] = [];
    s.library.subscribe(() => seen.push(s.library.get().refreshing));
    await s.library.refresh();
    expect(seen).toEqual([true, false]);
  });
});

describe('deleteOne', () => {
  it.each<{ what: string; deleteOne: MediaBackend['deleteOne']; id: string; result: boolean; names: string[]; toasts: Array<[ToastKind, string]>; relisted: boolean }>([
    {
      what: 'removes the record without listing again',
      deleteOne: async () => undefined,
      id: '65_a.png',
      result: true,
      names: ['b.png'],
      toasts: [['success', 'toasts.imageDeleted']],
      relisted: false,
    },
    {
      what: 'lists again after a failure',
      deleteOne: async () => Promise.reject(new Error('failed to delete file: busy')),
      id: '65_a.png',
      result: false,
      names: ['a.png', 'b.png'],
      toasts: [['error', 'toasts.failedToDeleteImage']],
      relisted: true,
    },
    {
      what: 'refuses an id that is not in the list',
      deleteOne: async () => {
        throw new Error('must not be called');
      },
      id: '65_zz.png',
      result: false,
      names: ['a.png', 'b.png'],
      toasts: [['error', 'images.imageNotFound']],
      relisted: false,
    },
  ])('$what', async ({ deleteOne, id, result, names, toasts, relisted }) => {
    const s = setup({ deleteOne });
    s.setListing([media('a.png'), media('b.png')]);
    await s.library.refresh();
    expect(await s.library.deleteOne(id)).toBe(result);
    await Promise.resolve();
    expect(s.names()).toEqual(names);
    expect(s.toasts).toEqual(toasts);
    expect(s.listCalls()).toBe(relisted ? 2 : 1);
  });
});

describe('deleteMany', () => {
  const all = ['a', 'b', 'c', 'd', 'e'].map((name) => media(`${name}.png`));
  function answer(failing: string[]): BulkDeletionResult {
    const results = all.map((item) => ({
      image_id: item.id,
      filename: item.filename,
      success: !failing.includes(item.filename),
      ...(failing.includes(item.filename) ? { error: 'failed to delete file: gone' } : {}),
    }));
    const success = results.filter((r) => r.success).length;
    return { results, total_count: results.length, success_count: success, failure_count: results.length - success };
  }

  it.each<{ what: string; failing: string[]; kept: string[]; toast: [ToastKind, string] }>([
    { what: 'all deleted', failing: [], kept: [], toast: ['success', 'toasts.imagesDeleted {"count":5}'] },
    { what: 'two of five fail', failing: ['b.png', 'd.png'], kept: ['b.png', 'd.png'], toast: ['warning', 'toasts.someImagesFailed {"success":3,"total":5,"failed":2}'] },
    { what: 'all fail', failing: all.map((item) => item.filename), kept: all.map((item) => item.filename), toast: ['error', 'toasts.allImagesFailed {"count":5}'] },
  ])('$what', async ({ failing, kept, toast }) => {
    const s = setup({ deleteMany: async () => answer(failing) });
    s.setListing(all);
    await s.library.refresh();
    const gone = await s.library.deleteMany(all.map((item) => item.id));
    expect(s.names()).toEqual(kept);
    expect(gone).toHaveLength(5 - failing.length);
    expect(s.toasts).toEqual([toast]);
    expect(s.listCalls()).toBe(1);
  });

  it('lists again when the call itself fails', async () => {
    const s = setup({ deleteMany: async () => Promise.reject(new Error('transport')) });
    s.setListing(all);
    await s.library.refresh();
    expect(await s.library.deleteMany(['65_a.png'])).toEqual([]);
    await Promise.resolve();
    expect(s.toasts).toEqual([['error', 'toasts.failedToDeleteImages']]);
    expect(s.listCalls()).toBe(2);
  });
});

describe('readOutputDirectory', () => {
  it.each([
    ['the folder', async () => '/Users/me/Pictures', '/Users/me/Pictures'],
    ['nothing on failure', async () => Promise.reject(new Error('no')), ''],
  ])('keeps %s', async (_what, outputDirectory, shown) => {
    const s = setup({ outputDirectory });
    await s.library.readOutputDirectory();
    expect(s.library.get().outputDirectory).toBe(shown);
  });
});
