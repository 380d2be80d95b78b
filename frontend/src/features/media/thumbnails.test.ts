import { describe, expect, it } from 'vitest';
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
  });
  const startAll = async () => {
    for (const delay of delays.splice(0)) delay.run();
    await flush();
  };
  return { store, delays, requested, startAll };
}

describe('ThumbnailStore', () => {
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
    expect(seen).toEqual(['loading', state]);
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
