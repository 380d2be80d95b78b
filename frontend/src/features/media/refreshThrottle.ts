// Each saved result of a running job could list the whole folder again; a batch saves hundreds of
// results a second, and every listing costs in proportion to the library. The asks are coalesced:
// at most one run per interval, the last ask always followed by a run. A run that takes long (a
// large library) spaces the next one out further, so that listings never take most of the page's time.

/** How often the grid lists the folder at most while results arrive. */
export const RESULT_REFRESH_MS = 750;
/** After a run of d ms, the next waits at least this many times d after its end. */
export const RUN_SPACING = 3;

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
  /** When the next run may start. */
  private nextAt = Number.NEGATIVE_INFINITY;
  private pending: unknown = null;

  constructor(
    private readonly run: () => void | Promise<unknown>,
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
    const wait = this.nextAt - this.now();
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
    const started = this.now();
    this.nextAt = started + this.intervalMs;
    const running = this.run();
    if (!running) return;
    const spaceOut = () => {
      const ended = this.now();
      this.nextAt = Math.max(this.nextAt, ended + RUN_SPACING * (ended - started));
    };
    void running.then(spaceOut, spaceOut);
  }
}
