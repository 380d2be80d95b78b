// Bounds the thumbnail loads in flight: the image server shrinks pictures on demand, and a grid
// scrolled through thousands of files would otherwise ask for all of them at once.

export const MAX_CONCURRENT_LOADS = 30;
/** Longest pause between two tries of a load that finds the queue full. */
export const MAX_BACKOFF_MS = 1000;
/** A tile that comes into view waits up to this long before loading, so a scroll spreads its loads. */
export const MAX_START_JITTER_MS = 100;

/** The pause of a load that finds `running` loads in flight: doubles with each load above the limit. */
export function backoffDelay(running: number, limit = MAX_CONCURRENT_LOADS): number {
  return Math.min(MAX_BACKOFF_MS, 100 * 2 ** (running - limit));
}

export type Sleep = (ms: number) => Promise<void>;

export const sleep: Sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export interface LoadQueueOptions {
  limit?: number;
  sleep?: Sleep;
}

export class LoadQueue {
  private inFlight = 0;
  private readonly limit: number;
  private readonly pause: Sleep;

  constructor(options: LoadQueueOptions = {}) {
    this.limit = options.limit ?? MAX_CONCURRENT_LOADS;
    this.pause = options.sleep ?? sleep;
  }

  get running(): number {
    return this.inFlight;
  }

  /**
   * Runs `load` once fewer than the limit are in flight, waiting with back-off until then.
   * `stillWanted` is asked before each try; when it says no, the load is given up (resolves
   * undefined) — the tile's media left the list while it waited.
   */
  async run<T>(load: () => Promise<T>, stillWanted: () => boolean = () => true): Promise<T | undefined> {
    for (;;) {
      if (!stillWanted()) return undefined;
      if (this.inFlight < this.limit) break;
      await this.pause(backoffDelay(this.inFlight, this.limit));
    }
    this.inFlight++;
    try {
      return await load();
    } finally {
      this.inFlight--;
    }
  }
}
