import type { BulkDeletionResult, MediaFile } from './types';

// The media list of the output folder and what changes it: listings, deletions, the folder.
// The grid reads one snapshot; every change makes a new one.

export interface MediaLibrarySnapshot {
  media: readonly MediaFile[];
  refreshing: boolean;
  outputDirectory: string;
  /** Ids that appeared in one of the last listings, each kept for a while for its highlight. */
  newIds: ReadonlySet<string>;
  /**
   * When `media` is new files put before an earlier list, that list (the same array): the grid
   * then works on the new files alone. Null after any other change.
   */
  grownFrom: readonly MediaFile[] | null;
}

/** A page of the library index's files, newest first, as `LibraryService.Search` answers it. */
export interface NewestPage {
  items: MediaFile[] | null;
  /** Where the next page starts; null on the last page. */
  next_offset: number | null;
  total: number;
}

/** Where a deletion sends files: the system trash (they can come back), or nowhere. */
export type DeletionMode = 'trash' | 'permanent';

/** What the library needs from the back end. */
export interface MediaBackend {
  listMedia(): Promise<MediaFile[] | null>;
  /**
   * The newest files as the library index last recorded them: quick whatever the folder's size,
   * it fills the first screen while the whole listing is on its way. Optional; may fail.
   */
  firstPage?(limit: number): Promise<MediaFile[] | null>;
  /**
   * A page of the index's files, newest first: how the files a running job saves come in without
   * listing the whole folder. Optional; without it the folder is listed again.
   */
  newestPage?(offset: number, limit: number): Promise<NewestPage | null>;
  outputDirectory(): Promise<string>;
  deleteOne(id: string): Promise<void>;
  deleteMany(ids: string[]): Promise<BulkDeletionResult>;
  deletionMode(): Promise<DeletionMode>;
  /** Puts files this run moved to the trash back where they were, by the ids they had. */
  restoreMany(ids: string[]): Promise<BulkDeletionResult>;
}

export type ToastKind = 'success' | 'error' | 'warning' | 'info';
export interface NoticeOptions {
  /** A button in the notice, such as Undo. */
  action?: { label: string; onClick: () => void };
  duration?: number;
}
export type Notify = (kind: ToastKind, message: string, options?: NoticeOptions) => void;
export type Translate = (key: string, values?: Record<string, unknown>) => string;

export interface MediaLibraryOptions {
  backend: MediaBackend;
  notify: Notify;
  t: Translate;
  /** An error as the user reads it; by default its own message. */
  describeError?: (error: unknown) => string;
  /** How long a new id stays highlighted. */
  newForMs?: number;
  /**
   * Waited for once the index's first page shows, before the whole listing is asked for: the
   * grid's first screen of thumbnails, so that the listing does not compete with them.
   */
  afterFirstPage?: () => Promise<void>;
  setTimer?: (run: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
}

export const NEW_MEDIA_HIGHLIGHT_MS = 2000;
/** How many files the index's first page holds: a few screens of the largest grid. */
export const FIRST_PAGE_SIZE = 200;
/** How long a deletion to the trash offers Undo. */
export const UNDO_MS = 4000;
/** How many of the index's newest files one page of new files asks for. */
export const NEWEST_PAGE_SIZE = 200;
/**
 * More new files than this (the grid missed a lot, another program filled the folder) are read
 * by one whole listing instead of page by page.
 */
export const NEWEST_BOUND = 5000;
/** Ids deleted from the grid that the index may still hold for a moment; the oldest are forgotten past this. */
const REMOVED_KEPT = 10_000;

export class MediaLibrary {
  private snapshot: MediaLibrarySnapshot = { media: [], refreshing: false, outputDirectory: '', newIds: new Set(), grownFrom: null };
  /** The ids of `snapshot.media`, kept along with it. */
  private known = new Set<string>();
  /** Ids deleted since the last whole listing: the index may not have taken the deletion in yet. */
  private readonly removed = new Set<string>();
  private newest: Promise<void> | null = null;
  private newestQueued: Promise<void> | null = null;
  private readonly listeners = new Set<() => void>();
  private readonly timers = new Set<unknown>();
  private readonly backend: MediaBackend;
  private readonly notify: Notify;
  private readonly t: Translate;
  private readonly describeError: (error: unknown) => string;
  private readonly newForMs: number;
  private readonly afterFirstPage: () => Promise<void>;
  private readonly setTimer: (run: () => void, ms: number) => unknown;
  private readonly clearTimer: (handle: unknown) => void;
  private listing: Promise<void> | null = null;
  private listedOnce = false;
  private queued: Promise<void> | null = null;
  private mode: DeletionMode | null = null;

  constructor(options: MediaLibraryOptions) {
    this.backend = options.backend;
    this.notify = options.notify;
    this.t = options.t;
    this.describeError = options.describeError ?? errorMessage;
    this.newForMs = options.newForMs ?? NEW_MEDIA_HIGHLIGHT_MS;
    this.afterFirstPage = options.afterFirstPage ?? (() => Promise.resolve());
    this.setTimer = options.setTimer ?? ((run, ms) => setTimeout(run, ms));
    this.clearTimer = options.clearTimer ?? ((handle) => clearTimeout(handle as ReturnType<typeof setTimeout>));
  }

  get = (): MediaLibrarySnapshot => this.snapshot;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  /** Stops the highlight timers; the grid calls it when it goes away. */
  dispose(): void {
    for (const handle of this.timers) this.clearTimer(handle);
    this.timers.clear();
  }

  /**
   * Lists the folder again. Asked for while a listing runs, it runs once more after that one: the
   * running listing may have read the folder before the change that prompted the ask (a file saved
   * while it ran). Any number of such asks share that one queued listing.
   */
  refresh(): Promise<void> {
    if (this.queued) return this.queued;
    if (this.listing) {
      this.queued = this.listing.then(() => {
        this.queued = null;
        return this.refresh();
      });
      return this.queued;
    }
    this.listing = this.list().finally(() => {
      this.listing = null;
    });
    return this.listing;
  }

  /**
   * Takes in the files saved since the last look, from the library index's newest pages, without
   * listing the folder: the cost follows the number of new files, not the library's size. Before
   * the first listing, without the index, or when there are more new files than NEWEST_BOUND, it
   * lists the whole folder instead. Asked for while a listing or a look runs, it runs once more
   * after it; any number of such asks share that one.
   */
  takeNewest(): Promise<void> {
    if (!this.backend.newestPage) return this.refresh();
    if (this.newestQueued) return this.newestQueued;
    const running = this.newest ?? this.queued ?? this.listing;
    if (running) {
      this.newestQueued = running.then(() => {
        this.newestQueued = null;
        return this.takeNewest();
      });
      return this.newestQueued;
    }
    if (!this.listedOnce) return this.refresh();
    this.newest = this.readNewest(this.backend.newestPage.bind(this.backend)).finally(() => {
      this.newest = null;
    });
    return this.newest;
  }

  private async readNewest(newestPage: (offset: number, limit: number) => Promise<NewestPage | null>): Promise<void> {
    const fresh: MediaFile[] = [];
    const seen = new Set<string>();
    let offset = 0;
    try {
      for (;;) {
        const page = await newestPage(offset, NEWEST_PAGE_SIZE);
        const items = Array.isArray(page?.items) ? page.items : [];
        // Files saved side by side may reach the index out of their time order: the page that
        // reaches a known file is taken whole, not only up to that file.
        let reached = false;
        for (const item of items) {
          if (this.known.has(item.id)) reached = true;
          else if (!seen.has(item.id)) {
            seen.add(item.id);
            fresh.push(item);
          }
        }
        if (reached || items.length === 0 || typeof page?.next_offset !== 'number') break;
        if (fresh.length > NEWEST_BOUND) {
          await this.refresh();
          return;
        }
        offset = page.next_offset;
      }
    } catch (error) {
      // The listing still shows what the folder holds.
      console.warn('reading the newest files of the library index failed', error);
      await this.refresh();
      return;
    }
    // What the grid took in or deleted while the pages came is not taken again.
    const taken = fresh.filter((item) => !this.known.has(item.id) && !this.removed.has(item.id));
    if (!taken.length) return;
    const ids = taken.map((item) => item.id);
    this.update({ media: [...taken, ...this.snapshot.media], grownFrom: this.snapshot.media, newIds: union(this.snapshot.newIds, ids) });
    this.forgetLater(ids);
  }

  private async list(): Promise<void> {
    // Replaced, never changed, when the media change: it stays the ids from before the listing.
    const before = this.known;
    this.update({ refreshing: true });
    try {
      if (!this.listedOnce && this.backend.firstPage) await this.showFirstPage((limit) => this.backend.firstPage!(limit));
      const listed = (await this.backend.listMedia()) ?? [];
      this.listedOnce = true;
      // The folder as it is now: deletions are in it.
      this.removed.clear();
      const added = listed.filter((item) => !before.has(item.id)).map((item) => item.id);
      // A queued listing follows at once: the grid stays in its refreshing state until it is done.
      this.update({
        media: listed,
        refreshing: this.queued !== null,
        newIds: added.length ? union(this.snapshot.newIds, added) : this.snapshot.newIds,
      });
      if (added.length) this.forgetLater(added);
    } catch (error) {
      console.error('listing the output folder failed', error);
      this.update({ refreshing: this.queued !== null });
      this.notify('error', this.t('media.loadFailed'));
    }
  }

  /**
   * The first listing of a large folder takes a while to arrive and to read; the index's newest
   * files show at once meanwhile. They are marked as the whole listing will mark them.
   */
  private async showFirstPage(firstPage: (limit: number) => Promise<MediaFile[] | null>): Promise<void> {
    let page: MediaFile[] | null = null;
    try {
      page = await firstPage(FIRST_PAGE_SIZE);
    } catch (error) {
      // Without the index the whole listing still comes.
      console.warn('reading the library index failed', error);
    }
    if (!page?.length || this.snapshot.media.length > 0) return;
    const ids = page.map((item) => item.id);
    this.update({ media: page, newIds: union(this.snapshot.newIds, ids) });
    this.forgetLater(ids);
    await this.afterFirstPage();
  }

  async readOutputDirectory(): Promise<void> {
    try {
      const directory = await this.backend.outputDirectory();
      this.update({ outputDirectory: typeof directory === 'string' ? directory : '' });
    } catch (error) {
      console.error('reading the output folder failed', error);
    }
  }

  /**
   * Where deletions go. The back end's answer holds for the whole run, so it is asked once; when it
   * cannot be read, deletions count as permanent, so that the user is asked first.
   */
  async deletionMode(): Promise<DeletionMode> {
    if (this.mode) return this.mode;
    try {
      const mode = await this.backend.deletionMode();
      if (mode !== 'trash' && mode !== 'permanent') throw new Error(`unknown deletion mode: ${String(mode)}`);
      this.mode = mode;
      return mode;
    } catch (error) {
      console.error('reading the deletion mode failed', error);
      return 'permanent';
    }
  }

  /** Deletes one file; true when it is gone. A failure lists again to show what the folder holds. */
  async deleteOne(id: string, mode: DeletionMode = 'permanent'): Promise<boolean> {
    const item = this.snapshot.media.find((entry) => entry.id === id);
    if (!item) {
      this.notify('error', this.t('images.imageNotFound'));
      return false;
    }
    try {
      await this.backend.deleteOne(id);
    } catch (error) {
      console.error(`deleting ${id} failed`, error);
      void this.refresh();
      if (mode === 'trash') this.notify('error', this.t('media.trashFailed', { name: item.filename, error: this.describeError(error) }));
      else this.notify('error', this.t('toasts.failedToDeleteImage'));
      return false;
    }
    this.removeIds([id]);
    if (mode === 'trash') this.notify('success', this.t('media.movedToTrash', { name: item.filename }), this.undo([id]));
    else this.notify('success', this.t('toasts.imageDeleted'));
    return true;
  }

  /** Deletes several files; returns the ids that are gone. */
  async deleteMany(ids: string[], mode: DeletionMode = 'permanent'): Promise<string[]> {
    let result: BulkDeletionResult;
    try {
      result = await this.backend.deleteMany(ids);
    } catch (error) {
      console.error('deleting the selection failed', error);
      void this.refresh();
      this.notify('error', this.t('toasts.failedToDeleteImages'));
      return [];
    }
    const { gone, success, total, failed } = tally(result, ids.length);
    this.removeIds(gone);
    if (success === 0) this.notify('error', this.t('toasts.allImagesFailed', { count: total }));
    else if (mode === 'trash') {
      const message = failed === 0 ? this.t('media.movedManyToTrash', { count: success }) : this.t('media.someMovedToTrash', { success, total, failed });
      this.notify(failed === 0 ? 'success' : 'warning', message, this.undo(gone));
    } else if (failed === 0) this.notify('success', this.t('toasts.imagesDeleted', { count: success }));
    else this.notify('warning', this.t('toasts.someImagesFailed', { success, total, failed }));
    return gone;
  }

  /** Brings files back from the trash, then lists the folder; returns the ids that came back. */
  async restore(ids: string[]): Promise<string[]> {
    let result: BulkDeletionResult;
    try {
      result = await this.backend.restoreMany(ids);
    } catch (error) {
      console.error('restoring from the trash failed', error);
      void this.refresh();
      this.notify('error', this.t('media.restoreFailed', { count: ids.length, error: this.describeError(error) }));
      return [];
    }
    const { gone: back, success, total, failed, firstError } = tally(result, ids.length);
    await this.refresh();
    if (failed === 0) this.notify('success', this.t('media.restored', { count: success }));
    else if (success === 0) this.notify('error', this.t('media.restoreFailed', { count: total, error: firstError }));
    else this.notify('warning', this.t('media.someRestored', { success, total, failed, error: firstError }));
    return back;
  }

  /** The Undo offer of a deletion to the trash. */
  private undo(ids: string[]): NoticeOptions {
    return { duration: UNDO_MS, action: { label: this.t('media.undo'), onClick: () => void this.restore(ids) } };
  }

  private removeIds(ids: string[]): void {
    if (!ids.length) return;
    const gone = new Set(ids);
    for (const id of ids) {
      this.removed.delete(id);
      this.removed.add(id);
    }
    for (const id of this.removed) {
      if (this.removed.size <= REMOVED_KEPT) break;
      this.removed.delete(id);
    }
    this.update({ media: this.snapshot.media.filter((item) => !gone.has(item.id)) });
  }

  private forgetLater(ids: string[]): void {
    const handle = this.setTimer(() => {
      this.timers.delete(handle);
      const newIds = new Set(this.snapshot.newIds);
      for (const id of ids) newIds.delete(id);
      this.update({ newIds });
    }, this.newForMs);
    this.timers.add(handle);
  }

  private update(change: Partial<MediaLibrarySnapshot>): void {
    const media = change.media;
    if (media && media !== this.snapshot.media) {
      if (change.grownFrom === this.snapshot.media) {
        const added = media.length - this.snapshot.media.length;
        for (let i = 0; i < added; i++) this.known.add(media[i].id);
      } else {
        change = { ...change, grownFrom: null };
        this.known = new Set(media.map((item) => item.id));
      }
    }
    this.snapshot = { ...this.snapshot, ...change };
    for (const listener of [...this.listeners]) listener();
  }
}

/** The figures of a bulk answer; each failure is logged for the developer. */
function tally(result: BulkDeletionResult | null | undefined, asked: number) {
  const results = result?.results ?? [];
  const gone = results.filter((entry) => entry.success).map((entry) => entry.image_id);
  const failures = results.filter((entry) => !entry.success);
  for (const entry of failures) console.error(`${entry.image_id}: ${entry.error ?? ''}`);
  const success = result?.success_count ?? gone.length;
  const total = result?.total_count ?? asked;
  const failed = result?.failure_count ?? total - success;
  return { gone, success, total, failed, firstError: failures.find((entry) => entry.error)?.error ?? '' };
}

function errorMessage(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

function union(set: ReadonlySet<string>, more: string[]): Set<string> {
  const next = new Set(set);
  for (const id of more) next.add(id);
  return next;
}
