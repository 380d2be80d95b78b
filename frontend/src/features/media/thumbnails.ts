import { LoadQueue, MAX_START_JITTER_MS } from './loadQueue';
import { mediaUrl } from './urls';
import type { MediaFile } from './types';

// Per-tile load state of thumbnails and video posters. Tiles subscribe to their own id only, so a
// finished load re-renders one tile, not the grid; and the tiles are told once per animation frame,
// so that the loads a frame finished (a job's results come in dozens) show in one render.

export type LoadState = 'unloaded' | 'loading' | 'loaded' | 'error';

export interface TileRecord {
  state: LoadState;
  /** The video's first frame as a JPEG data URI; null when it could not be drawn. */
  poster: string | null;
}

export const UNLOADED: TileRecord = Object.freeze({ state: 'unloaded', poster: null });

export interface ThumbnailLoaders {
  /** Resolves once the picture is fetched and decoded; rejects on failure or time-out. */
  image(url: string): Promise<void>;
  /** Resolves with the poster (null if drawing failed) once metadata arrived; rejects without metadata. */
  poster(url: string): Promise<string | null>;
}

export interface ThumbnailStoreOptions {
  loaders: ThumbnailLoaders;
  queue?: LoadQueue;
  /** 0 ≤ x < 1; spreads the start of loads that become visible together. */
  random?: () => number;
  setTimer?: (run: () => void, ms: number) => unknown;
  /** Runs `run` before the next frame is drawn; the browser's requestAnimationFrame by default. */
  nextFrame?: (run: () => void) => unknown;
}

/** Where there are no animation frames (tests without a DOM), about one frame's time later. */
const FRAME_FALLBACK_MS = 16;

function browserNextFrame(run: () => void): unknown {
  if (typeof requestAnimationFrame === 'function') return requestAnimationFrame(() => run());
  return setTimeout(run, FRAME_FALLBACK_MS);
}

export class ThumbnailStore {
  private readonly records = new Map<string, TileRecord>();
  private readonly listeners = new Map<string, Set<() => void>>();
  /** Ids waiting for their start delay or a place in the queue, with the load's token. */
  private readonly pending = new Map<string, number>();
  private readonly idleWaiters: Array<() => void> = [];
  /** Tokens of loads whose loader runs: past the point where leaving the view can stop them. */
  private readonly started = new Set<number>();
  private nextToken = 1;
  private readonly loaders: ThumbnailLoaders;
  private readonly queue: LoadQueue;
  private readonly random: () => number;
  private readonly setTimer: (run: () => void, ms: number) => unknown;
  private readonly nextFrame: (run: () => void) => unknown;
  /** Ids whose record changed since their tiles were last told, in order. */
  private readonly changed = new Set<string>();
  private frameAsked = false;

  constructor(options: ThumbnailStoreOptions) {
    this.loaders = options.loaders;
    this.queue = options.queue ?? new LoadQueue();
    this.random = options.random ?? Math.random;
    this.setTimer = options.setTimer ?? ((run, ms) => setTimeout(run, ms));
    this.nextFrame = options.nextFrame ?? browserNextFrame;
  }

  get = (id: string): TileRecord => this.records.get(id) ?? UNLOADED;

  subscribe(id: string, listener: () => void): () => void {
    let set = this.listeners.get(id);
    if (!set) this.listeners.set(id, (set = new Set()));
    set.add(listener);
    return () => {
      set.delete(listener);
      if (set.size === 0 && this.listeners.get(id) === set) this.listeners.delete(id);
    };
  }

  /** Resolves once no load waits or runs (at once when none does). */
  idle(): Promise<void> {
    if (this.pending.size === 0) return Promise.resolve();
    return new Promise((resolve) => this.idleWaiters.push(resolve));
  }

  /** The tile came into view: an unloaded tile starts loading after a short random delay. */
  request(item: MediaFile): void {
    if (this.get(item.id).state !== 'unloaded' || this.pending.has(item.id)) return;
    const token = this.nextToken++;
    this.pending.set(item.id, token);
    this.setTimer(() => void this.load(item, token), Math.floor(this.random() * MAX_START_JITTER_MS));
  }

  /**
   * The tile left the view (or was unbuilt): a load still waiting for its start delay or for a
   * place in the queue is dropped, so a scroll does not fetch every picture it flies past. The
   * tile is unloaded again and asks anew when it is next seen. A running load is left to finish:
   * the server has the work in hand already.
   */
  withdraw(id: string): void {
    const token = this.pending.get(id);
    if (token === undefined || this.started.has(token)) return;
    this.discard(id);
  }

  /** Forgets every id not in `present` (media that left the list), loads in progress included. */
  retain(present: ReadonlySet<string>): void {
    for (const id of [...this.records.keys()]) if (!present.has(id)) this.discard(id);
    for (const id of [...this.pending.keys()]) if (!present.has(id)) this.pending.delete(id);
  }

  private async load(item: MediaFile, token: number): Promise<void> {
    const current = () => this.pending.get(item.id) === token;
    if (!current()) return;
    this.set(item.id, { state: 'loading', poster: null });
    const url = mediaUrl(item.dynamic_url);
    const video = item.media_type === 'video';
    try {
      const outcome = await this.queue.run(async () => {
        this.started.add(token);
        try {
          if (video) return { poster: await this.loaders.poster(url) };
          await this.loaders.image(url);
          return { poster: null };
        } finally {
          this.started.delete(token);
        }
      }, current);
      if (!current()) return;
      this.pending.delete(item.id);
      if (outcome) this.set(item.id, { state: 'loaded', poster: outcome.poster });
      else this.discard(item.id);
    } catch {
      if (!current()) return;
      this.pending.delete(item.id);
      // A picture that failed is tried again when it is next watched; a video without metadata
      // would only fail again, so it keeps its error mark.
      if (video) this.set(item.id, { state: 'error', poster: null });
      else this.discard(item.id);
    }
  }

  private discard(id: string): void {
    this.pending.delete(id);
    if (this.records.delete(id)) this.emit(id);
    this.wakeIdle();
  }

  private set(id: string, record: TileRecord): void {
    this.records.set(id, record);
    this.emit(id);
    this.wakeIdle();
  }

  private wakeIdle(): void {
    if (this.pending.size > 0 || this.idleWaiters.length === 0) return;
    for (const resolve of this.idleWaiters.splice(0)) resolve();
  }

  /** Tells the tile of `id` at the next frame, with the others changed by then. */
  private emit(id: string): void {
    this.changed.add(id);
    if (this.frameAsked) return;
    this.frameAsked = true;
    this.nextFrame(() => this.tellChanged());
  }

  private tellChanged(): void {
    this.frameAsked = false;
    const ids = [...this.changed];
    this.changed.clear();
    for (const id of ids) for (const listener of [...(this.listeners.get(id) ?? [])]) listener();
  }
}
