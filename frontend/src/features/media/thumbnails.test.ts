import { describe, expect, it, vi } from 'vitest';
import { LoadQueue } from './loadQueue';
import { ThumbnailStore, type ThumbnailLoaders } from './thumbnails';
import type { MediaFile } from './types';

function media(name: string, media_type = 'image'): MediaFile {
  return {
    id: `1_${name}`,
    filename: name,
    path: `/out/${name}`,
    size: 1,
    mod_time: '2024-01-01T00:00:00Z',
    extension: name.split('.').pop()!,
    width: 0,
    height: 0,
    media_type,
    dynamic_url: `/images/${name}`,
  };
}

const flush = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

/** A store whose start delays and loads the test drives by hand. */
function setup(outcome: (url: string) => Promise<string | null | void>) {
  const delays: Array<{ run: () => void; ms: number }> = [];
  const frames: Array<() => void> = [];
  const requested: string[] = [];
  const loaders: ThumbnailLoaders = {
    image: async (url) => {
      requested.push(url);
      await outcome(url);
    },
    poster: async (url) => {
      requested.push(url);
      return (await outcome(url)) ?? null;
    },
  };
  const store = new ThumbnailStore({
    loaders,
    queue: new LoadQueue({ sleep: flush }),
    random: () => 0.5,
    setTimer: (run, ms) => delays.push({ run, ms }),
    nextFrame: (run) => frames.push(run),
  });
  const startAll = async () => {
    for (const delay of delays.splice(0)) delay.run();
    await flush();
  };
  /** Runs the frames asked for so far: the tiles are told of the changes. */
  const frame = () => {
    for (const run of frames.splice(0)) run();
  };
  return { store, delays, requested, startAll, frame };
}

describe('ThumbnailStore', () => {
  it('is idle once every asked load has ended, withdrawn ones included', async () => {
    const releases: Array<() => void> = [];
    const s = setup(() => new Promise<void>((resolve) => releases.push(resolve)));
    await s.store.idle();
    let idle = false;
    s.store.request(media('a.png'));
    s.store.request(media('b.png'));
    s.store.request(media('c.png'));
    void s.store.idle().then(() => (idle = true));
    s.store.withdraw('1_c.png');
    await s.startAll();
    expect(releases).toHaveLength(2);
    releases[0]();
    await flush();
    expect(idle).toBe(false);
    releases[1]();
    await flush();
    expect(idle).toBe(true);
  });

  it.each<{ what: string; item: MediaFile; outcome: (url: string) => Promise<string | null | void>; state: string; poster: string | null }>([
    { what: 'a loaded picture', item: media('a.png'), outcome: async () => undefined, state: 'loaded', poster: null },
    { what: 'a failed picture is unloaded again', item: media('a.png'), outcome: async () => Promise.reject(new Error('timeout')), state: 'unloaded', poster: null },
    { what: 'a video with its poster', item: media('v.mp4', 'video'), outcome: async () => 'data:image/jpeg;base64,AA==', state: 'loaded', poster: 'data:image/jpeg;base64,AA==' },
    { what: 'a video whose frame could not be drawn', item: media('v.mp4', 'video'), outcome: async () => null, state: 'loaded', poster: null },
    { what: 'a video without metadata', item: media('v.mp4', 'video'), outcome: async () => Promise.reject(new Error('no metadata')), state: 'error', poster: null },
  ])('$what', async ({ item, outcome, state, poster }) => {
    const s = setup(outcome);
    const seen: string[] = [];
    s.store.subscribe(item.id, () => seen.push(s.store.get(item.id).state));
    s.store.request(item);
    expect(s.store.get(item.id).state).toBe('unloaded');
    expect(s.delays.map((d) => d.ms)).toEqual([50]);
    await s.startAll();
    expect(s.requested).toEqual([item.dynamic_url]);
    expect(s.store.get(item.id)).toEqual({ state, poster });
    s.frame();
    // The load started and ended before the frame: the tile renders once, with the outcome.
    expect(seen).toEqual([state]);
  });

  it('tells each tile once per frame, with every load that ended before it', async () => {
    const releases = new Map<string, () => void>();
    const s = setup((url) => new Promise<void>((resolve) => releases.set(url, resolve)));
    const items = [media('a.png'), media('b.png'), media('c.png')];
    const told: string[] = [];
    for (const item of items) {
      s.store.subscribe(item.id, () => told.push(`${item.filename} ${s.store.get(item.id).state}`));
      s.store.request(item);
    }
    await s.startAll();
    expect(told).toEqual([]);
    s.frame();
    expect(told.splice(0)).toEqual(['a.png loading', 'b.png loading', 'c.png loading']);
    releases.get('/images/a.png')!();
    releases.get('/images/c.png')!();
    await flush();
    expect(told).toEqual([]);
    s.frame();
    expect(told.splice(0)).toEqual(['a.png loaded', 'c.png loaded']);
    s.frame();
    expect(told).toEqual([]);
  });

  it('loads a tile once however often it is seen', async () => {
    const s = setup(async () => undefined);
    const item = media('a.png');
    s.store.request(item);
    s.store.request(item);
    await s.startAll();
    s.store.request(item);
    await s.startAll();
    expect(s.requested).toHaveLength(1);
  });

  it('tries a failed picture again the next time it is seen', async () => {
    let attempts = 0;
    const s = setup(async () => {
      if (++attempts === 1) throw new Error('404');
    });
    const item = media('a.png');
    s.store.request(item);
    await s.startAll();
    s.store.request(item);
    await s.startAll();
    expect(attempts).toBe(2);
    expect(s.store.get(item.id).state).toBe('loaded');
  });

  it('loads the address with characters that would cut it escaped', async () => {
    const s = setup(async () => undefined);
    s.store.request(media('50% #1.png'));
    await s.startAll();
    expect(s.requested).toEqual(['/images/50%25 %231.png']);
  });

  it('forgets media that left the list, also while they load', async () => {
    let finish!: () => void;
    const s = setup(() => new Promise<void>((resolve) => (finish = resolve)));
    const kept = media('a.png');
    const gone = media('b.png');
    s.store.request(gone);
    s.store.request(kept);
    await s.startAll();
    expect(s.store.get(gone.id).state).toBe('loading');
    s.store.retain(new Set([kept.id]));
    expect(s.store.get(gone.id).state).toBe('unloaded');
    finish();
    await flush();
    expect(s.store.get(gone.id).state).toBe('unloaded');
  });

  it('does not start a load whose media left the list during its start delay', async () => {
    const s = setup(async () => undefined);
    const item = media('a.png');
    s.store.request(item);
    s.store.retain(new Set());
    await s.startAll();
    expect(s.requested).toEqual([]);
    expect(s.store.get(item.id).state).toBe('unloaded');
  });
});

describe('ThumbnailStore loads only for tiles still in view', () => {
  // Real start delays and back-off, on fake timers: 30 loads fill the queue, then the tile under
  // test asks for its thumbnail and leaves the view at the given moment (or never).
  it.each<{ what: string; busy: boolean; leave: 'never' | 'during-delay' | 'while-queued' | 'while-loading'; loads: boolean; state: string }>([
    { what: 'a tile that stays in view loads', busy: false, leave: 'never', loads: true, state: 'loaded' },
    { what: 'a tile that left during its start delay never asks', busy: false, leave: 'during-delay', loads: false, state: 'unloaded' },
    { what: 'a tile that left while waiting for a place gives it up', busy: true, leave: 'while-queued', loads: false, state: 'unloaded' },
    { what: 'a tile that waited for a place in view loads once one frees', busy: true, leave: 'never', loads: true, state: 'loaded' },
    { what: 'a load already running is left to finish', busy: false, leave: 'while-loading', loads: true, state: 'loaded' },
  ])('$what', async ({ busy, leave, loads, state }) => {
    vi.useFakeTimers();
    try {
      const finishers: Array<() => void> = [];
      const requested: string[] = [];
      const store = new ThumbnailStore({
        loaders: {
          image: (url) => {
            requested.push(url);
            return new Promise<void>((resolve) => finishers.push(resolve));
          },
          poster: async () => null,
        },
        random: () => 0.99,
      });
      if (busy) {
        for (let i = 0; i < 30; i++) store.request(media(`busy${i}.png`));
        await vi.advanceTimersByTimeAsync(100);
        expect(requested).toHaveLength(30);
      }
      const item = media('a.png');
      const ownLoad = () => requested.includes(item.dynamic_url);
      store.request(item);
      if (leave === 'during-delay') {
        await vi.advanceTimersByTimeAsync(50);
        store.withdraw(item.id);
      }
      await vi.advanceTimersByTimeAsync(100);
      if (busy) {
        expect(ownLoad()).toBe(false);
        expect(store.get(item.id).state).toBe('loading');
        if (leave === 'while-queued') store.withdraw(item.id);
        // One busy load ends: the place is free for whoever still wants it.
        finishers.shift()!();
        await vi.advanceTimersByTimeAsync(1000);
      }
      if (leave === 'while-loading') {
        expect(ownLoad()).toBe(true);
        store.withdraw(item.id);
      }
      expect(ownLoad()).toBe(loads);
      if (loads) finishers[requested.indexOf(item.dynamic_url) - (busy ? 1 : 0)]();
      await vi.advanceTimersByTimeAsync(0);
      expect(store.get(item.id).state).toBe(state);
    } finally {
      vi.useRealTimers();
    }
  });
});
