// Each saved result of a running job could list the whole folder again; a batch saves hundreds of
// results a second, and every listing costs in proportion to the library. The asks are coalesced:
// at most one run per interval, the last ask always followed by a run.

/** How often the grid lists the folder at most while results arrive. */
export const RESULT_REFRESH_MS = 750;

export interface RefreshThrottleOptions {
  intervalMs?: number;
  now?: () => number;
  setTimer?: (run: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
}

export class RefreshThrottle {
  private readonly intervalMs: number;
  private readonly now: () => number;
  private readonly setTimer: (run: () => void, ms: number) => unknown;
  private readonly clearTimer: (handle: unknown) => void;
  private lastRun = Number.NEGATIVE_INFINITY;
  private pending: unknown = null;

  constructor(
    private readonly run: () => void,
    options: RefreshThrottleOptions = {},
  ) {
    this.intervalMs = options.intervalMs ?? RESULT_REFRESH_MS;
    this.now = options.now ?? (() => performance.now());
    this.setTimer = options.setTimer ?? ((run, ms) => setTimeout(run, ms));
    this.clearTimer = options.clearTimer ?? ((handle) => clearTimeout(handle as ReturnType<typeof setTimeout>));
  }

  /** Runs now when the last run is an interval ago, else once at the interval's end. */
  request(): void {
    if (this.pending !== null) return;
    const wait = this.lastRun + this.intervalMs - this.now();
    if (wait <= 0) {
      this.fire();
      return;
    }
    this.pending = this.setTimer(() => {
      this.pending = null;
      this.fire();
    }, wait);
  }

  /** Runs now, taking the place of a run that waits (a job's end shows its last results at once). */
  flush(): void {
    this.cancel();
    this.fire();
  }

  /** Drops a run that waits; the grid calls it when it goes away. */
  cancel(): void {
    if (this.pending === null) return;
    this.clearTimer(this.pending);
    this.pending = null;
  }

  private fire(): void {
    this.lastRun = this.now();
    this.run();
  }
}
