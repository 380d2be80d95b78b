import type { HoverPlayers } from './hoverPlayers';
import type { ThumbnailStore } from './thumbnails';
import type { MediaFile } from './types';

// Watches built tiles for visibility inside the grid's scroll area. A tile that shows up while
// unloaded asks for its thumbnail; one that leaves the view stops being watched, loses its hover
// player and gives up a load that has not started yet, so tiles a fast scroll merely flies past
// fetch nothing. Tiles not watched (they left the view, or their load failed) are picked up again
// when the built rows change.

export const WATCH_MARGIN = '100px';
export const WATCH_THRESHOLD = 0.1;

type ObserverFactory = (
  callback: (entries: Array<Pick<IntersectionObserverEntry, 'target' | 'isIntersecting'>>) => void,
  options: IntersectionObserverInit,
) => Pick<IntersectionObserver, 'observe' | 'unobserve' | 'disconnect'>;

// Where the browser cannot tell visibility, every built tile counts as visible: the virtual rows
// already keep that set small.
const browserObserver: ObserverFactory = (callback, options) => {
  if (typeof IntersectionObserver !== 'undefined') return new IntersectionObserver(callback, options);
  return {
    observe: (target) => queueMicrotask(() => callback([{ target, isIntersecting: true }])),
    unobserve: () => undefined,
    disconnect: () => undefined,
  };
};

export class TileWatcher {
  private readonly tiles = new Map<Element, MediaFile>();
  private readonly watched = new Set<Element>();
  private observer: ReturnType<ObserverFactory> | null = null;

  constructor(
    private readonly thumbnails: ThumbnailStore,
    private readonly players: HoverPlayers,
    private readonly createObserver: ObserverFactory = browserObserver,
  ) {}

  /** The scrolling element (null when it goes); tiles mounted before it is known are watched once it is. */
  setRoot(root: Element | null): void {
    this.observer?.disconnect();
    this.watched.clear();
    this.observer = root
      ? this.createObserver((entries) => this.seen(entries), { root, rootMargin: WATCH_MARGIN, threshold: WATCH_THRESHOLD })
      : null;
    this.rewatchUnloaded();
  }

  mount(element: Element, item: MediaFile): void {
    this.tiles.set(element, item);
    this.watch(element);
  }

  unmount(element: Element): void {
    const item = this.tiles.get(element);
    this.tiles.delete(element);
    if (item) this.thumbnails.withdraw(item.id);
    if (this.watched.delete(element)) this.observer?.unobserve(element);
  }

  /** After the built rows changed: watch again every built tile that is still unloaded. */
  rewatchUnloaded(): void {
    for (const [element, item] of this.tiles) {
      if (this.thumbnails.get(item.id).state === 'unloaded') this.watch(element);
    }
  }

  private watch(element: Element): void {
    if (!this.observer || this.watched.has(element)) return;
    this.watched.add(element);
    this.observer.observe(element);
  }

  private seen(entries: Array<Pick<IntersectionObserverEntry, 'target' | 'isIntersecting'>>): void {
    for (const entry of entries) {
      const item = this.tiles.get(entry.target);
      if (!item) continue;
      if (entry.isIntersecting) {
        if (this.thumbnails.get(item.id).state === 'unloaded') this.thumbnails.request(item);
      } else {
        this.watched.delete(entry.target);
        this.observer?.unobserve(entry.target);
        this.players.drop(item.id);
        this.thumbnails.withdraw(item.id);
      }
    }
  }
}
