import { describe, expect, it } from 'vitest';
import { HoverPlayers } from './hoverPlayers';
import { TileWatcher } from './tileWatcher';
import type { ThumbnailStore, TileRecord } from './thumbnails';
import type { MediaFile } from './types';

function media(name: string): MediaFile {
  return {
    id: name,
    filename: name,
    path: `/out/${name}`,
    size: 1,
    mod_time: '2024-01-01T00:00:00Z',
    extension: 'png',
    width: 0,
    height: 0,
    media_type: 'image',
    dynamic_url: `/images/${name}`,
  };
}

function setup() {
  const states = new Map<string, TileRecord['state']>();
  const requested: string[] = [];
  const withdrawn: string[] = [];
  const thumbnails = {
    get: (id: string) => ({ state: states.get(id) ?? 'unloaded', poster: null }),
    request: (item: MediaFile) => requested.push(item.id),
    withdraw: (id: string) => withdrawn.push(id),
  } as unknown as ThumbnailStore;
  const players = new HoverPlayers();
  const observed = new Set<Element>();
  let callback!: (entries: Array<{ target: Element; isIntersecting: boolean }>) => void;
  let options: IntersectionObserverInit | undefined;
  const watcher = new TileWatcher(thumbnails, players, (cb, opts) => {
    callback = cb;
    options = opts;
    return {
      observe: (el: Element) => void observed.add(el),
      unobserve: (el: Element) => void observed.delete(el),
      disconnect: () => observed.clear(),
    };
  });
  const element = (name: string) => ({ name }) as unknown as Element;
  return { watcher, states, requested, withdrawn, players, observed, fire: (e: Array<{ target: Element; isIntersecting: boolean }>) => callback(e), options: () => options, element };
}

describe('TileWatcher', () => {
  it('watches within the scroll area with a 100 px margin at 10 % visibility', () => {
    const s = setup();
    const root = { id: 'root' } as unknown as Element;
    s.watcher.setRoot(root);
    expect(s.options()).toEqual({ root, rootMargin: '100px', threshold: 0.1 });
  });

  it('asks for the thumbnail of a tile that shows up unloaded, and not of a loaded one', () => {
    const s = setup();
    s.watcher.setRoot({} as Element);
    const a = s.element('a');
    const b = s.element('b');
    s.watcher.mount(a, media('a'));
    s.watcher.mount(b, media('b'));
    s.states.set('b', 'loaded');
    s.fire([
      { target: a, isIntersecting: true },
      { target: b, isIntersecting: true },
    ]);
    expect(s.requested).toEqual(['a']);
  });

  it('stops watching a tile that leaves the view, drops its player and pending load, and watches it again after the rows change', () => {
    const s = setup();
    s.watcher.setRoot({} as Element);
    const a = s.element('a');
    const b = s.element('b');
    s.watcher.mount(a, media('a'));
    s.watcher.mount(b, media('b'));
    s.players.enter('a');
    s.fire([{ target: a, isIntersecting: false }]);
    expect(s.observed.has(a)).toBe(false);
    expect(s.players.has('a')).toBe(false);
    // A load of its own that has not started yet is given up.
    expect(s.withdrawn).toEqual(['a']);

    s.states.set('b', 'loaded');
    s.fire([{ target: b, isIntersecting: false }]);
    s.watcher.rewatchUnloaded();
    // Only the unloaded tile is watched again.
    expect([...s.observed]).toEqual([a]);
  });

  it('watches tiles mounted before the scroll area was known, and forgets unmounted ones with their pending loads', () => {
    const s = setup();
    const a = s.element('a');
    const b = s.element('b');
    s.watcher.mount(a, media('a'));
    s.watcher.mount(b, media('b'));
    s.watcher.unmount(b);
    expect(s.withdrawn).toEqual(['b']);
    s.watcher.setRoot({} as Element);
    expect([...s.observed]).toEqual([a]);
  });
});
