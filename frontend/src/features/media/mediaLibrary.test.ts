import { beforeEach, describe, expect, it, vi } from 'vitest';
import { MediaLibrary, NEWEST_BOUND, NEWEST_PAGE_SIZE, type MediaBackend, type NoticeOptions, type ToastKind } from './mediaLibrary';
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
  const offers: Array<NoticeOptions | undefined> = [];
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
    deletionMode: async () => 'trash',
    restoreMany: async () => ({ results: [], total_count: 0, success_count: 0, failure_count: 0 }),
    ...overrides,
  };
  const library = new MediaLibrary({
    backend,
    notify: (kind, message, options) => {
      toasts.push([kind, message]);
      offers.push(options);
    },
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
    offers,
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

  it('lists once more after a running listing when asked meanwhile, however often', async () => {
    const releases: Array<(list: MediaFile[]) => void> = [];
    const s = setup({ listMedia: () => new Promise((resolve) => releases.push(resolve)) });
    const first = s.library.refresh();
    // A file saved while the folder is read: the running listing may miss it.
    const second = s.library.refresh();
    const third = s.library.refresh();
    expect(third).toBe(second);
    expect(releases).toHaveLength(1);
    releases[0]([media('a.png')]);
    await first;
    expect(s.names()).toEqual(['a.png']);
    expect(s.library.get().refreshing).toBe(true);
    await vi.waitFor(() => expect(releases).toHaveLength(2));
    releases[1]([media('b.png'), media('a.png')]);
    await second;
    expect(s.names()).toEqual(['b.png', 'a.png']);
    expect(s.library.get().refreshing).toBe(false);
    expect(releases).toHaveLength(2);
  });

  it("shows the index's first page while the first whole listing is on its way, and only then", async () => {
    const releases: Array<(list: MediaFile[]) => void> = [];
    const pages: number[] = [];
    const s = setup({
      listMedia: () => new Promise((resolve) => releases.push(resolve)),
      firstPage: async (limit) => {
        pages.push(limit);
        return [media('new.png')];
      },
    });
    const first = s.library.refresh();
    await vi.waitFor(() => expect(releases).toHaveLength(1));
    expect(pages).toEqual([200]);
    expect(s.names()).toEqual(['new.png']);
    expect(s.library.get().refreshing).toBe(true);
    releases[0]([media('new.png'), media('old.png')]);
    await first;
    expect(s.names()).toEqual(['new.png', 'old.png']);
    // Marked as a first listing marks everything.
    expect([...s.library.get().newIds].sort()).toEqual(['65_new.png', '65_old.png']);

    const second = s.library.refresh();
    await vi.waitFor(() => expect(releases).toHaveLength(2));
    releases[1]([media('old.png')]);
    await second;
    expect(pages).toEqual([200]);
    expect(s.names()).toEqual(['old.png']);
  });

  it('lists the folder when the index cannot give a first page', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    for (const firstPage of [async () => Promise.reject(new Error('library index is off')), async () => null, async () => []]) {
      const s = setup({ firstPage });
      s.setListing([media('a.png')]);
      await s.library.refresh();
      expect(s.names()).toEqual(['a.png']);
      expect(s.toasts).toEqual([]);
    }
  });

  it('runs a single listing when nothing asks meanwhile', async () => {
    const s = setup();
    await s.library.refresh();
    await s.library.refresh();
    expect(s.listCalls()).toBe(2);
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
    expect(s.toasts).toEqual([['error', 'media.loadFailed']]);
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

describe('deleting to the trash', () => {
  const all = ['a', 'b', 'c'].map((name) => media(`${name}.png`));
  function answer(ids: string[], failing: string[] = [], error = 'failed to move to trash: busy'): BulkDeletionResult {
    const results = ids.map((id) => ({ image_id: id, filename: id.slice(3), success: !failing.includes(id), ...(failing.includes(id) ? { error } : {}) }));
    const success = results.filter((r) => r.success).length;
    return { results, total_count: results.length, success_count: success, failure_count: results.length - success };
  }

  it('offers Undo for 4 s after one file, and Undo restores it and lists again', async () => {
    const restored: string[][] = [];
    const s = setup({
      restoreMany: async (ids) => {
        restored.push(ids);
        s.setListing(all);
        return answer(ids);
      },
    });
    s.setListing(all);
    await s.library.refresh();
    s.setListing(all.slice(1));
    expect(await s.library.deleteOne('65_a.png', 'trash')).toBe(true);
    expect(s.toasts).toEqual([['success', 'media.movedToTrash {"name":"a.png"}']]);
    expect(s.offers[0]?.duration).toBe(4000);
    expect(s.offers[0]?.action?.label).toBe('media.undo');

    s.offers[0]!.action!.onClick();
    await vi.waitFor(() => expect(s.toasts).toHaveLength(2));
    expect(restored).toEqual([['65_a.png']]);
    expect(s.names()).toEqual(['a.png', 'b.png', 'c.png']);
    expect(s.toasts[1]).toEqual(['success', 'media.restored {"count":1}']);
    expect(s.listCalls()).toBe(2);
  });

  it.each<{ what: string; failing: string[]; toast: [ToastKind, string]; undo: string[] | null }>([
    { what: 'all moved', failing: [], toast: ['success', 'media.movedManyToTrash {"count":3}'], undo: ['65_a.png', '65_b.png', '65_c.png'] },
    { what: 'one of three fails', failing: ['65_b.png'], toast: ['warning', 'media.someMovedToTrash {"success":2,"total":3,"failed":1}'], undo: ['65_a.png', '65_c.png'] },
    { what: 'all fail', failing: ['65_a.png', '65_b.png', '65_c.png'], toast: ['error', 'toasts.allImagesFailed {"count":3}'], undo: null },
  ])('a selection: $what', async ({ failing, toast, undo }) => {
    const restored: string[][] = [];
    const s = setup({
      deleteMany: async (ids) => answer(ids, failing),
      restoreMany: async (ids) => {
        restored.push(ids);
        return answer(ids);
      },
    });
    s.setListing(all);
    await s.library.refresh();
    await s.library.deleteMany(all.map((item) => item.id), 'trash');
    expect(s.toasts).toEqual([toast]);
    if (undo === null) {
      expect(s.offers[0]).toBeUndefined();
      return;
    }
    s.offers[0]!.action!.onClick();
    await vi.waitFor(() => expect(restored).toEqual([undo]));
  });

  it.each<{ what: string; restoreMany: MediaBackend['restoreMany']; toast: [ToastKind, string] }>([
    {
      what: 'a partial restore names the first failure',
      restoreMany: async (ids) => answer(ids, ['65_b.png'], 'restore target exists: /out/b.png'),
      toast: ['warning', 'media.someRestored {"success":1,"total":2,"failed":1,"error":"restore target exists: /out/b.png"}'],
    },
    {
      what: 'a restore where all fail',
      restoreMany: async (ids) => answer(ids, ids, 'nothing to restore for ID 65_a.png'),
      toast: ['error', 'media.restoreFailed {"count":2,"error":"nothing to restore for ID 65_a.png"}'],
    },
    {
      what: 'a failed call',
      restoreMany: async () => Promise.reject(new Error('bridge call FileService.RestoreImages failed: HTTP 500')),
      toast: ['error', 'media.restoreFailed {"count":2,"error":"bridge call FileService.RestoreImages failed: HTTP 500"}'],
    },
  ])('$what is reported and the folder listed again', async ({ restoreMany, toast }) => {
    const s = setup({ restoreMany });
    await s.library.restore(['65_a.png', '65_b.png']);
    await vi.waitFor(() => expect(s.listCalls()).toBe(1));
    expect(s.toasts).toEqual([toast]);
  });

  it('names the file and the cause when one file cannot go to the trash', async () => {
    const s = setup({ deleteOne: async () => Promise.reject(new Error('failed to move to trash: read-only file system')) });
    s.setListing(all);
    await s.library.refresh();
    expect(await s.library.deleteOne('65_a.png', 'trash')).toBe(false);
    expect(s.toasts).toEqual([['error', 'media.trashFailed {"name":"a.png","error":"failed to move to trash: read-only file system"}']]);
    expect(s.offers[0]).toBeUndefined();
  });
});

describe('deletionMode', () => {
  it.each<{ what: string; answers: Array<() => Promise<unknown>>; modes: string[]; asked: number }>([
    { what: 'the answer is kept for the run', answers: [async () => 'trash'], modes: ['trash', 'trash'], asked: 1 },
    { what: 'a failed read counts as permanent and is asked again', answers: [async () => Promise.reject(new Error('no such method')), async () => 'trash'], modes: ['permanent', 'trash'], asked: 2 },
    { what: 'an unknown answer counts as permanent', answers: [async () => 'shred', async () => 'permanent'], modes: ['permanent', 'permanent'], asked: 2 },
  ])('$what', async ({ answers, modes, asked }) => {
    let calls = 0;
    const s = setup({ deletionMode: () => answers[Math.min(calls++, answers.length - 1)]() as ReturnType<MediaBackend['deletionMode']> });
    expect([await s.library.deletionMode(), await s.library.deletionMode()]).toEqual(modes);
    expect(calls).toBe(asked);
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

describe('takeNewest', () => {
  /** A library over an index that answers pages of `index` (newest first), counting them. */
  function indexed(listing: MediaFile[], failPages = false) {
    let index: MediaFile[] = listing;
    const pages: Array<[number, number]> = [];
    let onPage: () => void = () => undefined;
    const s = setup({
      newestPage: async (offset, limit) => {
        pages.push([offset, limit]);
        onPage();
        if (failPages) throw new Error('index closed');
        const items = index.slice(offset, offset + limit);
        return { items, total: index.length, next_offset: offset + limit < index.length ? offset + limit : null };
      },
    });
    s.setListing(listing);
    return { ...s, pages, setIndex: (list: MediaFile[]) => (index = list), whenPaged: (run: () => void) => (onPage = run) };
  }
  const many = (prefix: string, count: number) => Array.from({ length: count }, (_, i) => media(`${prefix}${String(i).padStart(5, '0')}.png`));
  const [a, b, c, d] = ['a.png', 'b.png', 'c.png', 'd.png'].map((name) => media(name));

  it.each<{ what: string; index: () => MediaFile[]; meanwhile?: (library: MediaLibrary) => Promise<unknown>; shown: (names: string[]) => void; pages: number; listings: number }>([
    {
      what: 'new files on top come in front, from one page',
      index: () => [c, d, a, b],
      shown: (names) => expect(names).toEqual(['c.png', 'd.png', 'a.png', 'b.png']),
      pages: 1,
      listings: 1,
    },
    {
      what: 'nothing new changes nothing',
      index: () => [a, b],
      shown: (names) => expect(names).toEqual(['a.png', 'b.png']),
      pages: 1,
      listings: 1,
    },
    {
      what: 'more new files than a page are read page by page until a known one',
      index: () => [...many('n', 450), a, b],
      shown: (names) => expect(names).toEqual([...many('n', 450).map((item) => item.filename), 'a.png', 'b.png']),
      pages: 3,
      listings: 1,
    },
    {
      what: 'more new files than the bound are read by one whole listing',
      index: () => [...many('n', NEWEST_BOUND + 300), a, b],
      shown: (names) => expect(names).toHaveLength(NEWEST_BOUND + 302),
      pages: Math.ceil((NEWEST_BOUND + 1) / NEWEST_PAGE_SIZE),
      listings: 2,
    },
    {
      what: 'a file deleted meanwhile does not come back while the index still holds it',
      index: () => [c, a, b],
      meanwhile: (library) => library.deleteOne(a.id),
      shown: (names) => expect(names).toEqual(['c.png', 'b.png']),
      pages: 1,
      listings: 1,
    },
  ])('$what', async ({ index, meanwhile, shown, pages, listings }) => {
    const s = indexed([a, b]);
    await s.library.refresh();
    const list = index();
    s.setIndex(list);
    // The whole listing, when one is asked for, shows the folder as the index has it.
    s.setListing(list.filter((item) => item !== a || !meanwhile));
    if (meanwhile) {
      let deleted: Promise<unknown> = Promise.resolve();
      s.whenPaged(() => (deleted = meanwhile(s.library)));
      await s.library.takeNewest();
      await deleted;
    } else await s.library.takeNewest();
    shown(s.names());
    expect(s.pages).toHaveLength(pages);
    expect(s.pages[0]).toEqual([0, NEWEST_PAGE_SIZE]);
    expect(s.listCalls()).toBe(listings);
  });

  it('marks only the new files as new, and keeps the earlier list for the grid to build on', async () => {
    const s = indexed([a, b]);
    await s.library.refresh();
    s.timers.forEach((timer) => timer.run());
    const before = s.library.get().media;
    s.setIndex([c, a, b]);
    await s.library.takeNewest();
    expect([...s.library.get().newIds]).toEqual([c.id]);
    expect(s.library.get().grownFrom).toBe(before);
    expect(s.library.get().media.slice(1)).toEqual(before);
  });

  it('lists the whole folder when there is no listing yet or the index fails', async () => {
    const fresh = indexed([a]);
    await fresh.library.takeNewest();
    expect(fresh.pages).toHaveLength(0);
    expect(fresh.listCalls()).toBe(1);

    const failing = indexed([a], true);
    await failing.library.refresh();
    failing.setListing([b, a]);
    await failing.library.takeNewest();
    expect(failing.pages).toHaveLength(1);
    expect(failing.listCalls()).toBe(2);
    expect(failing.names()).toEqual(['b.png', 'a.png']);
  });

  it('looks once more after a running look when asked meanwhile, however often', async () => {
    const s = indexed([a]);
    await s.library.refresh();
    s.setIndex([b, a]);
    const first = s.library.takeNewest();
    const second = s.library.takeNewest();
    expect(s.library.takeNewest()).toBe(second);
    // Saved after the running look read its page.
    s.setIndex([c, b, a]);
    await first;
    expect(s.names()).toEqual(['b.png', 'a.png']);
    await second;
    expect(s.names()).toEqual(['c.png', 'b.png', 'a.png']);
    expect(s.pages).toHaveLength(2);
  });
});
