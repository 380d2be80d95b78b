// The ratings and flags the grid, the viewer and the compare view set: written into the files by the
// back end, known here for the files the page has looked at, and undone as one step each.
import { call } from '@/bridge';
import type { FileMarks, Flag, MarkAction, Rating } from '@/features/viewer';
import type { NoticeOptions, Notify } from './mediaLibrary';

/** One file's answer to a change of marks, as deletion answers. */
export interface MarkResult {
  id: string;
  filename: string;
  success: boolean;
  error: string;
}
export interface MarkAnswer {
  results: MarkResult[];
  success_count: number;
  failure_count: number;
}

export interface MarksBackend {
  marks(ids: string[]): Promise<{ marks: { id: string; rating: number; flag: string }[] }>;
  setRating(ids: string[], rating: Rating): Promise<MarkAnswer>;
  setFlag(ids: string[], flag: Flag): Promise<MarkAnswer>;
}

export const bridgeMarksBackend: MarksBackend = {
  marks: (ids) => call('LibraryService', 'GetMarks', ids),
  setRating: (ids, rating) => call<MarkAnswer>('LibraryService', 'SetRating', ids, rating),
  setFlag: (ids, flag) => call<MarkAnswer>('LibraryService', 'SetFlag', ids, flag),
};

/** The most files one change takes (the back end reads the marks to undo at most this many at a time). */
export const MAX_MARKED = 1000;
/** How long a change offers Undo. */
export const MARKS_UNDO_MS = 10_000;

type Translate = (key: string, values?: Record<string, string | number>) => string;

function asRating(value: number): Rating {
  return (Math.max(0, Math.min(5, Math.round(value))) as Rating);
}
function asFlag(value: string): Flag {
  return value === 'pick' || value === 'reject' ? value : 'none';
}

export class MarksControl {
  private readonly known = new Map<string, FileMarks>();
  private readonly listeners = new Set<() => void>();
  private version = 0;
  /** The marks the files had before the last change, to put back. */
  private lastUndo: Map<string, FileMarks> | null = null;

  constructor(
    private readonly backend: MarksBackend,
    private readonly notify: Notify,
    private readonly t: Translate,
  ) {}

  subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };
  /** Changes whenever a file's known marks do. */
  getVersion = () => this.version;
  marksOf = (id: string): FileMarks | undefined => this.known.get(id);

  /** Reads the marks of the files not known yet. */
  async load(ids: string[]): Promise<void> {
    const missing = ids.filter((id) => !this.known.has(id)).slice(0, MAX_MARKED);
    if (missing.length === 0) return;
    try {
      const answer = await this.backend.marks(missing);
      for (const m of answer.marks) this.known.set(m.id, { rating: asRating(m.rating), flag: asFlag(m.flag) });
      this.changed();
    } catch {
      // Unknown marks show as none; the next look asks again.
    }
  }

  /** Sets a rating or a flag on the files, with Undo in the toast and for `undo()`. */
  async apply(ids: string[], action: MarkAction): Promise<void> {
    const chosen = [...new Set(ids)].slice(0, MAX_MARKED);
    if (chosen.length === 0) return;
    await this.load(chosen);
    const before = new Map(chosen.map((id) => [id, this.known.get(id) ?? { rating: 0 as Rating, flag: 'none' as Flag }]));
    const answer = await this.write(chosen, action);
    if (!answer) return;
    const done = answer.results.filter((r) => r.success).map((r) => r.id);
    this.lastUndo = new Map(done.map((id) => [id, before.get(id)!]));
    const message =
      'rating' in action
        ? this.t('media.marks.rated', { count: done.length, rating: action.rating })
        : this.t(`media.marks.flagged.${action.flag}`, { count: done.length });
    const undo: NoticeOptions = { duration: MARKS_UNDO_MS, action: { label: this.t('media.undo'), onClick: () => void this.undo() } };
    if (answer.failure_count > 0) {
      const failed = answer.results.find((r) => !r.success);
      this.notify('warning', this.t('media.marks.someFailed', { count: answer.failure_count, error: failed?.error ?? '' }), undo);
    } else {
      this.notify('success', message, undo);
    }
  }

  /** Whether a change can be undone now. */
  canUndo(): boolean {
    return this.lastUndo !== null && this.lastUndo.size > 0;
  }

  /** Puts back the marks the files had before the last change. */
  async undo(): Promise<void> {
    const previous = this.lastUndo;
    this.lastUndo = null;
    if (!previous || previous.size === 0) return;
    // A reject holds no rating of its own: rejected files get their flag back last, the others their
    // rating first and then their flag.
    const groups = new Map<string, string[]>();
    const add = (key: string, id: string) => groups.set(key, [...(groups.get(key) ?? []), id]);
    for (const [id, marks] of previous) {
      if (marks.flag !== 'reject') add(`rating:${marks.rating}`, id);
      add(`flag:${marks.flag}`, id);
    }
    for (const [key, ids] of groups) {
      if (!key.startsWith('rating:')) continue;
      await this.write(ids, { rating: asRating(Number(key.slice(7))) });
    }
    for (const [key, ids] of groups) {
      if (!key.startsWith('flag:')) continue;
      await this.write(ids, { flag: asFlag(key.slice(5)) });
    }
    this.notify('success', this.t('media.marks.undone', { count: previous.size }));
  }

  private async write(ids: string[], action: MarkAction): Promise<MarkAnswer | null> {
    try {
      const answer = 'rating' in action ? await this.backend.setRating(ids, action.rating) : await this.backend.setFlag(ids, action.flag);
      for (const r of answer.results) {
        if (!r.success) continue;
        const old = this.known.get(r.id) ?? { rating: 0 as Rating, flag: 'none' as Flag };
        // As the back end does: a rating above 0 takes a reject away, a reject takes the rating away.
        this.known.set(
          r.id,
          'rating' in action
            ? { ...old, rating: action.rating, flag: action.rating > 0 && old.flag === 'reject' ? 'none' : old.flag }
            : { ...old, flag: action.flag, rating: action.flag === 'reject' ? 0 : old.rating },
        );
      }
      this.changed();
      return answer;
    } catch (error) {
      this.notify('error', this.t('media.marks.failed', { error: error instanceof Error ? error.message : String(error) }));
      return null;
    }
  }

  private changed() {
    this.version += 1;
    for (const listener of this.listeners) listener();
  }
}
