// Which tiles hold a hover video player. At most one plays: entering a video tile gives it a
// player, and a moment later every other tile's player is dropped (the delay lets a quick pass
// over neighbouring tiles end without tearing players down and up again).

export const OTHER_PLAYERS_STOP_MS = 250;

export class HoverPlayers {
  private readonly ids = new Set<string>();
  private readonly listeners = new Map<string, Set<() => void>>();
  private stopTimer: unknown = null;

  constructor(
    private readonly setTimer: (run: () => void, ms: number) => unknown = (run, ms) => setTimeout(run, ms),
    private readonly clearTimer: (handle: unknown) => void = (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
  ) {}

  has = (id: string): boolean => this.ids.has(id);

  subscribe(id: string, listener: () => void): () => void {
    let set = this.listeners.get(id);
    if (!set) this.listeners.set(id, (set = new Set()));
    set.add(listener);
    return () => {
      set.delete(listener);
      if (set.size === 0 && this.listeners.get(id) === set) this.listeners.delete(id);
    };
  }

  /** The pointer entered video tile `id`: it gets (or keeps) a player; the others go shortly. */
  enter(id: string): void {
    if (!this.ids.has(id)) {
      this.ids.add(id);
      this.emit(id);
    }
    if (this.stopTimer !== null) this.clearTimer(this.stopTimer);
    this.stopTimer = this.setTimer(() => {
      this.stopTimer = null;
      for (const other of [...this.ids]) if (other !== id) this.drop(other);
    }, OTHER_PLAYERS_STOP_MS);
  }

  /** The tile left the view or the list: its player goes. */
  drop(id: string): void {
    if (this.ids.delete(id)) this.emit(id);
  }

  /** Drops the players of media that left the list. */
  retain(present: ReadonlySet<string>): void {
    for (const id of [...this.ids]) if (!present.has(id)) this.drop(id);
  }

  dispose(): void {
    if (this.stopTimer !== null) this.clearTimer(this.stopTimer);
    this.stopTimer = null;
  }

  private emit(id: string): void {
    for (const listener of [...(this.listeners.get(id) ?? [])]) listener();
  }
}
